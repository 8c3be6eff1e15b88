/*
 * Turns a transfer's options into the settings of one call, then answers its progress reports,
 * where false asks for a stop.
 */
#include "internal/transfer_monitor.h"

namespace tolvex::internal {

void TransferMonitor::Apply(CallOptions* call) {
  if (options_.progress || options_.cancel != nullptr) {
    call->transfer.watch = [this](const Progress& progress) { return Watch(progress); };
  }
  call->cancel = options_.cancel;
  call->transfer.stall_timeout = options_.stall_timeout;
  call->timeout = options_.timeout;
}

bool TransferMonitor::Watch(const Progress& progress) {
  // Stored before any early return, so `last()` also covers reports that the callback never hears.
  last_ = progress;
  if (cancelled()) return false;
  if (!options_.progress) return true;
  // The transport calls far more often than a caller wants to hear.
  const auto now = std::chrono::steady_clock::now();
  // After a call at 0 ms, a report at 99 ms is dropped and one at 100 ms passes.
  if (now - last_call_ < std::chrono::milliseconds(100)) return true;
  last_call_ = now;
  if (options_.progress(progress)) return true;
  stopped_by_callback_ = true;
  return false;
}

void TransferMonitor::Finish(const Progress& final) {
  last_ = final;
  if (options_.progress && !stopped_by_callback_) options_.progress(final);
}

}  // namespace tolvex::internal
