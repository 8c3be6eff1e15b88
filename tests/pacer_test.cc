// The pacer that every call of one backend shares: its control law on times
// of the test's own, and its effect on the wire against loopback servers
// that refuse on a schedule.

#include "internal/pacer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing_util/log_capture.h"
#include "testing_util/loopback_server.h"
#include "testing_util/raw_server.h"
#include "testing_util/status_matchers.h"
#include "tolvex/backend.h"
#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace tolvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using internal::AdaptiveRate;
using testing_util::LogCapture;
using testing_util::LoopbackServer;
using testing_util::RawServer;
using testing_util::ReceivedRequest;
using testing_util::Reply;
using testing_util::StatusIs;

constexpr char kKey[] = "sk_test_pacer_4eC39HqLyjWDarjtT1zdp7dc";

// `n` sends spread evenly over the second before `end`.
void SendOverASecond(AdaptiveRate& law, Clock::time_point end, int n) {
  for (int i = n; i > 0; --i) law.Sent(end - milliseconds(1000 * (i - 1) / n));
}

TEST(AdaptiveRateTest, NoLimitUntilARefusalThenSeventyPercentOfTheRateSent) {
  AdaptiveRate law;
  const Clock::time_point t0 = Clock::now();
  SendOverASecond(law, t0, 100);
  law.Succeeded(t0);
  EXPECT_EQ(law.rate(), 0);  // successes alone learn no limit
  ASSERT_TRUE(law.Throttled(law.epoch(), t0));
  EXPECT_NEAR(law.rate(), 70, 1);
}

TEST(AdaptiveRateTest, RefusalsOfAttemptsInFlightAtADropDoNotDropItAgain) {
  AdaptiveRate law;
  const Clock::time_point t0 = Clock::now();
  SendOverASecond(law, t0, 100);
  const uint64_t before = law.epoch();
  ASSERT_TRUE(law.Throttled(before, t0));
  const double after_one = law.rate();
  // Sixteen uploads in flight all come back refused: paced before the drop.
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(law.Throttled(before, t0 + milliseconds(2)));
  EXPECT_EQ(law.rate(), after_one);
  // One paced at the new rate and refused drops it once more.
  EXPECT_TRUE(law.Throttled(law.epoch(), t0 + milliseconds(12)));
  EXPECT_NEAR(law.rate(), after_one * AdaptiveRate::kBeta, 1);
}

TEST(AdaptiveRateTest, TheRateClimbsBackToTheLastRefusalsAndThenAbove) {
  AdaptiveRate law;
  Clock::time_point t = Clock::now();
  SendOverASecond(law, t, 100);
  ASSERT_TRUE(law.Throttled(law.epoch(), t));
  const Clock::time_point drop = t;
  // K for a drop from 100: the cube root of 100 * 0.3 / 0.4, about 4.2 s.
  double last = law.rate();
  std::vector<double> rates;
  for (int step = 1; step <= 14; ++step) {
    t = drop + milliseconds(500 * step);
    SendOverASecond(law, t, 100);  // the caller keeps sending as fast as allowed
    law.Succeeded(t);
    SCOPED_TRACE(step);
    EXPECT_GE(law.rate(), last);  // successes never lower it
    last = law.rate();
    rates.push_back(last);
  }
  EXPECT_LT(rates[3], 100);       // 2 s after the drop: below the rate refused
  EXPECT_NEAR(rates[7], 100, 3);  // about K later: back near it, and flat there
  EXPECT_NEAR(rates[8], 100, 3);
  EXPECT_GT(rates[13], 101);  // later still: probing above it
  EXPECT_LE(rates[13], 200);  // at most twice the rate sent
}

TEST(AdaptiveRateTest, RepeatedRefusalsStopAtTheFloor) {
  AdaptiveRate law;
  Clock::time_point t = Clock::now();
  law.Sent(t);
  for (int i = 0; i < 40; ++i) {
    t += milliseconds(10);
    law.Sent(t);
    law.Throttled(law.epoch(), t);
  }
  EXPECT_EQ(law.rate(), AdaptiveRate::kMinRate);
}

