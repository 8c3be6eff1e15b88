// `tolvex files upload FILE... --purpose P`: many files at once, each
// exactly once, with progress.

#ifndef TOLVEX_TOOLS_TOLVEX_UPLOAD_H_
#define TOLVEX_TOOLS_TOLVEX_UPLOAD_H_

#include <string>
#include <vector>

#include "names.h"
#include "session.h"

namespace tolvex::cli {

struct UploadArgs {
  std::vector<std::string> paths;
  std::string purpose;
  int concurrency = 4;
  int retries = kDefaultRetries;
  // A cap on requests per second; 0: none, the pace adapts to the service's
  // refusals alone.
  double rate = 0;
  // A folder stands for the regular files below it, in name order.
  bool recursive = false;
  // Which files below a folder are taken, on their paths relative to it.
  PathFilter filter;
  // Idempotency keys derived from each file, and the record of past uploads
  // (see state.h), so that running the same command again sends nothing
  // twice; false: fresh keys, and the record is neither read nor written.
  bool resume = true;
  // Say what would be uploaded, skipped or refused, and send nothing.
  bool dry_run = false;
  // The file name that standard input (the path "-") is uploaded under.
  std::string stdin_name = "stdin";
  // Where the record of past uploads lives; empty: UploadState::DefaultPath().
  std::string state_path;
};

// Uploads every file of `args`, `args.concurrency` at once, printing one
// record per file and a summary. A file that the record of past uploads
// holds is not sent again ("already uploaded"). The batch stops early when
// it cannot succeed: the key or the request's own parameters (the purpose)
// refused, or uploads in a row that reach no service. Returns the exit
// status: 0 when every file was uploaded or already was, 1 when some failed
// or were not started, 128 + the signal's number when interrupted. It
// connects `session` itself (see Connect).
int RunUpload(Session* session, const UploadArgs& args);

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_UPLOAD_H_
