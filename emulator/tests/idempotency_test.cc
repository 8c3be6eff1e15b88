// Idempotency keys on uploads, and the faults that make retries matter, over real sockets.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "emulator/tests/support.h"

namespace tolvex::emulator::testing {
namespace {

using ::testing::HasSubstr;

std::string Body(const std::string& boundary, const std::string& content,
                 const std::string& filename = "a.pdf") {
  return MultipartBody(boundary,
                       {{"purpose", {}, "dispute_evidence"}, {"file", filename, content}});
}

httplib::Result Upload(httplib::Client& client, const std::string& key, const std::string& boundary,
                       const std::string& content, const std::string& filename = "a.pdf") {
  httplib::Headers headers;
  if (!key.empty()) headers.emplace("Idempotency-Key", key);
  return client.Post("/v1/files", headers, Body(boundary, content, filename),
                     "multipart/form-data; boundary=" + boundary);
}

int Files(int port) {
  httplib::Client admin("127.0.0.1", port);
  return Json(admin.Get("/__admin/health")->body)["files"];
}

class IdempotencyTest : public ::testing::Test {
 protected:
  IdempotencyTest() : emulator_(Options()) {}
  static ServerOptions Options() {
    ServerOptions o;
    o.keys = {kKey, "sk_test_second_key_0002"};
    return o;
  }
  InProcessEmulator emulator_;
};

TEST_F(IdempotencyTest, SameRequestIsReplayedOtherParametersAreRefused) {
  auto client = emulator_.Client();
  const std::string pdf = MakePdf();
  httplib::Result first = Upload(*client, "key-1", "boundaryA", pdf);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_FALSE(first->has_header("Idempotent-Replayed"));
  // A rebuilt body with another boundary is still the same request.
  httplib::Result again = Upload(*client, "key-1", "boundaryB", pdf);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(again->get_header_value("Idempotent-Replayed"), "true");
  EXPECT_EQ(again->get_header_value("Request-Id"), first->get_header_value("Request-Id"));
  EXPECT_EQ(Files(emulator_.port()), 1);

  struct Row {
    const char* name;
    std::string content;
    std::string filename;
  };
  const Row rows[] = {
      {"other content", MakePdf(900), "a.pdf"},
      {"other file name", pdf, "b.pdf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    httplib::Result res = Upload(*client, "key-1", "boundaryC", row.content, row.filename);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(Json(res->body)["error"]["type"], "idempotency_error");
  }
  // Another secret key never shares the idempotency key.
  auto other = emulator_.Client("sk_test_second_key_0002");
  httplib::Result separate = Upload(*other, "key-1", "boundaryA", pdf);
  ASSERT_TRUE(separate);
  EXPECT_EQ(separate->status, 200);
  EXPECT_FALSE(separate->has_header("Idempotent-Replayed"));
  EXPECT_EQ(Files(emulator_.port()), 2);

  // The journal shows each request's key, so a test can count POSTs per key.
  httplib::Client admin("127.0.0.1", emulator_.port());
  EXPECT_THAT(admin.Get("/__admin/requests")->body, HasSubstr(R"("Idempotency-Key":"key-1")"));
}

// Past its first MiB a file is hashed beside the connection: a replay still
// needs every byte the same, up to the last.
TEST_F(IdempotencyTest, ALargeFileIsFingerprintedWhole) {
  auto client = emulator_.Client();
  const std::string big = MakePdf(5 << 20);
  httplib::Result first = Upload(*client, "key-big", "boundaryA", big);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  httplib::Result again = Upload(*client, "key-big", "boundaryB", big);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->get_header_value("Idempotent-Replayed"), "true");
  for (const size_t at : {size_t{100}, big.size() / 2, big.size() - 1}) {
    SCOPED_TRACE(at);
    std::string changed = big;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    httplib::Result res = Upload(*client, "key-big", "boundaryC", changed);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(Json(res->body)["error"]["type"], "idempotency_error");
  }
  EXPECT_EQ(Files(emulator_.port()), 1);
}

TEST_F(IdempotencyTest, ARequestWhileTheFirstIsUnderWayIsTold409) {
  const std::string body = Body("slowboundary", MakePdf());
  const std::string auth = Base64(std::string(kKey) + ":");
  RawConnection first(emulator_.port());
  first.Send(fmt::format(
      "POST /v1/files HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {}\r\nIdempotency-Key: key-2\r\n"
      "Content-Type: multipart/form-data; boundary=slowboundary\r\nContent-Length: {}\r\n"
      "Expect: 100-continue\r\n\r\n",
      auth, body.size()));
  // The server holds the key before it reads a body, so its interim answer shows that the
  // first request owns the key: a second one cannot overtake it.
  const auto continued = [](const std::string& s) {
    return s.find("HTTP/1.1 100 Continue\r\n\r\n") != std::string::npos;
  };
  ASSERT_TRUE(continued(first.ReadUntil(continued)));
  first.Send(body.substr(0, body.size() / 2));
  ASSERT_TRUE(WaitFor([&] {
    auto client = emulator_.Client();
    httplib::Result res = Upload(*client, "key-2", "slowboundary", MakePdf());
    if (!res || res->status != 409) return false;
    EXPECT_EQ(Json(res->body)["error"]["type"], "idempotency_error");
    EXPECT_EQ(res->get_header_value("Tolvex-Should-Retry"), "true");
    return true;
  }));
  first.Send(body.substr(body.size() / 2));
  EXPECT_THAT(
      first.ReadUntil([](const std::string& s) { return s.find("HTTP/1.1 200") != s.npos; }),
      HasSubstr("HTTP/1.1 200"));
  auto client = emulator_.Client();
  EXPECT_EQ(
      Upload(*client, "key-2", "slowboundary", MakePdf())->get_header_value("Idempotent-Replayed"),
      "true");
  EXPECT_EQ(Files(emulator_.port()), 1);
}

TEST_F(IdempotencyTest, StoreThenDropAndRetryableStatusFaults) {
  httplib::Client admin("127.0.0.1", emulator_.port());
  ASSERT_EQ(admin
                .Post("/__admin/faults",
                      R"([{"method":"POST","path":"/v1/files","action":"store_then_drop"},
                           {"method":"POST","path":"/v1/files","action":"status","status":503,
                            "should_retry":true,"retry_after":2}])",
                      "application/json")
                ->status,
            200);
  auto client = emulator_.Client();
  const std::string pdf = MakePdf();
  // Stored, then the connection drops before the answer.
  httplib::Result dropped = Upload(*client, "key-3", "b1", pdf);
  EXPECT_FALSE(dropped);
  EXPECT_EQ(Files(emulator_.port()), 1);
  // The retry meets the scripted 503.
  httplib::Result busy = Upload(*client, "key-3", "b2", pdf);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->get_header_value("Tolvex-Should-Retry"), "true");
  EXPECT_EQ(busy->get_header_value("Retry-After"), "2");
  // The next retry gets the first answer back, and still only one upload exists.
  httplib::Result replayed = Upload(*client, "key-3", "b3", pdf);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->status, 200);
  EXPECT_EQ(replayed->get_header_value("Idempotent-Replayed"), "true");
  EXPECT_EQ(Files(emulator_.port()), 1);
  // Without a key, the same drop makes a naive retry store a second copy.
  ASSERT_EQ(admin
                .Post("/__admin/faults",
                      R"({"method":"POST","path":"/v1/files","action":"store_then_drop"})",
                      "application/json")
                ->status,
            200);
  EXPECT_FALSE(Upload(*client, "", "b4", pdf));
  EXPECT_EQ(Upload(*client, "", "b5", pdf)->status, 200);
  EXPECT_EQ(Files(emulator_.port()), 3);
}