// A loopback server that answers from a script, request by request, and
// notes when each request arrived.
class PacerWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetHandler([this](const ReceivedRequest&) {
      std::lock_guard lock(mu_);
      arrivals_.push_back(Clock::now());
      const size_t i = arrivals_.size() - 1;
      return script_[std::min(i, script_.size() - 1)];
    });
  }

  // The first answers in turn; the last one for all the rest.
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_ = std::move(replies);
  }

  std::vector<Clock::time_point> Arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

  static Reply Refused(std::string retry_after = "") {
    Reply r;
    r.status = 429;
    r.body = R"({"error":{"type":"rate_limit_error","message":"slow down"}})";
    if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
    return r;
  }

  // Waits (a while at most) until the backend has seen `n` refusals.
  static void AwaitRefusals(const Backend& backend, int64_t n) {
    for (int i = 0; i < 1000 && backend.Pacing().refusals < n; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(backend.Pacing().refusals, n);
  }

  // `n` calls at once on their own threads; their results.
  static std::vector<Status> CallsAtOnce(const Backend& backend, int n, CallOptions options) {
    std::vector<Status> results(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        results[i] = backend.Call("GET", "/files/f", kKey, nullptr, nullptr, options);
      });
    }
    for (std::thread& t : threads) t.join();
    return results;
  }

  BackendConfiguration Config() {
    return BackendConfiguration("uploads", server_.url() + "/v1", NewCurlTransport());
  }

  LoopbackServer server_;
  LogCapture quiet_;
  std::mutex mu_;
  std::vector<Reply> script_ = {Reply{}};
  std::vector<Clock::time_point> arrivals_;
};

// One call's 429 slows every call of the backend, and successes speed them
// up again.
TEST_F(PacerWireTest, ARefusalSlowsEveryCallAndSuccessesSpeedThemUp) {
  Script({Refused(), Reply{}});
  const BackendConfiguration backend = Config();
  CallOptions options;
  options.max_network_retries = 1;
  EXPECT_THAT(backend.Call("GET", "/files/f", kKey, nullptr, nullptr, options),
              testing_util::IsOk());
  const PacingStats after_refusal = backend.Pacing();
  EXPECT_EQ(after_refusal.refusals, 1);
  ASSERT_GT(after_refusal.rate, 0);
  // One request sent over the rate's measuring floor of 50 ms: at most 20 a
  // second, less 30%.
  EXPECT_LE(after_refusal.rate, 20);

  for (const Status& s : CallsAtOnce(backend, 8, options)) EXPECT_THAT(s, testing_util::IsOk());
  const std::vector<Clock::time_point> arrivals = Arrivals();
  ASSERT_EQ(arrivals.size(), 10u);
  // Eight calls that came together went one by one at the rate learnt, far
  // apart (at most 40 a second, twice the rate sent, whatever the curve).
  EXPECT_GE(arrivals.back() - arrivals[2], milliseconds(7 * 1000 / 40));
  const PacingStats after = backend.Pacing();
  EXPECT_EQ(after.paced, 10);
  EXPECT_EQ(after.refusals, 1);
  EXPECT_GT(after.waited, milliseconds(0));
  EXPECT_GT(after.rate, after_refusal.rate);
}

// Refusals for the rate earn retries beyond the call's own while the pacer
// can still slow down; without retries a cap alone retries nothing.
TEST_F(PacerWireTest, RefusalsForTheRateEarnRetriesOnlyWhenRetriesAreOn) {
  Script({Refused(), Refused(), Refused(), Reply{}});
  const BackendConfiguration backend = Config();
  CallOptions capped;
  capped.max_requests_per_second = 1000;
  EXPECT_THAT(backend.Call("GET", "/files/f", kKey, nullptr, nullptr, capped),
              StatusIs(StatusCode::kApiError));
  EXPECT_EQ(Arrivals().size(), 1u);

  CallOptions retried;
  retried.max_network_retries = 1;
  EXPECT_THAT(backend.Call("GET", "/files/f", kKey, nullptr, nullptr, retried),
              testing_util::IsOk());
  EXPECT_EQ(Arrivals().size(), 4u);  // two refusals past its one retry, then the answer
  EXPECT_EQ(backend.Pacing().refusals, 3);
}

// A Retry-After given to one call holds the calls of every thread.
TEST_F(PacerWireTest, RetryAfterHoldsEveryThread) {
  Script({Refused("1"), Reply{}});
  const BackendConfiguration backend = Config();
  CallOptions options;
  options.max_network_retries = 2;
  std::thread first([&] {
    EXPECT_THAT(backend.Call("GET", "/files/f", kKey, nullptr, nullptr, options),
                testing_util::IsOk());
  });
  AwaitRefusals(backend, 1);
  for (const Status& s : CallsAtOnce(backend, 4, options)) EXPECT_THAT(s, testing_util::IsOk());
  first.join();
  const std::vector<Clock::time_point> arrivals = Arrivals();
  ASSERT_EQ(arrivals.size(), 6u);
  for (size_t i = 1; i < arrivals.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(arrivals[i] - arrivals[0], seconds(1));
  }
}

