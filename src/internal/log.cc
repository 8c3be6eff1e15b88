#include "internal/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace tolvex::internal {

bool debug = false;

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

void LogMessage(std::string_view message) {
  // The prefix changes once a second, and formatting it costs more than the
  // rest of the line.
  thread_local std::time_t prefix_time = -1;
  thread_local char prefix[32];
  thread_local size_t prefix_size = 0;
  if (const std::time_t now = std::time(nullptr); now != prefix_time) {
    std::tm local{};
    localtime_r(&now, &local);
    prefix_size = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    prefix_time = now;
  }
  std::string line;
  line.reserve(prefix_size + message.size());
  line.append(prefix, prefix_size);
  line.append(message);
  if (const LogSink& sink = Sink()) {
    sink(line);
    return;
  }
  // One write per line keeps lines from several threads whole.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace tolvex::internal
