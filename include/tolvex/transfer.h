// What uploads and downloads report, and how a caller stops one.
//
// Thread-safety: a `CancellationToken` may be cancelled from any thread
// while a transfer that watches it runs on another.

#ifndef TOLVEX_TRANSFER_H_
#define TOLVEX_TRANSFER_H_

#include <atomic>
#include <cstdint>
#include <functional>

namespace tolvex {

// How far a transfer has come.
struct Progress {
  int64_t bytes = 0;   // sent (an upload) or received (a download) so far
  int64_t total = -1;  // the whole, or -1 when not known
};

// Called from the transfer's thread at most every 100 ms and once at the
// end. Returning false cancels the transfer (kCancelled). A retried attempt
// counts again from 0.
using ProgressFn = std::function<bool(const Progress&)>;

// Cancels the transfers that watch it, from any thread, within about 100 ms
// (kCancelled), whether bytes were moving or a retry was waited for. Stays
// cancelled.
class CancellationToken {
 public:
  // Cancels the transfers that watch it; from any thread, any number of times.
  void Cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  // Whether `Cancel` was called.
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace tolvex

#endif  // TOLVEX_TRANSFER_H_