// A wait for the pacer's turn ends at once when the call is cancelled, and
// is not begun when the turn comes after the call's limit; neither sends.
TEST_F(PacerWireTest, WaitsEndOnCancellationAndNeverOutlastTheCallsLimit) {
  Script({Refused("30"), Reply{}});
  const BackendConfiguration backend = Config();
  CallOptions options;
  options.max_network_retries = 1;
  options.timeout = seconds(1);  // shorter than the hold: the refusal is the answer
  EXPECT_THAT(backend.Call("GET", "/files/f", kKey, nullptr, nullptr, options),
              StatusIs(StatusCode::kApiError));

  CancellationToken token;
  CallOptions cancelled;
  cancelled.max_network_retries = 1;
  Transfer with_token;
  with_token.cancel = &token;
  cancelled.transfer = &with_token;
  Status err;
  auto start = Clock::now();
  std::thread call(
      [&] { err = backend.Call("GET", "/files/f", kKey, nullptr, nullptr, cancelled); });
  std::this_thread::sleep_for(milliseconds(200));
  token.Cancel();
  call.join();
  EXPECT_THAT(err, StatusIs(StatusCode::kCancelled, testing::HasSubstr("its turn")));
  EXPECT_LT(Clock::now() - start, seconds(10));

  start = Clock::now();
  options.timeout = seconds(5);
  EXPECT_THAT(backend.Call("GET", "/files/f", kKey, nullptr, nullptr, options),
              StatusIs(StatusCode::kDeadlineExceeded, testing::HasSubstr("its turn")));
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_EQ(Arrivals().size(), 1u);
}

// A cap spaces the attempts of calls that come together, given per call or
// for every call.
TEST_F(PacerWireTest, ACapSpacesTheCalls) {
  struct Row {
    const char* name;
    std::optional<double> per_call;
    double global;
  };
  for (const Row& row : {Row{"per call", 20.0, 0}, Row{"global", std::nullopt, 20},
                         // The call's own setting wins over the global one.
                         Row{"per call over global", 20.0, 1000}}) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu_);
      arrivals_.clear();
    }
    MaxRequestsPerSecond = row.global;
    const BackendConfiguration backend = Config();
    CallOptions options;
    options.max_requests_per_second = row.per_call;
    for (const Status& s : CallsAtOnce(backend, 6, options)) EXPECT_THAT(s, testing_util::IsOk());
    MaxRequestsPerSecond = 0;
    const std::vector<Clock::time_point> arrivals = Arrivals();
    ASSERT_EQ(arrivals.size(), 6u);
    EXPECT_GE(arrivals.back() - arrivals.front(), milliseconds(5 * 50 * 8 / 10));
    EXPECT_EQ(backend.Pacing().paced, 6);
    EXPECT_EQ(backend.Pacing().rate, 0);  // a cap is not a rate learnt
  }
}

// With retries off and no cap, a call goes as it comes, through a hold and
// a lowered rate alike, with the bytes a backend without any pacer sends.
TEST(PacerWireBytesTest, RetriesOffAndNoCapLeaveTheWireAsItIs) {
  std::atomic<int> answered{0};
  RawServer server([&](const std::string&) {
    const bool first = answered.fetch_add(1) == 0;
    const std::string body =
        first ? R"({"error":{"type":"rate_limit_error","message":"x"}})" : "{}";
    return std::string(first ? "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 30\r\n"
                             : "HTTP/1.1 200 OK\r\n") +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  });
  LogCapture quiet;
  BackendConfiguration paced("uploads", server.url() + "/v1", NewCurlTransport());
  CallOptions retried;
  retried.max_network_retries = 1;
  retried.timeout = seconds(1);
  FormValues form;
  form.Add("limit", "3");
  EXPECT_THAT(paced.Call("GET", "/files", kKey, &form, nullptr, retried),
              StatusIs(StatusCode::kApiError));
  ASSERT_EQ(paced.Pacing().refusals, 1);  // a hold of 30 s, a rate lowered

  const auto start = Clock::now();
  EXPECT_THAT(paced.Call("GET", "/files", kKey, &form, nullptr), testing_util::IsOk());
  EXPECT_LT(Clock::now() - start, seconds(10));
  EXPECT_EQ(paced.Pacing().paced, 1);

  BackendConfiguration bare("uploads", server.url() + "/v1", NewCurlTransport());
  bare.pacer = nullptr;
  EXPECT_THAT(bare.Call("GET", "/files", kKey, &form, nullptr), testing_util::IsOk());
  const std::vector<std::string> heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[1], heads[2]);
  EXPECT_EQ(heads[0], heads[1]);  // the paced attempt too: pacing adds no header
}

}  // namespace
}  // namespace tolvex
