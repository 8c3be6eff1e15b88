// The client against servers that misbehave, over real loopback sockets: the
// emulator's scripted faults where it can express them, and small raw
// servers where it cannot (a reset, a short body, a proxy, bytes that are not
// UTF-8, a 50 MiB answer). Every case must end with the documented error
// value and exactly the documented log lines, within its time limit.
//
// With TOLVEX_FAULTS_TRANSCRIPT set to a file name, every case's error text
// and log lines, and the emulator's request journal, are appended to that
// file, so that another test can search all of them for the key.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>
#include <strings.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/server.h"
#include "testing_util/emulator_admin.h"
#include "testing_util/log_capture.h"
#include "testing_util/loopback_server.h"
#include "testing_util/raw_server.h"
#include "testing_util/scoped_env.h"
#include "testing_util/temp_dir.h"
#include "tolvex/fileupload.h"
#include "tolvex/fileupload/client.h"
#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace tolvex {
namespace {

using std::chrono::milliseconds;
using testing_util::LogCapture;
using testing_util::LoopbackServer;
using testing_util::RawServer;
using testing_util::Reply;
using testing_util::ScopedEnv;

constexpr char kDefaultKey[] = "sk_test_faults_4eC39HqLyjWDarjtT1zdp7dc";
constexpr char kPath[] = "/files/file_x";

std::string TestKey() {
  const char* key = std::getenv("TOLVEX_KEY");
  return key != nullptr && *key != '\0' ? key : kDefaultKey;
}

// Sets an environment variable (or unsets it, for no value) for the life of
int ListeningSocket(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) {
    std::abort();
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A port on which nothing listens: bound once, then released.
int ClosedPort() {
  int port = 0;
  close(ListeningSocket(&port));
  return port;
}

// Answers one connection with a status line, headers and part of the body,
// waits until the client has read them, then resets the connection.
class ResetServer {
 public:
  ResetServer() {
    fd_ = ListeningSocket(&port_);
    thread_ = std::thread([this] {
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n"
          "{\"id\":\"file_x\",\"url\":\"";
      [[maybe_unused]] const ssize_t sent = write(conn, answer.data(), answer.size());
      // A reset that overtakes unread data discards it; let the client read
      // the head first so that the reset lands in the middle of the body.
      std::this_thread::sleep_for(milliseconds(200));
      const linger abort_on_close{1, 0};
      setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      close(conn);
    });
  }
  ~ResetServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A throwaway certificate authority and a server certificate for 127.0.0.1
// that it signed, plus a second, unrelated authority.
struct Certificates {
  std::filesystem::path dir;
  std::string ca, other_ca, cert, key;

  Certificates() {
    char tmpl[] = "/tmp/tolvex-faults-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    ca = (dir / "ca.pem").string();
    other_ca = (dir / "other_ca.pem").string();
    cert = (dir / "server.pem").string();
    key = (dir / "server.key").string();
    const std::string d = dir.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "cd '" + d + "' && " + "openssl req -x509" + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Faults CA' && " + "openssl req -x509" + ec +
        " -keyout other_ca.key -out other_ca.pem -days 2 -subj '/CN=Other CA' && " + "openssl req" +
        ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && " +
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && " +
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) {
      ADD_FAILURE() << "openssl could not make the test certificates";
    }
  }
  ~Certificates() { std::filesystem::remove_all(dir); }
};

std::unique_ptr<emulator::EmulatorServer> StartEmulator(const std::string& cert = "",
                                                        const std::string& key = "") {
  emulator::ServerOptions options;
  options.port = 0;
  options.keys = {TestKey()};
  options.threads = 8;
  options.log_requests = false;
  options.tls_cert = cert;
  options.tls_key = key;
  auto created = emulator::EmulatorServer::Create(options);
  if (!created.ok()) return nullptr;
  std::unique_ptr<emulator::EmulatorServer> server = std::move(created.value());
  if (!server->Start().ok()) return nullptr;
  return server;
}

enum class Outcome {
  kOk,             // no error, one log line
  kDecodeError,    // an accepted answer that does not decode: no second line
  kRequestFailed,  // "Request to Tolvex failed: "
  kCannotParse,    // "Cannot parse Tolvex response: "
  kUnparsable,     // "Unparsable error returned from Tolvex: "
  kAPIError,       // "Error encountered from Tolvex: "
};

std::string LogPrefix(Outcome outcome) {
  switch (outcome) {
    case Outcome::kRequestFailed:
      return "Request to Tolvex failed: ";
    case Outcome::kCannotParse:
      return "Cannot parse Tolvex response: ";
    case Outcome::kUnparsable:
      return "Unparsable error returned from Tolvex: ";
    case Outcome::kAPIError:
      return "Error encountered from Tolvex: ";
    default:
      return "";
  }
}

// Where one case sends its request, and what must stay alive until it ends.
struct Target {
  std::string base_url;  // scheme, host and port
  std::string ca_bundle;
  std::vector<std::shared_ptr<void>> keep;
};

class FaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = StartEmulator().release();
    ASSERT_NE(emulator_, nullptr);
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  // Scripts one fault on the emulator for the next request to the path.
  static void ScriptFault(const std::string& json) {
    testing_util::ScriptFault(emulator_->port(), json);
  }

  static Target Emulator() { return {emulator_->base_url(), "", {}}; }

  static std::string Journal() {
    httplib::Client admin("127.0.0.1", emulator_->port());
    httplib::Result res = admin.Get("/__admin/requests");
    return res ? res->body : "";
  }

  static emulator::EmulatorServer* emulator_;
};

emulator::EmulatorServer* FaultsTest::emulator_ = nullptr;

FileUpload Sentinel() {
  FileUpload f;
  f.ID = "file_untouched";
  f.Size = 1;
  return f;
}

// Appends one case's outcome to the transcript file, when one is asked for.
void Transcribe(const std::string& text) {
  const char* path = std::getenv("TOLVEX_FAULTS_TRANSCRIPT");
  if (path == nullptr || *path == '\0') return;
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

struct FaultCase {
  const char* name;
  std::function<Target()> arrange;
  Outcome outcome;
  StatusCode code;
  // The whole error text (RE2, full match); ignored for kOk.
  std::string error;
  milliseconds timeout{10000};
  std::function<void(const FileUpload&)> check_record;
};

// A backend on `target` with the case's time limit.
BackendConfiguration BackendFor(const Target& target, const FaultCase& c) {
  TransportOptions options;
  options.timeout = c.timeout;
  options.ca_bundle = target.ca_bundle;
  return BackendConfiguration("uploads", target.base_url + "/v1", NewCurlTransport(options));
}

// The start of every transport error text: `Get "URL": `.
const std::string kGet = R"(Get "[^"]+/v1/files/file_x": )";

TEST_F(FaultsTest, EachFaultGivesItsErrorAndLogLine) {
  Certificates certs;
  const std::string big_url(50u << 20, 'u');

  const std::vector<FaultCase> cases = {
      {"connection refused",
       [] { return Target{"http://127.0.0.1:" + std::to_string(ClosedPort())}; },
       Outcome::kRequestFailed, StatusCode::kUnavailable,
       kGet + "Failed to connect to 127.0.0.1 port \\d+ after \\d+ ms: .*"},
      {"closed before the status line",
       [] {
         ScriptFault(R"({"path":"/v1/files/file_x","action":"close"})");
         return Emulator();
       },
       Outcome::kRequestFailed, StatusCode::kUnavailable, kGet + "Empty reply from server"},
      {"reset in the middle of the body",
       [] {
         auto server = std::make_shared<ResetServer>();
         return Target{server->url(), "", {server}};
       },
       Outcome::kCannotParse, StatusCode::kUnavailable,
       kGet + "Recv failure: Connection reset by peer"},
      {"Content-Length larger than the bytes sent",
       [] {
         auto server = std::make_shared<RawServer>([](const std::string&) {
           return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                  "Connection: close\r\n\r\n{\"id\":\"file_x\"";
         });
         return Target{server->url(), "", {server}};
       },
       Outcome::kCannotParse, StatusCode::kUnavailable,
       kGet + "transfer closed with 86 bytes remaining to read"},
      // The status and headers arrive, then nothing: the time limit ends the
      // body, long before the server would.
      {"stall after the headers past the time limit",
       [] {
         ScriptFault(R"({"path":"/v1/files/file_x","action":"stall","ms":10000})");
         return Emulator();
       },
       Outcome::kCannotParse, StatusCode::kDeadlineExceeded,
       kGet + "Operation timed out after \\d+ milliseconds with 0 out of \\d+ bytes received",
       milliseconds(300)},
      // Nothing arrives at all before the limit.
      {"delay past the time limit",
       [] {
         ScriptFault(R"({"path":"/v1/files/file_x","action":"delay","ms":10000})");
         return Emulator();
       },
       Outcome::kRequestFailed, StatusCode::kDeadlineExceeded,
       kGet + "Operation timed out after \\d+ milliseconds with 0 bytes received",
       milliseconds(300)},
      {"502 with an HTML page",
       [] {
         ScriptFault(R"({"path":"/v1/files/file_x","action":"status","status":502,)"
                     R"("content_type":"text/html",)"
                     R"("body":"<html><body><h1>502 Bad Gateway</h1></body></html>\n"})");
         return Emulator();
       },
       Outcome::kUnparsable, StatusCode::kUnknown,
       RE2::QuoteMeta("<html><body><h1>502 Bad Gateway</h1></body></html>\n")},
      {"500 with an empty body",
       [] {
         ScriptFault(R"({"path":"/v1/files/file_x","action":"status","status":500,"body":""})");
         return Emulator();
       },
       Outcome::kUnparsable, StatusCode::kUnknown, ""},
      {"400 whose error is a string",
       [] {
         ScriptFault(R"({"path":"/v1/files/file_x","action":"status","status":400,)"
                     R"("body":"{\"error\":\"Something went wrong\"}"})");
         return Emulator();
       },
       Outcome::kUnparsable, StatusCode::kUnknown,
       RE2::QuoteMeta(R"({"error":"Something went wrong"})")},
      // The emulator's own refusal: the well-formed road, for contrast.
      {"404 with an error object", [] { return Emulator(); }, Outcome::kAPIError,
       StatusCode::kApiError,
       RE2::QuoteMeta(
           R"({"type":"invalid_request_error","message":"No such file upload: 'file_x'",)"
           R"("code":"resource_missing","param":"id"})")},
      {"200 with a 50 MiB JSON body",
       [&big_url] {
         auto server = std::make_shared<LoopbackServer>();
         Reply reply;
         reply.body = R"({"id":"file_big","url":")" + big_url + R"("})";
         server->SetReply(reply);
         return Target{server->url(), "", {server}};
       },
       Outcome::kOk, StatusCode::kOk, "", milliseconds(60000),
       [&big_url](const FileUpload& f) {
         EXPECT_EQ(f.ID, "file_big");
         EXPECT_TRUE(f.URL == big_url) << "a URL of " << f.URL.size() << " bytes";
       }},
      {"200 with bytes that are not UTF-8 in a JSON string",
       [] {
         auto server = std::make_shared<LoopbackServer>();
         Reply reply;
         reply.body = "{\"id\":\"file_\xff\xfe\",\"size\":1}";
         server->SetReply(reply);
         return Target{server->url(), "", {server}};
       },
       // Each such byte reads as U+FFFD, as a lenient JSON reader takes it.
       Outcome::kOk, StatusCode::kOk, "", milliseconds(10000),
       [](const FileUpload& f) {
         EXPECT_EQ(f.ID, "file_\xEF\xBF\xBD\xEF\xBF\xBD");
         EXPECT_EQ(f.Size, 1);
       }},
      {"TLS certificate from an authority not trusted",
       [&certs] {
         std::shared_ptr<emulator::EmulatorServer> tls = StartEmulator(certs.cert, certs.key);
         if (tls == nullptr) ADD_FAILURE() << "cannot start the TLS emulator";
         return Target{tls ? tls->base_url() : "https://127.0.0.1:1", certs.other_ca, {tls}};
       },
       Outcome::kRequestFailed, StatusCode::kFailedPrecondition,
       kGet + "SSL certificate problem: unable to get local issuer certificate"},
      // The same server with its own authority trusted answers normally,
      // so the case above fails on trust alone.
      {"TLS certificate from the trusted authority",
       [&certs] {
         std::shared_ptr<emulator::EmulatorServer> tls = StartEmulator(certs.cert, certs.key);
         return Target{tls ? tls->base_url() : "https://127.0.0.1:1", certs.ca, {tls}};
       },
       Outcome::kAPIError, StatusCode::kApiError, ".*\"resource_missing\".*"},
      // In libcurl's words, as when it reads the bundle itself.
      {"CA bundle that cannot be read",
       [&certs] {
         std::shared_ptr<emulator::EmulatorServer> tls = StartEmulator(certs.cert, certs.key);
         return Target{tls ? tls->base_url() : "https://127.0.0.1:1",
                       (certs.dir / "missing.pem").string(),
                       {tls}};
       },
       Outcome::kRequestFailed, StatusCode::kFailedPrecondition,
       kGet + "error setting certificate file: /tmp/tolvex-faults-tls-\\w+/missing\\.pem"},
      {"proxy that refuses CONNECT",
       [] {
         auto proxy = std::make_shared<RawServer>([](const std::string& head) -> std::string {
           if (head.rfind("CONNECT ", 0) != 0) return "HTTP/1.1 400 Bad Request\r\n\r\n";
           return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
         });
         // The transport reads the proxy variables when it is made, which
         // happens while these are in place.
         auto proxy_env = std::make_shared<ScopedEnv>("HTTP_PROXY", proxy->url().c_str());
         auto lower_env = std::make_shared<ScopedEnv>("http_proxy", nullptr);
         auto no_proxy = std::make_shared<ScopedEnv>("NO_PROXY", "");
         auto lower_no_proxy = std::make_shared<ScopedEnv>("no_proxy", nullptr);
         return Target{"https://files.example.test",
                       "",
                       {proxy, proxy_env, lower_env, no_proxy, lower_no_proxy}};
       },
       Outcome::kRequestFailed, StatusCode::kUnavailable,
       kGet + "CONNECT tunnel failed, response 403"},
  };

  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileUpload record = Sentinel();
    Status err;
    std::vector<std::string> lines, messages;
    {
      Target target = c.arrange();
      if (::testing::Test::HasFatalFailure()) return;
      const BackendConfiguration backend = BackendFor(target, c);
      LogCapture log;
      err = backend.Call("GET", kPath, TestKey(), nullptr, &record);
      lines = log.lines();
      messages = log.messages();
    }
    EXPECT_EQ(err.code(), c.code) << err;
    // What came back with an answer: its status, and the emulator's request id.
    const bool answered = c.outcome == Outcome::kCannotParse || c.outcome == Outcome::kUnparsable ||
                          c.outcome == Outcome::kAPIError || c.outcome == Outcome::kDecodeError;
    EXPECT_EQ(err.http_status() > 0, answered && !err.ok());
    if (c.outcome == Outcome::kAPIError) {
      EXPECT_THAT(err.request_id(), ::testing::StartsWith("req_"));
    }
    std::string transcript = std::string("case ") + c.name + "\nerror: " + err.Text() + "\n";
    for (const std::string& line : lines) transcript += "log: " + line;
    Transcribe(transcript);

    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Requesting GET \"/v1/files/file_x\"\n");
    if (c.outcome == Outcome::kOk || c.outcome == Outcome::kDecodeError) {
      EXPECT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    } else {
      // The line shows the error's text with its line feeds escaped (an
      // HTML page ends in one): one event, one line.
      std::string logged = err.Text();
      for (size_t at = 0; (at = logged.find('\n', at)) != std::string::npos; at += 2) {
        logged.replace(at, 1, "\\n");
      }
      EXPECT_THAT(messages,
                  ::testing::ElementsAre(::testing::_, LogPrefix(c.outcome) + logged + "\n"));
    }
    if (c.outcome == Outcome::kOk) {
      EXPECT_TRUE(err.ok()) << err.Text();
      if (c.check_record) c.check_record(record);
      continue;
    }
    EXPECT_FALSE(err.ok());
    // Latin-1, so that "." also stands for a byte that is not UTF-8.
    RE2::Options bytes;
    bytes.set_encoding(RE2::Options::EncodingLatin1);
    EXPECT_TRUE(RE2::FullMatch(err.Text(), RE2(c.error, bytes))) << err.Text();
    EXPECT_EQ(err.api_error() != nullptr, c.outcome == Outcome::kAPIError);
    if (const Error* e = err.api_error()) {
      EXPECT_EQ(e->HTTPStatusCode, 404);
    }
    EXPECT_EQ(record.ID, Sentinel().ID) << "a failed call touched the record";
    EXPECT_EQ(record.Size, Sentinel().Size);
  }
  Transcribe("journal: " + Journal() + "\n");

