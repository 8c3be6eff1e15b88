/*
 * Controls where log lines go; setting a sink, even an empty one, also ends an earlier discard.
 */
#include "tolvex/log.h"

#include <utility>

#include "internal/log.h"

namespace tolvex {

void SetLogSink(LogSink sink) {
  internal::Sink() = std::move(sink);
  internal::discard_lines.store(false, std::memory_order_relaxed);
}

void DiscardLogLines() { internal::discard_lines.store(true, std::memory_order_relaxed); }

}  // namespace tolvex
