// The admin routes of an in-process emulator: health, journal, reset and scripted faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "emulator/tests/support.h"

namespace tolvex::emulator::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr char kBoundary[] = "b0undary";

class AdminTest : public ::testing::Test {
 protected:
  AdminTest() : emulator_(Options()) {}
  static ServerOptions Options() {
    ServerOptions o;
    o.keys = {kKey};
    return o;
  }

  httplib::Result Upload(httplib::Client& client) {
    return client.Post("/v1/files",
                       MultipartBody(kBoundary, {{"purpose", {}, "dispute_evidence"},
                                                 {"file", "test_data.pdf", MakePdf()}}),
                       std::string("multipart/form-data; boundary=") + kBoundary);
  }
  // Posts fault descriptions and expects them accepted.
  void AddFaults(const std::string& json) {
    httplib::Result res = admin_.Post("/__admin/faults", json, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  nlohmann::json Journal() { return Json(admin_.Get("/__admin/requests")->body)["data"]; }

  InProcessEmulator emulator_;
  httplib::Client admin_{"127.0.0.1", emulator_.port()};
};

TEST_F(AdminTest, HealthNeedsNoKey) {
  httplib::Result res = admin_.Get("/__admin/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json(res->body)["status"], "ok");
  EXPECT_EQ(admin_.Get("/__admin/nothing")->status, 404);
  EXPECT_EQ(admin_.Post("/__admin/health", "", "text/plain")->status, 405);
}

TEST_F(AdminTest, JournalRecordsRequestsWithTheKeyMasked) {
  auto client = emulator_.Client();
  client->set_default_headers({{"Tolvex-Version", "2014-12-08"}});
  ASSERT_EQ(Upload(*client)->status, 200);
  ASSERT_EQ(client->Get("/v1/files/file_x%2Fy?expand[]=a")->status, 404);

  nlohmann::json journal = Journal();
  ASSERT_EQ(journal.size(), 2u);  // admin requests stay out of it
  const nlohmann::json& upload = journal[0];
  EXPECT_EQ(upload["method"], "POST");
  EXPECT_EQ(upload["path"], "/v1/files");
  EXPECT_EQ(upload["status"], 200);
  EXPECT_EQ(upload["headers"]["Tolvex-Version"], "2014-12-08");
  EXPECT_EQ(upload["headers"]["Authorization"], "Basic ********0001:");
  ASSERT_EQ(upload["parts"].size(), 2u);
  EXPECT_EQ(upload["parts"][0]["name"], "purpose");
  EXPECT_EQ(upload["parts"][0]["size"], std::string("dispute_evidence").size());
  EXPECT_EQ(upload["parts"][1]["name"], "file");
  EXPECT_EQ(upload["parts"][1]["filename"], "test_data.pdf");
  EXPECT_EQ(upload["parts"][1]["content_type"], "application/octet-stream");
  EXPECT_EQ(upload["parts"][1]["size"], 734);
  // The path is kept as sent, percent-encoding included.
  EXPECT_EQ(journal[1]["path"], "/v1/files/file_x%2Fy");
  EXPECT_EQ(journal[1]["query"], "expand[]=a");
  EXPECT_THAT(admin_.Get("/__admin/requests")->body, Not(HasSubstr(kKey)));
}

TEST_F(AdminTest, JournalMasksEveryHeaderThatCarriesCredentials) {
  const std::string key(kKey);
  struct Row {
    const char* name;
    std::string value;
    const char* shown;
  };
  const Row rows[] = {
      {"Proxy-Authorization", "Basic " + Base64(key + ":"), "Basic ********0001:"},
      // Names are matched whatever their case; a password is masked whole.
      {"proxy-authorization", "Basic " + Base64(key + ":hunter2"), "Basic ********0001:********"},
      {"AUTHORIZATION", "Basic " + Base64(key + ":"), "Basic ********0001:"},
      // Another scheme cannot be taken apart, so nothing of it is shown.
      {"Proxy-Authorization", "Bearer " + key, "[redacted]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + (": " + row.value.substr(0, 6)));
    ASSERT_EQ(admin_.Post("/__admin/reset", "", "text/plain")->status, 200);
    httplib::Client client("127.0.0.1", emulator_.port());
    ASSERT_TRUE(client.Get("/v1/files", {{row.name, row.value}}));
    nlohmann::json journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["headers"][row.name], row.shown);
    const std::string dump = admin_.Get("/__admin/requests")->body;
    EXPECT_THAT(dump, Not(HasSubstr(key)));
    EXPECT_THAT(dump, Not(HasSubstr(Base64(key + ":"))));
    EXPECT_THAT(dump, Not(HasSubstr("hunter2")));
  }
}

TEST_F(AdminTest, ResetClearsStoreJournalAndFaults) {
  auto client = emulator_.Client();
  std::string id = Json(Upload(*client)->body)["id"];
  AddFaults(R"({"path":"/v1/files","action":"status","status":500})");
  ASSERT_EQ(admin_.Post("/__admin/reset", "", "text/plain")->status, 200);

  EXPECT_EQ(client->Get("/v1/files/" + id)->status, 404);
  EXPECT_EQ(Json(client->Get("/v1/files")->body)["data"].size(), 0u);  // the fault is gone
  EXPECT_EQ(Journal().size(), 2u);  // only the two requests since the reset
  EXPECT_EQ(Json(admin_.Get("/__admin/faults")->body)["data"].size(), 0u);
}

TEST_F(AdminTest, ResetDropsAnUploadUnderWayAndKeepsNothingOfIt) {
  const std::string body = MultipartBody(
      kBoundary, {{"purpose", {}, "dispute_evidence"}, {"file", "test_data.pdf", MakePdf()}});
  const std::string head = fmt::format(
      "POST /v1/files HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {}\r\n"
      "Idempotency-Key: reset-key\r\nContent-Type: multipart/form-data; boundary={}\r\n"
      "Content-Length: {}\r\n",
      Base64(std::string(kKey) + ":"), kBoundary, body.size());
  struct Row {
    const char* name;
    bool delayed;  // else the reset comes while the body arrives
  };
  const Row rows[] = {{"reset during a delay fault", true}, {"reset between body halves", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection raw(emulator_.port());
    if (row.delayed) {
      // Long enough for the reset to come within it.
      AddFaults(R"({"method":"POST","path":"/v1/files","action":"delay","ms":3000})");
      ASSERT_TRUE(raw.Send(head + "\r\n" + body));
      // The fault is taken when the request's head is read: the request is then in its delay.
      ASSERT_TRUE(WaitFor([&] { return Json(admin_.Get("/__admin/faults")->body)["data"].empty(); },
                          std::chrono::seconds(5)));
    } else {
      ASSERT_TRUE(raw.Send(head + "Expect: 100-continue\r\n\r\n"));
      // The go-ahead comes once the request holds its idempotency key.
      ASSERT_THAT(raw.TakeAnswer(std::chrono::seconds(5)), ::testing::StartsWith("HTTP/1.1 100"));
      ASSERT_TRUE(raw.Send(body.substr(0, body.size() / 2)));
    }
    ASSERT_EQ(admin_.Post("/__admin/reset", "", "text/plain")->status, 200);
    if (!row.delayed) raw.Send(body.substr(body.size() / 2));

    // The request ends without an answer, and the fresh state holds nothing of it.
    EXPECT_TRUE(raw.PeerClosed(std::chrono::seconds(5)));
    EXPECT_THAT(raw.ReadUntil([](const std::string&) { return true; }),
                Not(HasSubstr("HTTP/1.1 200")));
    EXPECT_EQ(Json(admin_.Get("/__admin/health")->body)["files"], 0);
    EXPECT_EQ(Journal().size(), 0u);
    auto client = emulator_.Client();
    EXPECT_EQ(Json(client->Get("/v1/files")->body)["data"].size(), 0u);
    httplib::Result retry = client->Post("/v1/files", {{"Idempotency-Key", "reset-key"}}, body,
                                         std::string("multipart/form-data; boundary=") + kBoundary);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->status, 200) << retry->body;
    EXPECT_FALSE(retry->has_header("Idempotent-Replayed"));
    ASSERT_EQ(admin_.Post("/__admin/reset", "", "text/plain")->status, 200);
  }
}

// A reset that rewrites a data directory holds its thread for a while; new
// connections are still accepted meanwhile, and answered by another loop.
TEST(AdminLoopsTest, NewConnectionsAreServedWhileAResetHoldsItsThread) {
  TempDir seed, data;
  for (int i = 0; i < 400; ++i) {
    std::ofstream(seed.path() / fmt::format("f{}.pdf", i), std::ios::binary)
        << MakePdf() << std::string(64 * 1024, 'x');
  }
  ServerOptions o;
  o.keys = {kKey};
  o.threads = 2;
  o.data_dir = data.path() / "store";
  o.seed_dir = seed.path();
  InProcessEmulator emulator(o);
  // The first connection, on the first serving loop, resets; each reset
  // writes and syncs every seed file again.
  httplib::Client resetter("127.0.0.1", emulator.port());
  resetter.set_keep_alive(true);
  // Writing and syncing 26 MiB takes seconds under a sanitizer on a slow disk.
  resetter.set_read_timeout(std::chrono::minutes(2));
  ASSERT_EQ(resetter.Get("/__admin/health")->status, 200);
  Clock::duration reset_took{};
  std::thread reset([&] {
    const Clock::time_point start = Clock::now();
    const httplib::Result r = resetter.Post("/__admin/reset", "", "text/plain");
    reset_took = Clock::now() - start;
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The next connection goes to the other loop.
  const Clock::time_point start = Clock::now();
  httplib::Client other("127.0.0.1", emulator.port());
  const httplib::Result health = other.Get("/__admin/health");
  const Clock::duration health_took = Clock::now() - start;
  EXPECT_TRUE(health && health->status == 200);
  reset.join();
  ASSERT_GT(reset_took, std::chrono::milliseconds(100)) << "the reset was too quick to show";
  EXPECT_LT(health_took, reset_took / 2);
}

TEST_F(AdminTest, StatusFaultAnswersAsScriptedOnceThenNormally) {
  AddFaults(R"({"method":"GET","path":"/v1/files/*","action":"status","status":502,
                "body":"<html>bad gateway</html>","content_type":"text/html",
                "headers":{"Retry-After":"1"}})");
  auto client = emulator_.Client();
  httplib::Result faulted = client->Get("/v1/files/file_abc");
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 502);
  EXPECT_EQ(faulted->body, "<html>bad gateway</html>");
  EXPECT_EQ(faulted->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(faulted->get_header_value("Retry-After"), "1");
  EXPECT_EQ(client->Get("/v1/files/file_abc")->status, 404);  // one-shot
}

// Answers that carry no body by definition get none, whatever the fault's
// default body; the connection carries the next request.
TEST_F(AdminTest, StatusFaultsWithoutABodyAnswerToo) {
  for (const int status : {204, 304}) {
    SCOPED_TRACE(status);
    AddFaults(fmt::format(R"({{"method":"GET","path":"/v1/files","action":"status","status":{}}})",
                          status));
    auto client = emulator_.Client();
    httplib::Result res = client->Get("/v1/files");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(client->Get("/v1/files")->status, 200);
  }
}

// Any request, not only an upload, is handled and then left without an
// answer.
TEST_F(AdminTest, StoreThenDropDropsAnyRequestAfterHandlingIt) {
  AddFaults(R"({"method":"GET","path":"/v1/files","action":"store_then_drop"})");
  auto client = emulator_.Client();
  EXPECT_FALSE(client->Get("/v1/files"));
  EXPECT_EQ(client->Get("/v1/files")->status, 200);
  EXPECT_EQ(Journal()[0]["fault"], "store_then_drop");
}

TEST_F(AdminTest, FaultCountAndUploadBodies) {
  // An empty scripted body stays empty, and a faulted upload's body is consumed so the
  // connection carries the next upload.
  AddFaults(R"({"method":"POST","path":"/v1/files","action":"status","status":503,"body":"",
                "count":2})");
  auto client = emulator_.Client();
  for (int i = 0; i < 2; ++i) {
    httplib::Result res = Upload(*client);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, "");
  }
  EXPECT_EQ(Upload(*client)->status, 200);
  EXPECT_EQ(Journal()[0]["fault"], "status");
}

TEST_F(AdminTest, DelayFaultHoldsTheAnswerBack) {
  AddFaults(R"({"path":"/v1/files","action":"delay","ms":300})");
  auto client = emulator_.Client();
  auto start = Clock::now();
  httplib::Result res = client->Get("/v1/files");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);  // then the normal answer
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(AdminTest, CloseFaultDropsTheConnectionWithoutAnAnswer) {
  AddFaults(R"({"path":"/v1/files","action":"close"})");
  RawConnection raw(emulator_.port());
  raw.Send("GET /v1/files HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(raw.PeerClosed(std::chrono::seconds(10)));
  EXPECT_EQ(raw.ReadUntil([](const std::string&) { return true; }), "");

  // Uploads too, and the server carries on.
  AddFaults(R"({"method":"POST","path":"/v1/files","action":"close"})");
  auto client = emulator_.Client();
  httplib::Result res = Upload(*client);
  EXPECT_FALSE(res);
  EXPECT_EQ(Upload(*client)->status, 200);
}

TEST(StallFaultTest, SendsHeadersThenNothingUntilTheClientLeaves) {
  // One worker: a stall that outlived its client would keep every later request waiting.
  ServerOptions options;
  options.threads = 1;
  InProcessEmulator emulator(options);
  httplib::Client admin("127.0.0.1", emulator.port());
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    std::string fault = fmt::format(
        R"({{"path":"/v1/files","action":"stall","body":"{{\"partial\":","chunked":{}}})", chunked);
    ASSERT_EQ(admin.Post("/__admin/faults", fault, "application/json")->status, 200);
    auto raw = std::make_unique<RawConnection>(emulator.port());
    raw->Send("GET /v1/files HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = raw->ReadUntil(
        [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 200"));
    if (chunked) {
      EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked"));
      // The first chunk arrives, the last one never does.
      EXPECT_THAT(raw->ReadUntil(
                      [](const std::string& s) { return s.find("partial") != std::string::npos; }),
                  HasSubstr(R"({"partial":)"));
    } else {
      EXPECT_THAT(head, HasSubstr("Content-Length: 11"));
    }
    EXPECT_FALSE(raw->PeerClosed(std::chrono::milliseconds(300)));
    raw.reset();
    // The stall (ten minutes by default) ends when the client hangs up, freeing the worker.
    admin.set_read_timeout(20, 0);
    httplib::Result health = admin.Get("/__admin/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
}

TEST_F(AdminTest, StalledClientTimesOutAndTheServerStaysHealthy) {
  AddFaults(R"({"path":"/v1/files","action":"stall"})");
  auto client = emulator_.Client();
  client->set_read_timeout(1, 0);
  httplib::Result stalled = client->Get("/v1/files");
  EXPECT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), httplib::Error::Read);
  client->set_read_timeout(10, 0);
  EXPECT_EQ(client->Get("/v1/files")->status, 200);
}

TEST_F(AdminTest, InvalidFaultDescriptionsAreRefusedAsErrorObjects) {
  httplib::Result res = admin_.Post("/__admin/faults", R"({"path":"/v1/files","action":"explode"})",
                                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json(res->body)["error"]["param"], "action");
  EXPECT_EQ(Json(admin_.Get("/__admin/faults")->body)["data"].size(), 0u);
}

TEST_F(AdminTest, AdminRoutesAreNeverFaulted) {
  AddFaults(R"({"path":"*","action":"close","count":5})");
  EXPECT_EQ(admin_.Get("/__admin/health")->status, 200);
  EXPECT_EQ(Json(admin_.Get("/__admin/faults")->body)["data"][0]["count"], 5);
}

}  // namespace
}  // namespace tolvex::emulator::testing
