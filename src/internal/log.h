// The transport core's logger.

#ifndef TOLVEX_INTERNAL_LOG_H_
#define TOLVEX_INTERNAL_LOG_H_

#include <string_view>

#include <fmt/format.h>

#include "tolvex/log.h"

namespace tolvex::internal {

// Switch for the trace lines ("Completed in", "Tolvex Response"). Off; set it
// only before requests are made.
extern bool debug;

// The sink that `SetLogSink` set; empty for standard error.
LogSink& Sink();

// Writes `message` (which ends in its own line feed) with the local date and
// time in front, as one write.
void LogMessage(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogMessage(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_LOG_H_
