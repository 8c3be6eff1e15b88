// What the options of a long transfer make of each attempt's watch.

#ifndef TOLVEX_INTERNAL_TRANSFER_MONITOR_H_
#define TOLVEX_INTERNAL_TRANSFER_MONITOR_H_

#include <chrono>

#include "tolvex/backend.h"
#include "tolvex/transfer.h"

namespace tolvex::internal {

// Watches one call's transfer for its options: stops it when the token is
// cancelled or the progress callback returns false, and calls that callback
// at most every 100 ms, then once more through `Finish`. Lives as long as
// the call; used by the thread that runs it.
class TransferMonitor {
 public:
  explicit TransferMonitor(const TransferOptions& options) : options_(options) {}
  TransferMonitor(const TransferMonitor&) = delete;
  TransferMonitor& operator=(const TransferMonitor&) = delete;

  // True when the token was cancelled before anything was sent.
  bool cancelled() const { return options_.cancel != nullptr && options_.cancel->cancelled(); }

  // Sets the watch (which refers to this monitor), the token, the stall
  // limit and the limit on the whole call in `call`.
  void Apply(CallOptions* call);

  // The last progress seen, or none: {0, -1}.
  const Progress& last() const noexcept { return last_; }

  // The progress callback's last call, with `final`; none when the callback
  // itself asked to stop.
  void Finish(const Progress& final);

 private:
  bool Watch(const Progress& progress);

  const TransferOptions& options_;
  std::chrono::steady_clock::time_point last_call_ = std::chrono::steady_clock::now();
  Progress last_;
  bool stopped_by_callback_ = false;
};

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_TRANSFER_MONITOR_H_