  // With retries on, a failure worth another attempt gets one (a lost or
  // missing answer, a time limit, 500 and 502), and the others do not.
  for (const FaultCase& c : cases) {
    if (c.code == StatusCode::kOk) continue;
    SCOPED_TRACE(std::string(c.name) + ", with a retry allowed");
    Target target = c.arrange();
    if (::testing::Test::HasFatalFailure()) return;
    const BackendConfiguration backend = BackendFor(target, c);
    CallOptions once;
    once.max_network_retries = 1;
    FileUpload record;
    LogCapture log;
    const Status err = backend.Call("GET", kPath, TestKey(), nullptr, &record, once);
    const std::vector<std::string> messages = log.messages();
    const bool retried = std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.starts_with("Retrying request to Tolvex in ");
    });
    const bool worth_it = c.code == StatusCode::kUnavailable ||
                          c.code == StatusCode::kDeadlineExceeded ||
                          c.name == std::string("502 with an HTML page") ||
                          c.name == std::string("500 with an empty body");
    EXPECT_EQ(retried, worth_it) << ::testing::PrintToString(messages);
  }
}

// The upload that is stored and then loses its answer: the case where a
// naive retry makes two. Each row runs on a warm keep-alive connection, where
// an HTTP client may be tempted to send the request again on its own.
TEST_F(FaultsTest, AnUploadStoredThenDroppedIsStoredOnce) {
  // A body larger than what `Upload` reads whole, so that it streams.
  testing_util::TempDir dir;
  std::ifstream pdf("test_data.pdf", std::ios::binary);
  const std::string large =
      dir.Write("large.pdf", std::string(std::istreambuf_iterator<char>(pdf), {}) + "%" +
                                 std::string(256 << 10, '-') + "\n");
  struct Case {
    const char* name;
    bool streamed;  // `Upload` of the large file, else `New` of test_data.pdf
    int retries;
    StatusCode code;
  };
  const Case cases[] = {
      {"New, retries on: the stored record comes back", false, 3, StatusCode::kOk},
      // Nothing may send it again: the caller learns that the answer was lost.
      {"New, retries off: the caller is told", false, 0, StatusCode::kUnavailable},
      {"Upload, retries on: the stored record comes back", true, 3, StatusCode::kOk},
      // libcurl sends a rewindable body again on a fresh connection when a
      // kept-alive one dies before any answer; the key makes that a replay.
      {"Upload, retries off: the stored record comes back", true, 0, StatusCode::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client admin("127.0.0.1", emulator_->port());
    ASSERT_TRUE(admin.Post("/__admin/reset"));
    fileupload::Client client{std::make_shared<BackendConfiguration>(
                                  "uploads", emulator_->base_url() + "/v1", NewCurlTransport()),
                              TestKey()};
    client.max_network_retries = c.retries;
    LogCapture log;
    (void)client.Get("file_warm");  // leaves a connection to reuse
    ScriptFault(R"({"method":"POST","path":"/v1/files","action":"store_then_drop"})");
    Result<File> file = File::Open(c.streamed ? large : "test_data.pdf");
    ASSERT_TRUE(file.ok());
    FileUploadParams params;
    params.Purpose = "dispute_evidence";
    params.File = &*file.value;
    const Result<FileUpload> got = c.streamed ? client.Upload(params) : client.New(&params);
    EXPECT_EQ(got.err.code(), c.code) << got.err;

    const nlohmann::json health = nlohmann::json::parse(admin.Get("/__admin/health")->body);
    EXPECT_EQ(health["files"], 1) << "the upload was stored " << health["files"] << " times";
    if (got.ok()) {
      const auto listed = client.Get(got.value->ID);
      EXPECT_TRUE(listed.ok()) << listed.err;
    }
  }
}

TEST_F(FaultsTest, TwoServiceFaultsThenSuccessMakeOneRecordUnderOneKey) {
  httplib::Client admin("127.0.0.1", emulator_->port());
  ASSERT_TRUE(admin.Post("/__admin/reset"));
  ScriptFault(
      R"({"method":"POST","path":"/v1/files","action":"status","status":503,"should_retry":true,"count":2})");
  fileupload::Client client{std::make_shared<BackendConfiguration>(
                                "uploads", emulator_->base_url() + "/v1", NewCurlTransport()),
                            TestKey()};
  client.max_network_retries = 3;
  Result<File> file = File::Open("test_data.pdf");
  ASSERT_TRUE(file.ok());
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &*file.value;
  LogCapture log;
  const Result<FileUpload> got = client.New(&params);
  ASSERT_TRUE(got.ok()) << got.err;
  EXPECT_EQ(got.value->Size, 734);

  std::set<std::string> keys;
  int posts = 0;
  const nlohmann::json journal = nlohmann::json::parse(Journal());
  for (const nlohmann::json& entry : journal["data"]) {
    if (entry["method"] != "POST") continue;
    ++posts;
    for (const auto& [name, value] : entry["headers"].items()) {
      if (strcasecmp(name.c_str(), "Idempotency-Key") == 0) keys.insert(value.get<std::string>());
    }
  }
  EXPECT_EQ(posts, 3);
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(admin.Get("/__admin/health")->body)["files"], 1);
}

