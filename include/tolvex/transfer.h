// What long transfers (streamed uploads, downloads) take beyond a plain call:
// a progress report, a way to cancel, and time limits that fit them.
//
// Thread-safety: a `CancellationToken` may be cancelled from any thread
// while a transfer that watches it runs on another.

#ifndef TOLVEX_TRANSFER_H_
#define TOLVEX_TRANSFER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tolvex {

// How far a transfer has come.
struct Progress {
  int64_t bytes = 0;   // sent (an upload) or received (a download) so far
  int64_t total = -1;  // the whole, or -1 when not known
};

// Called with the progress of a transfer, from the thread that runs it, at
// most every 100 ms and once more when the transfer ends. Returning false
// cancels the transfer, which then ends with kCancelled. An attempt that is
// retried counts again from 0.
using ProgressFn = std::function<bool(const Progress&)>;

// Cancels the transfers that watch it, from any thread. A cancelled
// transfer ends with kCancelled within about 100 ms, whether bytes were
// moving or it was waiting to retry. Once cancelled, a token stays
// cancelled.
class CancellationToken {
 public:
  void Cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The options of a long transfer. The defaults: no progress report, no
// cancellation, a stall limit of 30 s and no limit on the whole.
struct TransferOptions {
  ProgressFn progress;
  // Watched while the transfer runs; not owned, and must outlive it.
  const CancellationToken* cancel = nullptr;
  // The transfer fails with kDeadlineExceeded when no byte moves for this
  // long. It takes the place of the limit on a whole exchange that plain
  // calls have, which would fail any slow but healthy transfer. The speed
  // is measured over the last few seconds, so a transfer that stops dead
  // fails up to about five seconds after this. Zero: no stall limit.
  std::chrono::seconds stall_timeout{30};
  // A limit for the whole transfer, retries included; no value: none.
  std::optional<std::chrono::milliseconds> timeout;
};

}  // namespace tolvex

#endif  // TOLVEX_TRANSFER_H_
