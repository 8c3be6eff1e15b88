/*
 * Turns a call's limits into a watch that records progress, checks for cancellation and throttles
 * the progress callback.
 */
#include "internal/transfer_monitor.h"

namespace tolvex::internal {

void TransferMonitor::Apply(CallOptions* call) {
  // With neither callback nor token no watch is set here, so `last_` changes only in `Finish`.
  if (has_progress() || limits_.cancel != nullptr) {
    transfer_.watch = [this](const Progress& progress) { return Watch(progress); };
  }
  transfer_.cancel = limits_.cancel;
  transfer_.stall_timeout = limits_.stall_timeout;
  call->transfer = &transfer_;
  call->timeout = limits_.timeout;
}

bool TransferMonitor::Watch(const Progress& progress) {
  last_ = progress;
  if (cancelled()) return false;
  if (!has_progress()) return true;
  // The transport calls far more often than a caller wants to hear.
  const auto now = std::chrono::steady_clock::now();
  // Counted from construction at first: of reports at 40, 100 and 150 ms, only the second reaches
  // the callback.
  if (now - last_call_ < std::chrono::milliseconds(100)) return true;
  last_call_ = now;
  if ((*limits_.progress)(progress)) return true;
  stopped_by_callback_ = true;
  return false;
}

void TransferMonitor::Finish(const Progress& final) {
  last_ = final;
  // Not throttled, and the callback's answer is ignored.
  if (has_progress() && !stopped_by_callback_) (*limits_.progress)(final);
}

}  // namespace tolvex::internal
