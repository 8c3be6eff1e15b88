#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "display.h"
#include "format.h"
#include "tolvex/log.h"
#include "tolvex/tolvex.h"

namespace tolvex::cli {
namespace {

std::atomic<Display*> log_display{nullptr};

std::string Trim(std::string s) {
  const char* space = " \t\r\n";
  s.erase(0, s.find_first_not_of(space));
  s.erase(s.find_last_not_of(space) + 1);
  return s;
}

// The first line of `fd`, read a byte at a time: standard input may go on
// with a file to upload (/dev/stdin), and a buffered read would take the
// start of that file with the key.
std::string FirstLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || line.size() >= 4096) break;
    line += c;
  }
  return line;
}

// With -v: the library's log lines.
void ShowLogLine(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Say(line);
}

}  // namespace

Result<std::string> LoadKey(const std::string& key_file) {
  if (!key_file.empty()) {
    const int fd = key_file == "-" ? STDIN_FILENO : ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // The path is not repeated: a key pasted there by mistake would be echoed.
      return {std::nullopt, Status(StatusCode::kInvalidArgument,
                                   std::string("cannot read the file given to --key-file: ") +
                                       std::strerror(errno))};
    }
    std::string line = FirstLine(fd);
    if (fd != STDIN_FILENO) ::close(fd);
    std::string key = Trim(std::move(line));
    if (key.empty()) {
      return {std::nullopt, Status(StatusCode::kInvalidArgument,
                                   "the file given to --key-file holds no key on its first line")};
    }
    return {std::move(key), Status()};
  }
  const char* env = std::getenv("TOLVEX_KEY");
  std::string key = Trim(env != nullptr ? env : "");
  if (key.empty()) {
    return {std::nullopt,
            Status(StatusCode::kInvalidArgument,
                   "no secret key: set TOLVEX_KEY, or pass --key-file PATH (a file that holds "
                   "the key, or - to read it from standard input)")};
  }
  return {std::move(key), Status()};
}

const std::string* KeyFileAmong(const std::vector<std::string>& paths) {
  struct stat in;
  if (::fstat(STDIN_FILENO, &in) != 0 || !(S_ISREG(in.st_mode) || S_ISBLK(in.st_mode))) {
    return nullptr;
  }
  for (const std::string& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == in.st_dev && st.st_ino == in.st_ino &&
        (st.st_mode & S_IFMT) == (in.st_mode & S_IFMT)) {
      return &path;
    }
  }
  return nullptr;
}

void Connect(Session* session) {
  if (session->verbose) {
    SetLogSink(ShowLogLine);
  } else {
    DiscardLogLines();
  }
  // A lost connection, a time limit or a refusal for the rate is retried
  // by every command, as transfers are (--retries there).
  session->client = fileupload::Client{.B = GetBackend(SupportedBackendUploads),
                                       .Key = session->key,
                                       .max_network_retries = kDefaultRetries};
}

void RouteLogTo(Display* display) { log_display.store(display); }

std::string PacingNote(const PacingStats& before, const PacingStats& now) {
  const int64_t refusals = now.refusals - before.refusals;
  const std::chrono::duration<double> waited = now.waited - before.waited;
  if (refusals == 0 && waited < std::chrono::milliseconds(50)) return "";
  return fmt::format(
      "; {} refused for the rate (429), {:.1f} s waited in turn, summed over the transfers",
      refusals, waited.count());
}

void Say(std::string_view line) {
  if (Display* d = log_display.load()) {
    d->Note(std::string(line), /*always=*/true);
  } else {
    // The line may carry an answer's body as it came: nothing in it may
    // drive the terminal.
    std::string text = Printable(line);
    text += '\n';
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
  }
}

}  // namespace tolvex::cli
