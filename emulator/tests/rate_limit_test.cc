// The emulator's rate limiter on a clock of the test's own (burst, refill, scope, the refusal),
// then in a server over real sockets.
#include "emulator/rate_limit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "emulator/tests/support.h"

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

// One token a second: a second request right after the first finds the bucket empty (the
// refill of a busy machine's few milliseconds is far from a token).
class RateLimitedServerTest : public ::testing::TestWithParam<bool> {
 protected:
  static ServerOptions Options(bool retry_after) {
    ServerOptions o;
    o.rate_limit = 1;
    o.rate_limit_retry_after = retry_after;
    return o;
  }
  RateLimitedServerTest() : emulator_(Options(GetParam())) {}

  nlohmann::json Journal() {
    httplib::Client admin("127.0.0.1", emulator_.port());
    return testing::Json(admin.Get("/__admin/requests")->body)["data"];
  }

  testing::InProcessEmulator emulator_;
};

TEST_P(RateLimitedServerTest, RefusesPastTheBurstPerKeyWithAnErrorObject) {
  auto client = emulator_.Client();
  auto first = client->Get("/v1/files");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // An upload past the limit: refused, its body read, the connection still usable.
  const std::string boundary = "b0undary";
  auto refused =
      client->Post("/v1/files",
                   testing::MultipartBody(boundary, {{"purpose", std::nullopt, "dispute_evidence"},
                                                     {"file", "a.pdf", testing::MakePdf()}}),
                   "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json");
  const nlohmann::json error = testing::Json(refused->body)["error"];
  EXPECT_EQ(error["type"], "rate_limit_error");
  EXPECT_EQ(error["code"], "rate_limit");
  EXPECT_EQ(error["message"],
            "Too many requests with this key: at most 1 a second. Slow down and retry.");
  EXPECT_EQ(refused->get_header_value("Retry-After"), GetParam() ? "1" : "");
  EXPECT_FALSE(refused->get_header_value("Request-Id").empty());

  // Another key has a bucket of its own; a refused key's requests store nothing.
  auto other = emulator_.Client("sk_test_emulator_key_0002")->Get("/v1/files");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(testing::Json(other->body)["data"].size(), 0u);

  const nlohmann::json journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1]["method"], "POST");
  EXPECT_EQ(journal[1]["status"], 429);
  EXPECT_EQ(journal[1]["fault"], nullptr);

  // A reset fills the buckets again.
  httplib::Client admin("127.0.0.1", emulator_.port());
  ASSERT_EQ(admin.Post("/__admin/reset", "", "application/json")->status, 200);
  EXPECT_EQ(client->Get("/v1/files")->status, 200);
}

TEST_P(RateLimitedServerTest, UnauthenticatedAndAdminRequestsTakeNoToken) {
  auto anonymous = emulator_.Client("");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(anonymous->Get("/v1/files")->status, 401);
  httplib::Client admin("127.0.0.1", emulator_.port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admin.Get("/__admin/health")->status, 200);
  EXPECT_EQ(emulator_.Client()->Get("/v1/files")->status, 200);
}

INSTANTIATE_TEST_SUITE_P(RetryAfter, RateLimitedServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sent" : "NotSent"; });

}  // namespace
}  // namespace tolvex::emulator
