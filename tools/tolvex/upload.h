// `tolvex files upload FILE... --purpose P`: many files at once, each
// exactly once, with progress.

#ifndef TOLVEX_TOOLS_TOLVEX_UPLOAD_H_
#define TOLVEX_TOOLS_TOLVEX_UPLOAD_H_

#include <string>
#include <vector>

#include "session.h"

namespace tolvex::cli {

struct UploadArgs {
  std::vector<std::string> paths;
  std::string purpose;
  int concurrency = 4;
  int retries = 3;
  // A cap on requests per second; 0: none, the pace adapts to the service's
  // refusals alone.
  double rate = 0;
  // A folder stands for the regular files below it, in name order.
  bool recursive = false;
  // Idempotency keys derived from each file, so that running the same
  // command again replays what was uploaded; false: fresh keys.
  bool resume = true;
};

// Uploads every file of `args`, `args.concurrency` at once, printing one
// record per file and a summary. Returns the exit status: 0 when every file
// was uploaded, 1 when some failed, 128 + the signal's number when
// interrupted.
int RunUpload(const Session& session, const UploadArgs& args);

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_UPLOAD_H_