TEST(IdempotencyRestartTest, KeysSurviveARestartWithADataDir) {
  TempDir dir;
  const std::string pdf = MakePdf();
  std::string first_body;
  {
    EmulatorProcess emulator({"--key", kKey, "--data-dir", dir.path().string(), "--quiet"});
    ASSERT_TRUE(emulator.started());
    httplib::Client client("127.0.0.1", emulator.port());
    client.set_basic_auth(kKey, "");
    httplib::Result res = Upload(client, "key-4", "b1", pdf);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    first_body = res->body;
    EXPECT_EQ(emulator.StopWith(SIGTERM), 0);
  }
  // Damaged records beside the good one: each is skipped. A member of the
  // wrong type must not throw and end the start-up.
  const char* damaged[] = {
      R"({"fingerprint":1,"status":200})",
      R"({"fingerprint":"f","status":"200"})",
      R"({"fingerprint":"f","status":200,"body":5})",
      R"({"fingerprint":"f","status":200,"created":"yesterday"})",
      R"([1,2])",
  };
  for (size_t i = 0; i < std::size(damaged); ++i) {
    std::ofstream(dir.path() / "idempotency" / (std::string(63, 'a') + char('0' + i) + ".json"))
        << damaged[i];
  }
  const std::filesystem::path leftover =
      dir.path() / "idempotency" / (std::string(64, 'b') + ".json.tmp");
  std::ofstream(leftover) << R"({"fingerprint":"f")";
  EmulatorProcess emulator({"--key", kKey, "--data-dir", dir.path().string(), "--quiet"});
  ASSERT_TRUE(emulator.started());
  httplib::Client client("127.0.0.1", emulator.port());
  client.set_basic_auth(kKey, "");
  httplib::Result res = Upload(client, "key-4", "b2", pdf);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, first_body);
  EXPECT_EQ(res->get_header_value("Idempotent-Replayed"), "true");
  EXPECT_EQ(Files(emulator.port()), 1);
  // A record's write that a crash cut short, before its rename, is cleared at start-up.
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

}  // namespace
}  // namespace tolvex::emulator::testing
