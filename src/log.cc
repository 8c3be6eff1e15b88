#include "tolvex/log.h"

#include <utility>

#include "internal/log.h"

namespace tolvex {

void SetLogSink(LogSink sink) { internal::Sink() = std::move(sink); }

}  // namespace tolvex
