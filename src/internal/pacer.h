// The pacer every call of one backend shares: it spaces attempts by the rate
// the backend may send at, learns that rate from the service's 429 answers,
// and holds every attempt while a "Retry-After" runs.

#ifndef TOLVEX_INTERNAL_PACER_H_
#define TOLVEX_INTERNAL_PACER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "tolvex/backend.h"
#include "tolvex/error.h"
#include "tolvex/transfer.h"

namespace tolvex::internal {

using PacerClock = std::chrono::steady_clock;

// The control law, on times given by the caller: the rate allowed drops to
// kBeta of the rate sent at each 429, then grows back along a cubic curve
// that returns to the rate of the last refusal after K seconds, stays flat
// near it, and only then probes above it.
class AdaptiveRate {
 public:
  static constexpr double kBeta = 0.7;
  static constexpr double kC = 0.4;
  static constexpr double kMinRate = 0.5;  // attempts a second, whatever the refusals

  // Counts an attempt sent at `now`, for the rate measured.
  void Sent(PacerClock::time_point now);
  // A 429 for an attempt paced while `epoch()` was `epoch`. Lowers the rate
  // unless it dropped since: the attempts in flight at a drop were paced at
  // the old rate, and their refusals say nothing of the new one. True when
  // the rate dropped.
  bool Throttled(uint64_t epoch, PacerClock::time_point now);
  // An accepted attempt at `now`: the rate climbs along the curve, to at
  // most twice the rate measured (an idle backend learns nothing above it).
  void Succeeded(PacerClock::time_point now);

  // Attempts a second allowed; 0 until the first 429: no limit.
  double rate() const { return rate_; }
  // How many times the rate dropped.
  uint64_t epoch() const { return epoch_; }
  // Attempts a second sent over the last second.
  double Measured(PacerClock::time_point now);

 private:
  double rate_ = 0;
  double last_max_ = 0;
  uint64_t epoch_ = 0;
  PacerClock::time_point last_drop_{};
  std::deque<PacerClock::time_point> recent_;  // sends of the last second
  std::optional<PacerClock::time_point> first_sent_;
};

// Thread-safe; one per backend, shared by every call on it.
class Pacer {
 public:
  // What `Admit` tells `Settle` of the attempt it let go.
  struct Ticket {
    uint64_t epoch = 0;
  };

  // Waits until the next attempt may go: after any hold, and spaced from the
  // attempt before it by the lower of `cap` (attempts a second, 0: none) and
  // the rate learnt. Ends early with kCancelled when `cancel` (may be null)
  // is cancelled, and at once, waiting nothing, with kDeadlineExceeded when
  // the attempt's turn comes after `deadline`. A drop of the rate while it
  // waits puts it back in line at the new rate. On success `*ticket` is for
  // `Settle`.
  Status Admit(double cap, PacerClock::time_point deadline, const CancellationToken* cancel,
               Ticket* ticket);

  // What the attempt of `ticket` came to: success lets the rate climb, a 429
  // lowers it, and an answer's "Retry-After" holds every attempt for that
  // long (up to a minute). True for a 429 after which the rate is still
  // above its floor: the pacer can still slow down.
  bool Settle(const Ticket& ticket, const Status& outcome);

  // How long an attempt admitted now would wait.
  PacerClock::duration Ahead() const;

  PacingStats Stats() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;  // the rate dropped
  AdaptiveRate law_;
  PacerClock::time_point next_{};  // the earliest time of the next attempt
  PacerClock::time_point hold_{};  // no attempt before this
  int64_t paced_ = 0;
  int64_t refusals_ = 0;
  PacerClock::duration waited_{};
};

// Sleeps until `until`, or less when `cancel` (may be null) is cancelled
// meanwhile. False when cancelled.
bool SleepUnlessCancelled(PacerClock::time_point until, const CancellationToken* cancel);

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_PACER_H_
