#include "internal/log.h"

#include <unistd.h>

#include <ctime>

namespace tolvex::internal {

bool debug = false;
std::atomic<bool> discard_lines{false};

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

void AppendLogPrefix(fmt::memory_buffer* line) {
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
  line->append(prefix, prefix + prefix_size);
}

namespace {

bool IsControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != '\t') || b == 0x7F;
}

// The length of the control at `data[i]`: 1 for a C0 byte or DEL, 2 for a C1
// control in UTF-8 (U+0080 to U+009F, which a terminal may take as ESC and a
// letter: U+009B starts a control sequence), 0 for anything else.
size_t ControlAt(const char* data, size_t i, size_t end) {
  if (IsControl(data[i])) return 1;
  const auto b = static_cast<unsigned char>(data[i]);
  if (b != 0xC2 || i + 1 >= end) return 0;
  const auto next = static_cast<unsigned char>(data[i + 1]);
  return next >= 0x80 && next <= 0x9F ? 2 : 0;
}

}  // namespace

void EscapeControlBytes(fmt::memory_buffer* line, size_t from) {
  const char* data = line->data();
  size_t end = line->size();
  if (end > from && data[end - 1] == '\n') --end;
  size_t i = from;
  while (i < end && ControlAt(data, i, end) == 0) ++i;
  if (i == end) return;
  fmt::memory_buffer out;
  out.append(data, data + i);
  while (i < end) {
    const size_t n = ControlAt(data, i, end);
    if (n == 0) {
      out.push_back(data[i++]);
    } else if (data[i] == '\n') {
      out.append(std::string_view("\\n"));
      ++i;
    } else if (data[i] == '\r') {
      out.append(std::string_view("\\r"));
      ++i;
    } else {
      for (size_t k = 0; k < n; ++k, ++i) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(data[i]));
      }
    }
  }
  out.append(data + end, data + line->size());
  *line = std::move(out);
}

void WriteLogLine(std::string_view line) {
  if (const LogSink& sink = Sink()) {
    sink(line);
    return;
  }
  // One write per line keeps lines from several threads whole.
  while (!line.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written <= 0) return;
    line.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace tolvex::internal
