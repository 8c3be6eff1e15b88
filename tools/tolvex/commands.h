// The commands that read: `tolvex files get`, `list` and `download`. Each
// returns the exit status: 0 on success, 1 on a failure (named on standard
// error), 128 + the signal's number when a download was interrupted.

#ifndef TOLVEX_TOOLS_TOLVEX_COMMANDS_H_
#define TOLVEX_TOOLS_TOLVEX_COMMANDS_H_

#include <optional>
#include <string>

#include "session.h"

namespace tolvex::cli {

int RunGet(const Session& session, const std::string& id);

struct ListArgs {
  std::optional<int> limit;  // records per page, 1 to 100
  bool all = false;          // every page, not just the first
  std::string purpose;       // only these; empty: all
  std::string starting_after;
};
int RunList(const Session& session, const ListArgs& args);

// Downloads upload `id` to `output`: a file (never left partial under that
// name), a directory to put a file named `id` in, "-" for standard output,
// or empty for a file named `id` in the working directory.
int RunDownload(const Session& session, const std::string& id, const std::string& output);

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_COMMANDS_H_
