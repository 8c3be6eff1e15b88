// The emulator's request handling from raw bytes. Each input is written as it
// is to an in-process emulator over a fresh loopback connection. The server
// must neither crash nor hang, and whatever it answers first must be a whole
// HTTP answer: its JSON body is either an error object with a text "type"
// and "message", or a record.
//
// Inputs that reach the fault route are skipped: a scripted delay or stall
// is a hang on purpose. The store is reset every few hundred inputs so that
// memory stays flat over a long run.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "emulator/server.h"
#include "fuzz/check.h"

namespace {

using tolvex::emulator::EmulatorServer;

constexpr int kAnswerTimeoutMs = 10000;
// How long the server may stay silent before the input counts as an
// unfinished request.
constexpr int kQuietMs = 50;

EmulatorServer* Server() {
  static EmulatorServer* server = [] {
    tolvex::emulator::ServerOptions options;
    options.port = 0;
    options.keys = {"sk_test_fuzz_key"};
    options.threads = 4;
    options.journal_limit = 64;
    options.log_requests = false;
    options.max_upload_bytes = 64 * 1024;
    auto created = EmulatorServer::Create(options);
    FUZZ_CHECK(created.ok(), "cannot create the emulator");
    EmulatorServer* s = created.value().release();  // lives as long as the process
    FUZZ_CHECK(s->Start().ok(), "cannot start the emulator");
    return s;
  }();
  return server;
}

// The server's answer to one input, and whether the sending side had to be
// closed to get it.
struct Answer {
  std::string bytes;
  bool half_closed = false;
};

// Whether `bytes` holds one whole final answer (after any 1xx answers): a
// head and as much body as it announces. A head without Content-Length, or
// the answer to HEAD, counts as whole.
bool WholeAnswer(std::string_view bytes, bool head_request) {
  for (;;) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    const std::string_view head = bytes.substr(0, end);
    bytes.remove_prefix(end + 4);
    if (head.substr(0, 10) == "HTTP/1.1 1") continue;
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos || head_request) return true;
    return bytes.size() >= std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }
}

// Whether the server can be expected to answer `bytes` without more input:
// the head is complete and so is the body it announces. A cheap guess that
// spares most unfinished inputs the quiet wait below.
bool LooksFinished(std::string_view bytes) {
  size_t end = bytes.find("\r\n\r\n");
  size_t body = end + 4;
  if (end == std::string_view::npos) {
    end = bytes.find("\n\n");
    body = end + 2;
  }
  if (end == std::string_view::npos) return false;
  std::string head(bytes.substr(0, end));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = head.find("\ncontent-length:");
  if (at != std::string::npos &&
      bytes.size() - body < std::strtoull(head.c_str() + at + 16, nullptr, 10)) {
    return false;
  }
  if (head.find("\ntransfer-encoding:") != std::string::npos &&
      bytes.find("0\r\n\r\n", body) == std::string_view::npos) {
    return false;
  }
  return true;
}

// Sends `bytes` and reads until one whole answer arrived or the server
// closed. When the server goes quiet first, it is waiting for the rest of a
// request that never comes: the sending side is then closed so that it
// gives up. (It is not closed up front: the server library drops an answer
// once it sees the client's end of stream, so a half-closed client gets
// nothing, or a head without its body.)
Answer Exchange(int port, std::string_view bytes, bool head_request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect failed");
  const bool finished = LooksFinished(bytes);
  // The server may answer and close before reading everything; a failed
  // send is then expected.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  Answer answer;
  if (!finished) {
    ::shutdown(fd, SHUT_WR);
    answer.half_closed = true;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  while (!WholeAnswer(answer.bytes, head_request)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0, "no end of answer within %d ms (%zu bytes so far)",
               kAnswerTimeoutMs, answer.bytes.size());
    pollfd p{fd, POLLIN, 0};
    const int wait = answer.half_closed ? static_cast<int>(left.count()) : kQuietMs;
    if (::poll(&p, 1, wait) <= 0) {
      if (!answer.half_closed) ::shutdown(fd, SHUT_WR);
      answer.half_closed = true;
      continue;
    }
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed or reset: the answer is what arrived
    answer.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void CheckJSONBody(int status, const std::string& body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  FUZZ_CHECK(j.is_object(), "status %d with a JSON body that is not an object: %.200s", status,
             body.c_str());
  if (status >= 400) {
    const auto error = j.find("error");
    FUZZ_CHECK(error != j.end() && error->is_object(), "refusal %d without an error object",
               status);
    FUZZ_CHECK(error->contains("type") && (*error)["type"].is_string() &&
                   error->contains("message") && (*error)["message"].is_string(),
               "refusal %d: the error object lacks a text type or message", status);
  } else {
    FUZZ_CHECK(j.contains("object") || j.contains("status") || j.contains("reset"),
               "status %d with an object that is no record: %.200s", status, body.c_str());
  }
}

// Checks the first answer in `answer`, after any interim 1xx answers. With
// `partial`, the answer may stop short (see Exchange).
void CheckAnswer(std::string_view answer, bool head, bool partial) {
  while (!answer.empty()) {
    FUZZ_CHECK(answer.substr(0, 9) == "HTTP/1.1 " && answer.size() >= 12,
               "the answer does not start with a status line");
    const int status = std::atoi(std::string(answer.substr(9, 3)).c_str());
    FUZZ_CHECK(status >= 100 && status <= 599, "status %d", status);
    const size_t end = answer.find("\r\n\r\n");
    if (partial && end == std::string_view::npos) return;
    FUZZ_CHECK(end != std::string_view::npos, "the answer's head is cut short");
    const std::string_view head_text = answer.substr(0, end + 2);
    answer.remove_prefix(end + 4);
    if (status < 200) continue;

    std::string content_type;
    long long length = -1;
    bool chunked = false;
    for (size_t pos = head_text.find("\r\n") + 2; pos < head_text.size();) {
      const size_t eol = head_text.find("\r\n", pos);
      const std::string_view line = head_text.substr(pos, eol - pos);
      pos = eol + 2;
      const size_t colon = line.find(':');
      FUZZ_CHECK(colon != std::string_view::npos, "a header line without ':'");
      const std::string name = Lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-type") content_type = std::string(value);
      if (name == "content-length") length = std::atoll(std::string(value).c_str());
      if (name == "transfer-encoding") chunked = Lower(value).find("chunked") != std::string::npos;
    }
    if (head || chunked || length < 0) return;
    if (partial && answer.size() < static_cast<size_t>(length)) return;
    FUZZ_CHECK(answer.size() >= static_cast<size_t>(length),
               "status %d: %zu body bytes of %lld announced", status, answer.size(), length);
    if (content_type.rfind("application/json", 0) == 0) {
      CheckJSONBody(status, std::string(answer.substr(0, static_cast<size_t>(length))));
    }
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.find("/__admin/faults") != std::string_view::npos) return -1;
  EmulatorServer* server = Server();
  static uint64_t runs = 0;
  if (++runs % 256 == 0) {
    httplib::Client admin("127.0.0.1", server->port());
    httplib::Result reset = admin.Post("/__admin/reset");
    FUZZ_CHECK(reset && reset->status == 200, "reset failed");
  }
  const bool head_request = bytes.substr(0, 5) == "HEAD ";
  const Answer answer = Exchange(server->port(), bytes, head_request);
  CheckAnswer(answer.bytes, head_request, answer.half_closed);
  return 0;
}
