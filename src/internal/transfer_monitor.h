// What the options of a long transfer make of each attempt's watch.

#ifndef TOLVEX_INTERNAL_TRANSFER_MONITOR_H_
#define TOLVEX_INTERNAL_TRANSFER_MONITOR_H_

#include <chrono>
#include <optional>

#include "tolvex/backend.h"
#include "tolvex/transfer.h"
#include "tolvex/transport.h"

namespace tolvex::internal {

// What `UploadOptions` and `DownloadOptions` have in common, as one call
// uses them: its limit on the whole call already settled.
struct TransferLimits {
  const ProgressFn* progress = nullptr;  // may be null
  const CancellationToken* cancel = nullptr;
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::seconds stall_timeout{30};
};

// The limits of `options`, whose missing `timeout` is `fallback`.
template <typename Options>
TransferLimits LimitsOf(const Options& options, std::optional<std::chrono::milliseconds> fallback) {
  return {&options.progress, options.cancel, options.timeout ? options.timeout : fallback,
          options.stall_timeout};
}

// Watches one call's transfer for its limits: stops it when the token is
// cancelled or the progress callback returns false, and calls that callback
// at most every 100 ms, then once more through `Finish`. Lives as long as
// the call; used by the thread that runs it.
class TransferMonitor {
 public:
  explicit TransferMonitor(const TransferLimits& limits) : limits_(limits) {}
  TransferMonitor(const TransferMonitor&) = delete;
  TransferMonitor& operator=(const TransferMonitor&) = delete;

  // True when the token was cancelled before anything was sent.
  bool cancelled() const { return limits_.cancel != nullptr && limits_.cancel->cancelled(); }

  // The transfer of each attempt (its watch refers to this monitor), for
  // the body source or sink to be added to.
  Transfer& transfer() { return transfer_; }

  // `call` with this monitor's transfer and the limit on the whole call.
  void Apply(CallOptions* call);

  // The last progress seen, or none: {0, -1}.
  const Progress& last() const noexcept { return last_; }

  // The progress callback's last call, with `final`; none when the callback
  // itself asked to stop.
  void Finish(const Progress& final);

 private:
  bool has_progress() const { return limits_.progress != nullptr && *limits_.progress; }
  bool Watch(const Progress& progress);

  TransferLimits limits_;
  Transfer transfer_;
  std::chrono::steady_clock::time_point last_call_ = std::chrono::steady_clock::now();
  Progress last_;
  bool stopped_by_callback_ = false;
};

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_TRANSFER_MONITOR_H_
