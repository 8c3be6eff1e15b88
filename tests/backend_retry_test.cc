// What a call gives back when it fails, and when it is tried again, over
// loopback sockets: the error's kind, the answer's status, request id and
// Retry-After, the log lines, the attempts and their idempotency key, and the
// secrets that must never show.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing_util/log_capture.h"
#include "testing_util/loopback_server.h"
#include "testing_util/raw_server.h"
#include "testing_util/scoped_env.h"
#include "testing_util/status_matchers.h"
#include "tolvex/fileupload.h"
#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace tolvex {
namespace {

using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing_util::LogCapture;
using testing_util::LoopbackServer;
using testing_util::RawServer;
using testing_util::ReceivedRequest;
using testing_util::Reply;
using testing_util::ScopedEnv;
using testing_util::StatusIs;

constexpr char kKey[] = "sk_test_retry_4eC39HqLyjWDarjtT1zdp7dc";
constexpr char kRecord[] = R"({"id":"file_1","size":3})";

Reply Answer(int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

std::string ApiError(const std::string& message) {
  return R"({"error":{"type":"api_error","message":")" + message + R"("}})";
}

// A port on which nothing listens.
int ClosedPort() {
  RawServer gone([](const std::string&) { return std::string(); });
  return gone.port();
}

class RetryTest : public ::testing::Test {
 protected:
  BackendConfiguration Config(TransportOptions options = {}) const {
    return BackendConfiguration("uploads", server_.url() + "/v1", NewCurlTransport(options));
  }

  // Answers the requests in turn with `replies`, the last one for all the rest.
  void Script(std::vector<Reply> replies) {
    auto next = std::make_shared<std::atomic<size_t>>(0);
    server_.SetHandler([replies = std::move(replies), next](const ReceivedRequest&) {
      const size_t i = next->fetch_add(1);
      return replies[std::min(i, replies.size() - 1)];
    });
  }

  LoopbackServer server_;
};

TEST_F(RetryTest, EachFailureHasItsKindAndWhatCameBackWithIt) {
  struct Case {
    const char* name;
    Reply reply;
    const TransportOptions* transport;  // null: the defaults
    StatusCode code;
    int64_t http_status;
    std::string request_id;
    std::optional<std::chrono::seconds> retry_after;
    std::string text;  // RE2, full match
    std::string log;   // the line after "Requesting", without its text; empty: none
  };
  TransportOptions small;
  small.max_response_bytes = 1024;
  TransportOptions quick;
  quick.timeout = milliseconds(300);
  const Case cases[] = {
      {"refusal with an error object",
       Answer(429, ApiError("slow down"), {{"Request-Id", "req_429"}, {"Retry-After", "7"}}),
       nullptr, StatusCode::kApiError, 429, "req_429", std::chrono::seconds(7),
       R"(\{"type":"api_error","message":"slow down"\})", "Error encountered from Tolvex: "},
      {"refusal that is no error object",
       Answer(502, "<html>bad gateway</html>", {{"Request-Id", "req_502"}}), nullptr,
       StatusCode::kUnknown, 502, "req_502", std::nullopt, "<html>bad gateway</html>",
       "Unparsable error returned from Tolvex: "},
      // An HTTP date counts from now; one in the past asks for no wait.
      {"Retry-After as a date",
       Answer(503, "x", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), nullptr,
       StatusCode::kUnknown, 503, "", std::chrono::seconds(0), "x",
       "Unparsable error returned from Tolvex: "},
      {"redirect to another host",
       Answer(302, ApiError("moved"), {{"Location", "https://elsewhere.example/v1/files/x"}}),
       nullptr, StatusCode::kUnknown, 302, "", std::nullopt,
       R"(answer 302 is a redirect to host "elsewhere.example", which is not followed)",
       "Unexpected redirect from Tolvex: "},
      {"relative redirect", Answer(307, "", {{"Location", "/v1/other"}}), nullptr,
       StatusCode::kUnknown, 307, "", std::nullopt,
       R"(answer 307 is a redirect to host "127.0.0.1", which is not followed)",
       "Unexpected redirect from Tolvex: "},
      {"accepted answer that is no JSON", Answer(200, "<html>", {{"Request-Id", "req_200"}}),
       nullptr, StatusCode::kDataLoss, 200, "req_200", std::nullopt, ".*parse error.*", ""},
      {"answer past the size limit",
       Answer(200, std::string(4096, 'x'), {{"Request-Id", "req_big"}}), &small,
       StatusCode::kResourceExhausted, 200, "req_big", std::nullopt,
       ".*answer larger than 1024 bytes, not read further", "Cannot parse Tolvex response: "},
      {"no answer in time",
       [] {
         Reply r = Answer(200, kRecord);
         r.delay = milliseconds(3000);
         return r;
       }(),
       &quick, StatusCode::kDeadlineExceeded, 0, "", std::nullopt, ".*timed out.*",
       "Request to Tolvex failed: "},
      {"body cut short",
       [] {
         Reply r = Answer(200, kRecord, {{"Request-Id", "req_short"}});
         r.fault = Reply::Fault::kShortBody;
         return r;
       }(),
       nullptr, StatusCode::kUnavailable, 200, "req_short", std::nullopt, ".*",
       "Cannot parse Tolvex response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetReply(c.reply);
    FileUpload record;
    LogCapture log;
    const Status err = Config(c.transport ? *c.transport : TransportOptions{})
                           .Call("GET", "/files/x", kKey, nullptr, &record);
    EXPECT_EQ(err.code(), c.code) << err;
    EXPECT_EQ(err.http_status(), c.http_status);
    EXPECT_EQ(err.request_id(), c.request_id);
    EXPECT_EQ(err.retry_after(), c.retry_after);
    EXPECT_TRUE(RE2::FullMatch(err.Text(), c.text)) << err.Text();
    if (const Error* e = err.api_error()) {
      EXPECT_EQ(e->HTTPStatusCode, c.http_status);
      EXPECT_EQ(e->RequestID, c.request_id);
      EXPECT_THAT(e->Text(), Not(HasSubstr(c.request_id)));
    }
    std::vector<std::string> want = {"Requesting GET \"/v1/files/x\"\n"};
    if (!c.log.empty()) want.push_back(c.log + err.Text() + "\n");
    EXPECT_EQ(log.messages(), want);
  }

  // No connection at all: nothing came back.
  const BackendConfiguration nowhere("uploads", "http://127.0.0.1:" + std::to_string(ClosedPort()),
                                     NewCurlTransport());
  LogCapture log;
  const Status err = nowhere.Call("GET", "/files/x", kKey, nullptr, nullptr);
  EXPECT_THAT(err, StatusIs(StatusCode::kUnavailable));
  EXPECT_EQ(err.http_status(), 0);
  EXPECT_EQ(err.request_id(), "");
}

TEST_F(RetryTest, WhatIsRetriedAndWhatIsNot) {
  const std::string ok = kRecord;
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int retries;
    size_t attempts;
    StatusCode code;
  };
  const Case cases[] = {
      {"503 twice, then success",
       {Answer(503, ApiError("busy")), Answer(503, ApiError("busy")), Answer(200, ok)},
       2,
       3,
       StatusCode::kOk},
      {"409, 429, 500, 502, 504 are retried",
       {Answer(409, ApiError("c")), Answer(429, ApiError("r")), Answer(500, ApiError("s")),
        Answer(502, "<html>"), Answer(504, "<html>"), Answer(200, ok)},
       5,
       6,
       StatusCode::kOk},
      {"retries run out", {Answer(500, ApiError("down"))}, 2, 3, StatusCode::kApiError},
      {"another 4xx is final",
       {Answer(404, ApiError("no such file")), Answer(200, ok)},
       2,
       1,
       StatusCode::kApiError},
      // The service's word decides, both ways.
      {"Tolvex-Should-Retry: true on a 400",
       {Answer(400, ApiError("lock"), {{"Tolvex-Should-Retry", "true"}}), Answer(200, ok)},
       2,
       2,
       StatusCode::kOk},
      {"Tolvex-Should-Retry: false on a 503",
       {Answer(503, ApiError("no"), {{"Tolvex-Should-Retry", "false"}}), Answer(200, ok)},
       2,
       1,
       StatusCode::kApiError},
      {"retries off",
       {Answer(503, ApiError("busy")), Answer(200, ok)},
       0,
       1,
       StatusCode::kApiError},
      {"a record that does not decode is final",
       {Answer(200, "{"), Answer(200, ok)},
       2,
       1,
       StatusCode::kDataLoss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.replies);
    const size_t before = server_.requests().size();
    CallOptions options;
    options.max_network_retries = c.retries;
    FileUpload record;
    LogCapture log;
    const Status err = Config().Call("GET", "/files/x", kKey, nullptr, &record, options);
    EXPECT_EQ(err.code(), c.code) << err;
    EXPECT_EQ(server_.requests().size() - before, c.attempts);
    if (err.ok()) {
      EXPECT_EQ(record.ID, "file_1");
    }
    // Each retry has its line, naming the attempt and the reason.
    const std::vector<std::string> lines = log.messages();
    size_t retries = 0;
    for (const std::string& line : lines) {
      if (line.starts_with("Retrying")) {
        ++retries;
        EXPECT_THAT(line, MatchesRegex("Retrying request to Tolvex in [0-9.]+[mµn]?s \\(attempt " +
                                       std::to_string(retries + 1) + " of " +
                                       std::to_string(c.retries + 1) + "\\): status [0-9]+: .*\n"));
      }
    }
    EXPECT_EQ(retries + 1, c.attempts);
    EXPECT_EQ(lines.size(),
              2 * c.attempts - 1 + (err.ok() || c.code == StatusCode::kDataLoss ? 0 : 1));
  }
}

TEST_F(RetryTest, ConnectionsLostBeforeAnAnswerAreRetried) {
  std::atomic<int> seen{0};
  RawServer flaky([&seen](const std::string&) -> std::string {
    if (seen.fetch_add(1) < 2) return "";  // closes without a word
    return "HTTP/1.1 200 OK\r\nContent-Length: 24\r\nConnection: close\r\n\r\n" +
           std::string(kRecord);
  });
  const BackendConfiguration config("uploads", flaky.url() + "/v1", NewCurlTransport());
  CallOptions options;
  options.max_network_retries = 2;
  FileUpload record;
  LogCapture log;
  const Status err = config.Call("GET", "/files/x", kKey, nullptr, &record, options);
  EXPECT_THAT(err, testing_util::IsOk());
  EXPECT_EQ(record.ID, "file_1");
  EXPECT_EQ(flaky.heads().size(), 3u);
  EXPECT_THAT(log.messages()[1], HasSubstr("(attempt 2 of 3): Get \""));
}

TEST_F(RetryTest, ARetriedPostIsTheSameRequestWithOneIdempotencyKey) {
  Script({Answer(503, ApiError("busy")), Answer(503, ApiError("busy")), Answer(200, kRecord)});
  CallOptions options;
  options.max_network_retries = 3;
  LogCapture quiet;
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nx\r\n--b--\r\n";
  FileUpload record;
  ASSERT_THAT(Config().CallMultipart("POST", "/files", kKey, "b", body, &record, options),
              testing_util::IsOk());
  const std::vector<ReceivedRequest> sent = server_.requests();
  ASSERT_EQ(sent.size(), 3u);
  const std::optional<std::string> key = sent[0].Header("Idempotency-Key");
  ASSERT_TRUE(key.has_value());
  EXPECT_THAT(*key,
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  for (const ReceivedRequest& r : sent) {
    EXPECT_EQ(r.Header("Idempotency-Key"), key);
    EXPECT_EQ(r.HeaderCount("Idempotency-Key"), 1u);
    EXPECT_EQ(r.Header("Content-Type"), sent[0].Header("Content-Type"));
    EXPECT_EQ(r.parts.size(), 1u);
  }
}

TEST_F(RetryTest, WhenAnIdempotencyKeyIsSent) {
  struct Case {
    const char* name;
    const char* method;
    int retries;
    std::string given;
    std::optional<std::string> sent;  // "uuid" for a made one
  };
  const Case cases[] = {
      {"POST, retries off, no key: today's request", "POST", 0, "", std::nullopt},
      {"POST, retries off, the caller's key", "POST", 0, "doc-sha256-abc", "doc-sha256-abc"},
      {"POST, retries on, the caller's key", "POST", 2, "doc-sha256-abc", "doc-sha256-abc"},
      {"POST, retries on, no key: a made one", "POST", 2, "", "uuid"},
      {"GET never carries one", "GET", 2, "doc-sha256-abc", std::nullopt},
  };
  server_.SetReply(Answer(200, kRecord));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.requests().size();
    CallOptions options;
    options.max_network_retries = c.retries;
    options.idempotency_key = c.given;
    LogCapture quiet;
    ASSERT_THAT(Config().Call(c.method, "/files", kKey, nullptr, nullptr, options),
                testing_util::IsOk());
    const std::optional<std::string> got = server_.requests()[before].Header("Idempotency-Key");
    if (c.sent == "uuid") {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), 36u);
    } else {
      EXPECT_EQ(got, c.sent);
    }
  }
}

