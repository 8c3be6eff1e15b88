// The commands that read: `tolvex files get`, `list` and `download`. Each
// returns the exit status: 0 on success, 1 on a failure (named on standard
// error), 2 on a bad request of the command line, 128 + the signal's number
// when a download was interrupted.

#ifndef TOLVEX_TOOLS_TOLVEX_COMMANDS_H_
#define TOLVEX_TOOLS_TOLVEX_COMMANDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session.h"
#include "tolvex/fileupload.h"

namespace tolvex::cli {

int RunGet(const Session& session, const std::string& id);

// Which records a listing shows: the service's own filter (the purpose) and
// a range of creation times, both also checked here.
struct ListFilter {
  std::string purpose;                 // only these; empty: all
  std::optional<int64_t> created_gte;  // unix seconds, inclusive
  std::optional<int64_t> created_lte;
  bool Takes(const FileUpload& f) const;
};

// A time on the command line: unix seconds, a date (2026-12-15, midnight
// UTC) or a time in UTC (2026-12-15T12:30:00Z, or with a space); no value
// when it is none of them.
std::optional<int64_t> ParseTime(const std::string& text);

struct ListArgs {
  std::optional<int> limit;  // records per page, 1 to 100
  bool all = false;          // every page, not just the first
  ListFilter filter;
  std::string starting_after;
};
int RunList(const Session& session, const ListArgs& args);

struct DownloadArgs {
  std::vector<std::string> ids;
  bool all = false;  // every record that `filter` takes
  ListFilter filter;
  // A file (one record only), a folder, "-" for standard output (one
  // record only), or empty for the working directory.
  std::string output;
  bool force = false;             // replace a file already there
  bool dry_run = false;           // say what would be downloaded; write nothing
  int concurrency = 4;            // downloads at once
  int retries = kDefaultRetries;  // of a failed request
  double rate = 0;                // requests per second at most; 0: the pace adapts
};

// Downloads records into a folder, each under its record's file name made
// safe (see SafeFileName), else its id; or one record to a file, never left
// partial under that name, or to standard output. A file already there with
// the record's size is skipped, so that a download of many can be run again
// to finish; another file there is replaced only with `force`. Up to
// `concurrency` records are downloaded at once, retried and paced as
// uploads are.
int RunDownload(const Session& session, const DownloadArgs& args);

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_COMMANDS_H_
