// `download`: one upload's contents to a file or to standard output, with a
// progress bar on a terminal.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "commands.h"
#include "display.h"
#include "format.h"
#include "interrupt.h"
#include "stream_sink.h"
#include "tolvex/fileupload/client.h"

namespace tolvex::cli {
namespace {

using namespace std::chrono_literals;

}  // namespace

int RunDownload(const Session& session, const std::string& id, const std::string& output) {
  const bool to_stdout = output == "-";
  std::string path = output;
  if (!to_stdout) {
    std::error_code ec;
    const bool into_dir = !path.empty() && std::filesystem::is_directory(path, ec);
    if (path.empty() || into_dir) {
      // An identifier names a file only when it cannot reach another folder.
      if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) {
        fmt::print(stderr, "tolvex: download: \"{}\" cannot name a file; give one with -o PATH\n",
                   Printable(id));
        return kExitUsage;
      }
      path = into_dir ? (std::filesystem::path(path) / id).string() : id;
    }
  }

  // Bars would land among the bytes when they go to the same terminal.
  const bool quiet = session.quiet || (to_stdout && isatty(STDOUT_FILENO));
  Display display(Display::StyleFor(quiet), 1, 0, 0);
  RouteLogTo(&display);
  CatchInterrupts(display.style() == Display::Style::kBars ? Display::RestoreSequence() : nullptr);
  display.Begin(0, to_stdout ? id : path, -1);

  fileupload::DownloadOptions options;
  options.cancel = &InterruptToken();
  options.progress = [&display](const Progress& p) {
    display.Advance(0, p);
    return true;
  };
  Result<int64_t> result;
  std::atomic<bool> finished{false};
  std::thread transfer([&] {
    result = DownloadTo(session.client, id, to_stdout ? "-" : path, options);
    finished = true;
  });
  std::optional<std::chrono::steady_clock::time_point> give_up;
  while (!finished) {
    std::this_thread::sleep_for(20ms);
    display.Tick();
    if (InterruptToken().cancelled() && !finished) {
      if (!give_up) give_up = std::chrono::steady_clock::now() + 800ms;
      if (std::chrono::steady_clock::now() > *give_up) {
        display.Close();
        fmt::print(stderr, "tolvex: download {}: interrupted\n", Printable(id));
        std::fflush(stderr);
        _exit(InterruptedExitStatus());
      }
    }
  }
  transfer.join();
  display.End(0, result.ok(), 0, "");
  display.Close();
  RouteLogTo(nullptr);

  if (result.err.code() == StatusCode::kCancelled && InterruptToken().cancelled()) {
    fmt::print(stderr, "tolvex: download {}: interrupted{}\n", Printable(id),
               to_stdout ? "" : "; nothing was written to " + Printable(path));
    return InterruptedExitStatus();
  }
  if (!result.ok()) {
    fmt::print(stderr, "tolvex: download {}: {}\n", Printable(id),
               Printable(DescribeError(result.err)));
    return kExitFailed;
  }
  const int64_t bytes = *result.value;
  if (to_stdout) {
    if (!session.quiet) {
      fmt::print(stderr, "Downloaded {} ({}) to standard output.\n", Printable(id),
                 HumanBytes(static_cast<double>(bytes)));
    }
    return kExitOk;
  }
  display.Record(session.json ? JsonLine(Json{{"id", id}, {"path", path}, {"size", bytes}})
                              : fmt::format("downloaded  {}  {}  {}", id, path, bytes));
  if (display.records_lost()) {
    display.Note("The record could not be written to standard output.", /*always=*/true);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace tolvex::cli
