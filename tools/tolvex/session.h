// What every command of the tool shares: the secret key, the client made
// from it, and how output is asked for.

#ifndef TOLVEX_TOOLS_TOLVEX_SESSION_H_
#define TOLVEX_TOOLS_TOLVEX_SESSION_H_

#include <string>
#include <string_view>
#include <vector>

#include "tolvex/error.h"
#include "tolvex/fileupload/client.h"

namespace tolvex::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

class Display;

// Retries of a failed request, unless a command is told otherwise.
inline constexpr int kDefaultRetries = 3;

struct Session {
  bool json = false;     // records as JSON lines
  bool quiet = false;    // records only
  bool verbose = false;  // the library's log line of every request, on standard error
  std::string key;       // never printed
  fileupload::Client client;
};

// The secret key: the first line of `key_file` ("-": standard input) when
// given, else TOLVEX_KEY; white space around it is dropped. The error says
// where a key was looked for and why none was found, and never holds the
// key.
Result<std::string> LoadKey(const std::string& key_file);

// The first of `paths` that names the file on standard input, when that is a
// file read from its start whenever it is opened again (a regular file, a
// block device): after `LoadKey("-")`, uploading it would send the key line.
// A pipe is not named: its reader goes on after the key.
const std::string* KeyFileAmong(const std::vector<std::string>& paths);

// The client of the uploads endpoint's shared backend (TOLVEX_UPLOADS_URL replaces its base
// URL) with `key` and `kDefaultRetries`, and the library's log lines sent where
// `session` asks: nowhere, or through the display in use when `verbose`.
void Connect(Session* session);

// Where verbose log lines and warnings go while transfers are drawn; null:
// standard error.
void RouteLogTo(Display* display);

// `line` on standard error, printable, even with --quiet: above the
// transfers while they are drawn. Safe from any thread.
void Say(std::string_view line);

// For a summary line, what the pacer did from `before` to `now`: "; N
// refused for the rate (429), S s waited in turn, summed over the
// transfers", or empty when the service refused nothing for its rate and no
// cap held a request back.
std::string PacingNote(const PacingStats& before, const PacingStats& now);

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_SESSION_H_
