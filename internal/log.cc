/*
 * Stamps each message with the local time and passes it to the installed sink, or to standard
 * error without one.
 */
#include "internal/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "tolvex/tolvex.h"

namespace tolvex {
namespace internal {

bool debug = false;

namespace {
// Built on first use, so static objects elsewhere can log during start-up.
LogSink& Sink() {
  static LogSink sink;
  return sink;
}
}  // namespace

void LogMessage(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  const size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  if (const LogSink& sink = Sink()) {
    sink(line);
    return;
  }
  // One write per line keeps lines from several threads whole.
  std::string_view rest = line;
  // A write may take only part of the line; an error drops the rest.
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace internal

// An empty `sink` brings back standard error.
void SetLogSink(LogSink sink) { internal::Sink() = std::move(sink); }

}  // namespace tolvex
