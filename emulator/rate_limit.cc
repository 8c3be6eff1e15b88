#include "emulator/rate_limit.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvex::emulator {
namespace {

// Buckets kept before full ones are dropped: a full bucket is the same as none, and any
// non-empty key is accepted when no key list is given, so the map must not grow with every
// key a client makes up.
constexpr size_t kMaxBuckets = 4096;

}  // namespace

RateLimiter::Verdict RateLimiter::Take(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (buckets_.size() >= kMaxBuckets) {
    std::erase_if(buckets_, [&](const auto& entry) {
      const Bucket& b = entry.second;
      return now > b.at &&
             b.tokens + std::chrono::duration<double>(now - b.at).count() * rate_ >= rate_;
    });
  }
  auto [it, fresh] = buckets_.try_emplace(std::string(key), Bucket{rate_, now});
  Bucket& b = it->second;
  if (now > b.at) {
    b.tokens =
        std::min(rate_, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate_);
    b.at = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return {};
  }
  const auto missing = std::chrono::duration<double>((1 - b.tokens) / rate_);
  return {false, std::chrono::ceil<Clock::duration>(missing)};
}

void RateLimiter::Clear() {
  std::lock_guard lock(mu_);
  buckets_.clear();
}

long long RateLimiter::RetryAfterSeconds(Clock::duration retry_in) {
  return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(retry_in).count());
}

std::string RateLimiter::RefusalBody() const {
  nlohmann::ordered_json error;
  error["type"] = "rate_limit_error";
  error["message"] = fmt::format(
      "Too many requests with this key: at most {:g} a second. Slow down and retry.", rate_);
  error["code"] = "rate_limit";
  nlohmann::ordered_json body;
  body["error"] = std::move(error);
  return body.dump();
}

}  // namespace tolvex::emulator
