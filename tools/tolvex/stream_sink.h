// Where `tolvex files download` writes: a file renamed into place when
// whole, or, for what cannot be replaced by a file, a stream written as the
// bytes come: standard output, or a pipe named by a path (a FIFO, or
// /dev/stdout in a pipeline).

#ifndef TOLVEX_TOOLS_TOLVEX_STREAM_SINK_H_
#define TOLVEX_TOOLS_TOLVEX_STREAM_SINK_H_

#include <cstdint>
#include <string>

#include "tolvex/error.h"
#include "tolvex/fileupload/client.h"

namespace tolvex::cli {

// Downloads upload `id` to `output`: "-" for standard output, a path that
// names a pipe into that pipe, any other path through `DownloadToFile`.
// Unless `options.expected_size` is set, the record is fetched first and its
// size expected: a body of another length fails (kDataLoss). A pipe without
// a reader, or whose reader stops reading, is waited for under the
// cancellation and the limits of `options`; a reader that leaves fails the
// download (kDataLoss). Returns the number of bytes written.
Result<int64_t> DownloadTo(const fileupload::Client& client, const std::string& id,
                           const std::string& output, fileupload::DownloadOptions options);

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_STREAM_SINK_H_
