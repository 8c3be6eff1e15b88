// The admin routes against requests a web page can make a browser send: cross-site ones
// (Origin, Sec-Fetch-Site) and DNS-rebound ones (a Host that is not a loopback name), over a
// real socket, with the headers exactly as written.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "emulator/tests/support.h"

namespace tolvex::emulator::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kBoundary[] = "guardboundary";

// The status line's code of an admin request with `headers` (each line ending in CRLF).
int AdminStatus(int port, const std::string& method, const std::string& path,
                const std::string& headers, std::string* body = nullptr) {
  RawConnection c(port);
  EXPECT_TRUE(c.connected());
  const std::string payload = method == "POST" ? "{}" : "";
  EXPECT_TRUE(
      c.Send(fmt::format("{} {} HTTP/1.1\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                         method, path, headers, payload.size(), payload)));
  const std::string answer = c.ReadAnswer();
  if (body != nullptr) *body = answer.substr(answer.find("\r\n\r\n") + 4);
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

int Files(int port) {
  httplib::Client admin("127.0.0.1", port);
  return Json(admin.Get("/__admin/health")->body)["files"];
}

class AdminGuardTest : public ::testing::Test {
 protected:
  ServerOptions Options() const {
    ServerOptions o;
    o.keys = {kKey};
    o.port = 0;
    o.data_dir = dir_.path();
    o.public_url = "https://files.example.test:8443";
    return o;
  }
  void SetUp() override {
    auto client = emulator_.Client();
    ASSERT_EQ(client
                  ->Post("/v1/files",
                         MultipartBody(kBoundary, {{"purpose", {}, "dispute_evidence"},
                                                   {"file", "a.pdf", MakePdf()}}),
                         std::string("multipart/form-data; boundary=") + kBoundary)
                  ->status,
              200);
  }
  TempDir dir_;
  InProcessEmulator emulator_{Options()};
};

TEST_F(AdminGuardTest, WebPagesAndRebindingHostsAreRefusedAndResetNothing) {
  const int port = emulator_.port();
  const std::string own = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  struct Case {
    std::string headers;
    const char* message;  // a part of the refusal's message
  };
  const Case cases[] = {
      // What a page's fetch() or form sends to reset the emulator.
      {own + "Origin: https://attacker.example\r\nSec-Fetch-Site: cross-site\r\n"
             "Content-Type: text/plain\r\n",
       "web page"},
      // Any Origin, even one naming the emulator itself or a sandboxed page's "null".
      {own + fmt::format("Origin: http://127.0.0.1:{}\r\n", port), "web page"},
      {own + "Origin: null\r\n", "web page"},
      // A browser that sends no Origin still says where the request comes from.
      {own + "Sec-Fetch-Site: cross-site\r\n", "web page"},
      {own + "sec-fetch-site: Cross-Site\r\n", "web page"},
      // DNS rebinding: the page's own name in Host, with or without the port.
      {fmt::format("Host: attacker.example:{}\r\n", port), "Host"},
      {"Host: attacker.example\r\n", "Host"},
      // Names that only begin or end like a loopback one.
      {"Host: 127.0.0.1.attacker.example\r\n", "Host"},
      {"Host: localhost.attacker.example\r\n", "Host"},
      {"Host: xlocalhost\r\n", "Host"},
      {"Host: [::1].attacker.example\r\n", "Host"},
      {"Host: localhost:80@attacker.example\r\n", "Host"},
      // No Host at all is no loopback name either.
      {"", "Host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    for (const char* route : {"/__admin/reset", "/__admin/faults"}) {
      std::string body;
      EXPECT_EQ(AdminStatus(port, "POST", route, c.headers, &body), 403) << route;
      EXPECT_THAT(body, HasSubstr(c.message));
    }
    EXPECT_EQ(AdminStatus(port, "GET", "/__admin/requests", c.headers), 403);
  }
  // Nothing was reset: the upload is still served and still on disk, and no fault was added.
  EXPECT_EQ(Files(port), 1);
  httplib::Client admin("127.0.0.1", port);
  EXPECT_EQ(Json(admin.Get("/__admin/faults")->body)["data"].size(), 0u);
}

TEST_F(AdminGuardTest, LoopbackNamesAndThePublicUrlHostAreServed) {
  const int port = emulator_.port();
  const std::string hosts[] = {
      fmt::format("127.0.0.1:{}", port),
      "127.0.0.1",
      fmt::format("localhost:{}", port),
      fmt::format("LocalHost:{}", port),  // host names compare without case
      fmt::format("[::1]:{}", port),
      "[::1]",
      "files.example.test:8443",  // --public-url's host, with its port or another
      "files.example.test",
      "files.example.test:9",
  };
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    // Sec-Fetch-Site values other than cross-site come from the user's own navigation.
    EXPECT_EQ(AdminStatus(port, "GET", "/__admin/health",
                          fmt::format("Host: {}\r\nSec-Fetch-Site: none\r\n", host)),
              200);
  }
  EXPECT_EQ(
      AdminStatus(port, "POST", "/__admin/reset", fmt::format("Host: localhost:{}\r\n", port)),
      200);
  EXPECT_EQ(Files(port), 0);
}

}  // namespace
}  // namespace tolvex::emulator::testing