// The roots a transport reads are shared by all of its connections and by
// nothing else: many connections at once verify against them, and another
// transport's roots stay its own.
TEST_F(FaultsTest, TrustedRootsAreSharedByOneTransportsConnectionsAlone) {
  Certificates certs;
  std::unique_ptr<emulator::EmulatorServer> tls = StartEmulator(certs.cert, certs.key);
  ASSERT_NE(tls, nullptr);
  auto backend_trusting = [&](const std::string& ca) {
    TransportOptions options;
    options.ca_bundle = ca;
    return std::make_shared<BackendConfiguration>("uploads", tls->base_url() + "/v1",
                                                  NewCurlTransport(options));
  };
  std::shared_ptr<BackendConfiguration> trusting = backend_trusting(certs.ca);
  std::shared_ptr<BackendConfiguration> other = backend_trusting(certs.other_ca);
  LogCapture log;

  // Each thread's first call opens a connection of its own.
  constexpr int kThreads = 8;
  std::vector<Result<FileUpload>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { got[i] = fileupload::Client{.B = trusting, .Key = TestKey()}.Get("file_x"); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status().code(), StatusCode::kApiError) << got[i].status().Text();
  }
  const Result<FileUpload> refused = fileupload::Client{.B = other, .Key = TestKey()}.Get("file_x");
  EXPECT_EQ(refused.status().code(), StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(refused.status().Text()),
              ::testing::HasSubstr("unable to get local issuer certificate"));
}

}  // namespace
}  // namespace tolvex
