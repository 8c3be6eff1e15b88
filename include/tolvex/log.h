// Where the transport core's log lines go.

#ifndef TOLVEX_LOG_H_
#define TOLVEX_LOG_H_

#include <functional>
#include <string_view>

namespace tolvex {

// Receives each log line, prefix and trailing line feed included.
using LogSink = std::function<void(std::string_view line)>;

// Sends log lines to `sink` instead of standard error; null restores
// standard error. Set it before requests are made.
void SetLogSink(LogSink sink);

// Drops every log line, without even formatting it: for programs that show
// none. `SetLogSink` sends them somewhere again. Set it before requests are
// made.
void DiscardLogLines();

}  // namespace tolvex

#endif  // TOLVEX_LOG_H_
