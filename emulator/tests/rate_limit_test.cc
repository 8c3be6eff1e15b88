// The emulator's rate limiter on a clock of the test's own: burst, refill, scope and the refusal.
#include "emulator/rate_limit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tolvex::emulator {
namespace {

using Clock = RateLimiter::Clock;
using std::chrono::milliseconds;

// How many of `n` requests at `now` get a token.
int Allowed(RateLimiter& limiter, const std::string& key, Clock::time_point now, int n) {
  int allowed = 0;
  for (int i = 0; i < n; ++i) allowed += limiter.Take(key, now).allowed ? 1 : 0;
  return allowed;
}

TEST(RateLimiterTest, BurstIsTheRateThenOneTokenPerInterval) {
  RateLimiter limiter(50);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(Allowed(limiter, "sk_a", t0, 80), 50);  // the burst, then refusals
  const RateLimiter::Verdict refused = limiter.Take("sk_a", t0);
  ASSERT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_in, milliseconds(20));
  // 20 ms refills one token; 100 ms five; a long pause never more than the burst.
  EXPECT_EQ(Allowed(limiter, "sk_a", t0 + milliseconds(20), 3), 1);
  EXPECT_EQ(Allowed(limiter, "sk_a", t0 + milliseconds(120), 10), 5);
  EXPECT_EQ(Allowed(limiter, "sk_a", t0 + std::chrono::hours(1), 80), 50);
}

TEST(RateLimiterTest, PartialTokensAddUpAndTimeNeverRunsBackwards) {
  RateLimiter limiter(2);  // one token every 500 ms
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(Allowed(limiter, "k", t0, 2), 2);
  EXPECT_EQ(Allowed(limiter, "k", t0 + milliseconds(250), 1), 0);
  EXPECT_EQ(limiter.Take("k", t0 + milliseconds(250)).retry_in, milliseconds(250));
  // A request stamped before the last one (another thread's clock read) refills nothing.
  EXPECT_EQ(Allowed(limiter, "k", t0, 1), 0);
  EXPECT_EQ(Allowed(limiter, "k", t0 + milliseconds(500), 2), 1);
}

TEST(RateLimiterTest, EachKeyHasABucketOfItsOwnAndClearRefillsThem) {
  RateLimiter limiter(3);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(Allowed(limiter, "sk_a", t0, 5), 3);
  EXPECT_EQ(Allowed(limiter, "sk_b", t0, 5), 3);  // sk_a's refusals cost sk_b nothing
  EXPECT_EQ(Allowed(limiter, "sk_a", t0, 1), 0);
  limiter.Clear();
  EXPECT_EQ(Allowed(limiter, "sk_a", t0, 5), 3);
}

// Guards against a map that grows with every key a client makes up.
TEST(RateLimiterTest, ManyKeysStillGetTheirOwnBurst) {
  RateLimiter limiter(1);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(limiter.Take(std::to_string(i).insert(0, 1, 'k'), t0 + milliseconds(i)).allowed)
        << i;
  }
  EXPECT_FALSE(limiter.Take("k9999", t0 + milliseconds(9999)).allowed);
}

TEST(RateLimiterTest, RefusalIsAnErrorObjectAndRetryAfterRoundsUp) {
  const nlohmann::json body = nlohmann::json::parse(RateLimiter(50).RefusalBody());
  EXPECT_EQ(body["error"]["type"], "rate_limit_error");
  EXPECT_EQ(body["error"]["code"], "rate_limit");
  EXPECT_EQ(body["error"]["message"],
            "Too many requests with this key: at most 50 a second. Slow down and retry.");
  EXPECT_EQ(RateLimiter::RetryAfterSeconds(milliseconds(20)), 1);
  EXPECT_EQ(RateLimiter::RetryAfterSeconds(milliseconds(1001)), 2);
  EXPECT_EQ(RateLimiter::RetryAfterSeconds(Clock::duration::zero()), 1);
}

}  // namespace
}  // namespace tolvex::emulator
