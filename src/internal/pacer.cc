#include "internal/pacer.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tolvex::internal {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr auto kWindow = std::chrono::seconds(1);
// The rate measured over less than this is not yet a rate: the first 429 may
// come a few milliseconds into a run.
constexpr auto kShortestWindow = std::chrono::milliseconds(50);
constexpr auto kLongestHold = std::chrono::minutes(1);
// How often a wait looks at its cancellation token.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);
constexpr char kTooLate[] = "the call's time limit runs out before its turn to be sent";

PacerClock::duration Interval(double rate) {
  return std::chrono::duration_cast<PacerClock::duration>(Seconds(1.0 / rate));
}

}  // namespace

void AdaptiveRate::Sent(PacerClock::time_point now) {
  if (!first_sent_) first_sent_ = now;
  recent_.push_back(now);
  while (!recent_.empty() && now - recent_.front() > kWindow) recent_.pop_front();
}

double AdaptiveRate::Measured(PacerClock::time_point now) {
  while (!recent_.empty() && now - recent_.front() > kWindow) recent_.pop_front();
  if (!first_sent_) return 0;
  const auto span = std::clamp<PacerClock::duration>(now - *first_sent_, kShortestWindow, kWindow);
  return static_cast<double>(recent_.size()) / Seconds(span).count();
}

bool AdaptiveRate::Throttled(uint64_t epoch, PacerClock::time_point now) {
  if (rate_ > 0 && epoch != epoch_) return false;
  const double measured = Measured(now);
  const double from = rate_ > 0 ? std::min(rate_, std::max(measured, kMinRate)) : measured;
  last_max_ = std::max(from, kMinRate);
  rate_ = std::max(kMinRate, last_max_ * kBeta);
  last_drop_ = now;
  ++epoch_;
  return true;
}

void AdaptiveRate::Succeeded(PacerClock::time_point now) {
  if (rate_ <= 0) return;
  // K: the time the curve takes back to last_max_ from kBeta of it.
  const double k = std::cbrt(last_max_ * (1 - kBeta) / kC);
  const double t = Seconds(now - last_drop_).count() - k;
  const double curve = kC * t * t * t + last_max_;
  rate_ = std::max(kMinRate, std::min(curve, 2 * std::max(Measured(now), kMinRate)));
}

Status Pacer::Admit(double cap, PacerClock::time_point deadline, const CancellationToken* cancel,
                    Ticket* ticket) {
  const PacerClock::time_point start = PacerClock::now();
  std::unique_lock lock(mu_);
  auto fail = [&](StatusCode code, const char* text) {
    waited_ += PacerClock::now() - start;
    return Status(code, text);
  };
  for (;;) {
    // A place in line at the rate allowed now.
    double rate = law_.rate();
    if (cap > 0) rate = rate > 0 ? std::min(rate, cap) : cap;
    const uint64_t epoch = law_.epoch();
    PacerClock::time_point slot = std::max({PacerClock::now(), next_, hold_});
    if (slot > deadline) return fail(StatusCode::kDeadlineExceeded, kTooLate);
    next_ = rate > 0 ? slot + Interval(rate) : slot;
    // A hold that comes while the attempt waits holds it too; a drop of the
    // rate wakes it and puts it back in line at once, spaced at the new rate,
    // ahead of the refused attempt's retry, which would otherwise take the
    // first place and be refused again.
    bool dropped = false;
    for (slot = std::max(slot, hold_); slot > PacerClock::now(); slot = std::max(slot, hold_)) {
      if (slot > deadline) return fail(StatusCode::kDeadlineExceeded, kTooLate);
      changed_.wait_until(
          lock, cancel == nullptr ? slot : std::min(slot, PacerClock::now() + kCancelPoll));
      if (cancel != nullptr && cancel->cancelled()) {
        return fail(StatusCode::kCancelled, "the call was cancelled while it waited its turn");
      }
      if (law_.epoch() != epoch) {
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    const PacerClock::time_point now = PacerClock::now();
    waited_ += now - start;
    ++paced_;
    law_.Sent(now);
    ticket->epoch = epoch;
    return Status();
  }
}

bool Pacer::Settle(const Ticket& ticket, const Status& outcome) {
  const PacerClock::time_point now = PacerClock::now();
  std::lock_guard lock(mu_);
  bool can_slow = false;
  if (outcome.ok()) {
    law_.Succeeded(now);
  } else if (outcome.http_status() == 429) {
    ++refusals_;
    if (law_.Throttled(ticket.epoch, now)) changed_.notify_all();
    can_slow = law_.rate() > AdaptiveRate::kMinRate;
  }
  if (const std::optional<std::chrono::seconds> retry_after = outcome.retry_after()) {
    // Capped in seconds: a huge value would overflow the clock's units.
    const auto held = now + std::min<std::chrono::seconds>(*retry_after, kLongestHold);
    hold_ = std::max(hold_, held);
    next_ = std::max(next_, hold_);
  }
  return can_slow;
}

PacerClock::duration Pacer::Ahead() const {
  std::lock_guard lock(mu_);
  return std::max(PacerClock::duration::zero(), std::max(next_, hold_) - PacerClock::now());
}

PacingStats Pacer::Stats() const {
  std::lock_guard lock(mu_);
  PacingStats stats;
  stats.paced = paced_;
  stats.refusals = refusals_;
  stats.rate = law_.rate();
  stats.waited = std::chrono::duration_cast<std::chrono::milliseconds>(waited_);
  return stats;
}

bool SleepUnlessCancelled(PacerClock::time_point until, const CancellationToken* cancel) {
  if (cancel == nullptr) {
    std::this_thread::sleep_until(until);
    return true;
  }
  for (PacerClock::time_point now = PacerClock::now(); now < until; now = PacerClock::now()) {
    if (cancel->cancelled()) return false;
    std::this_thread::sleep_for(std::min<PacerClock::duration>(until - now, kCancelPoll));
  }
  return !cancel->cancelled();
}

}  // namespace tolvex::internal