TEST_F(RetryTest, RetryAfterIsWaitedAndTheWholeCallKeepsItsLimit) {
  // The answer's Retry-After is a floor under the wait.
  Script({Answer(429, ApiError("slow"), {{"Retry-After", "1"}}), Answer(200, kRecord)});
  CallOptions options;
  options.max_network_retries = 1;
  LogCapture quiet;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(Config().Call("GET", "/files/x", kKey, nullptr, nullptr, options),
              testing_util::IsOk());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1000));

  // However many retries are allowed, the call ends within its limit (with
  // room for a busy machine), with the last answer's error.
  server_.SetReply(Answer(503, ApiError("down")));
  options.max_network_retries = 100;
  options.timeout = milliseconds(1500);
  const size_t before = server_.requests().size();
  start = std::chrono::steady_clock::now();
  const Status err = Config().Call("GET", "/files/x", kKey, nullptr, nullptr, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_THAT(err, StatusIs(StatusCode::kApiError));
  EXPECT_LT(server_.requests().size() - before, 101u);
}

// A wait between attempts may last a minute (Retry-After): a cancelled token
// ends it at once, and nothing more is sent.
TEST_F(RetryTest, ACancellationEndsTheWaitBeforeARetry) {
  for (const char* retry_after : {"30",
                                  // Far past what milliseconds can hold: still
                                  // a minute's wait, not none.
                                  "9300000000000000"}) {
    SCOPED_TRACE(retry_after);
    Script({Answer(503, ApiError("busy"), {{"Retry-After", retry_after}}), Answer(200, kRecord)});
    CancellationToken token;
    const Transfer transfer{.cancel = &token};
    CallOptions options;
    options.max_network_retries = 2;
    options.transfer = &transfer;
    LogCapture log;
    const size_t before = server_.requests().size();
    std::thread canceller([&] {
      // Cancels once the first answer came and the wait began, later than
      // any wait that Retry-After would not have lengthened.
      while (log.text().find("Retrying request to Tolvex") == std::string::npos) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      std::this_thread::sleep_for(milliseconds(700));
      token.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const Status err = Config().Call("POST", "/files", kKey, nullptr, nullptr, options);
    canceller.join();
    EXPECT_THAT(err, StatusIs(StatusCode::kCancelled, HasSubstr("waited to retry")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(server_.requests().size() - before, 1u);
  }
}

// A server that echoes what it was sent, as some error pages do, must not
// make the library show the key; nor may a proxy's password show.
TEST_F(RetryTest, SecretsNeverLeaveTheLibrary) {
  const std::string credential = "c2tfdGVzdF9yZXRyeV80ZUMzOUhxTHlqV0Rhcmp0VDF6ZHA3ZGM6";
  struct Case {
    const char* name;
    std::function<Reply(const ReceivedRequest&)> reply;
    bool shown;  // whether the text would hold the secret, masked now
  };
  const Case cases[] = {
      {"HTML page echoing the request",
       [](const ReceivedRequest& r) {
         return Answer(401,
                       "<pre>Authorization: " + r.Header("Authorization").value_or("") + "</pre>");
       }},
      {"error object quoting the key",
       [](const ReceivedRequest&) {
         return Answer(401, ApiError(std::string("Invalid API key provided: ") + kKey));
       },
       true},
      {"redirect carrying the key",
       [](const ReceivedRequest&) {
         return Answer(302, "", {{"Location", std::string("https://x.example/?k=") + kKey}});
       },
       false},
      {"accepted answer that echoes and does not decode",
       [](const ReceivedRequest& r) {
         return Answer(200, "{\"k\":\"" + r.Header("Authorization").value_or("") + "\"");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler(c.reply);
    FileUpload record;
    LogCapture log;
    const Status err = Config().Call("GET", "/files/x", kKey, nullptr, &record);
    const std::string seen = err.Text() + log.text();
    EXPECT_FALSE(err.ok());
    EXPECT_THAT(seen, AllOf(Not(HasSubstr(kKey)), Not(HasSubstr(credential))));
    if (c.shown) {
      EXPECT_THAT(seen, HasSubstr("[redacted]"));
    }
  }

  // libcurl's messages may quote the proxy with its password.
  std::string seen;
  {
    ScopedEnv proxy(
        "HTTP_PROXY",
        ("http://user:pr0xyPassw0rd@127.0.0.1:" + std::to_string(ClosedPort())).c_str());
    ScopedEnv no_proxy("NO_PROXY", nullptr);
    ScopedEnv lower("no_proxy", nullptr);
    const BackendConfiguration via_proxy("uploads", "http://files.example.test/v1",
                                         NewCurlTransport());
    LogCapture log;
    const Status err = via_proxy.Call("GET", "/files/x", kKey, nullptr, nullptr);
    EXPECT_THAT(err, StatusIs(StatusCode::kUnavailable));
    seen = err.Text() + log.text();
  }
  EXPECT_THAT(seen, Not(HasSubstr("pr0xyPassw0rd")));
}

}  // namespace
}  // namespace tolvex
