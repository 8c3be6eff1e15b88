// The transport core's logger.

#ifndef TOLVEX_INTERNAL_LOG_H_
#define TOLVEX_INTERNAL_LOG_H_

#include <atomic>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "tolvex/log.h"

namespace tolvex::internal {

// Switch for the trace lines ("Completed in", "Tolvex Response"). Off; set it
// only before requests are made.
extern bool debug;

// Set by `DiscardLogLines`: no line is formatted or written.
extern std::atomic<bool> discard_lines;

// The sink that `SetLogSink` set; empty for standard error.
LogSink& Sink();

// Appends the local date and time that start a log line to `line`.
void AppendLogPrefix(fmt::memory_buffer* line);

// Writes `line` (which ends in its own line feed) to the sink, or to standard
// error as one write.
void WriteLogLine(std::string_view line);

// Escapes the control bytes of `line` from `from` on, but for the line feed
// that ends it: bytes below 0x20 other than the tab, DEL, and the C1 controls
// in UTF-8 (U+0080 to U+009F, two bytes each) become \n, \r or \xhh. Text
// from outside (an answer's body, a server's message) then makes no second
// line and moves no terminal. A line without them stays as it is.
void EscapeControlBytes(fmt::memory_buffer* line, size_t from);

// Writes a line, `format` with `args`, with the local date and time in front;
// control bytes in it are escaped.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  if (discard_lines.load(std::memory_order_relaxed)) return;
  fmt::memory_buffer line;
  AppendLogPrefix(&line);
  const size_t text = line.size();
  fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
  EscapeControlBytes(&line, text);
  WriteLogLine(std::string_view(line.data(), line.size()));
}

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_LOG_H_
