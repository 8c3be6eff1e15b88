// The emulator's rate limit: requests per second per secret key, as the service caps them.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvex::emulator {

// A token bucket per secret key: each holds at most `rate` tokens (the burst), refills at `rate`
// tokens a second, and every request takes one. Thread-safe.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // What one request gets: a token, or a refusal and how long until a token is free.
  struct Verdict {
    bool allowed = true;
    Clock::duration retry_in{};
  };

  // `rate` > 0: requests a second and the burst.
  explicit RateLimiter(double rate) : rate_(rate) {}

  // Takes a token from `key`'s bucket at `now` (times never go backwards for a key: an earlier
  // `now` counts as the last one seen).
  Verdict Take(std::string_view key, Clock::time_point now);

  // Fills every bucket again (an admin reset).
  void Clear();

  double rate() const { return rate_; }

  // The "Retry-After" value for a refusal: whole seconds, rounded up, at least 1.
  static long long RetryAfterSeconds(Clock::duration retry_in);

  // The body of a refusal: {"error":{"type":"rate_limit_error","code":"rate_limit",...}}.
  std::string RefusalBody() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };

  const double rate_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace tolvex::emulator
