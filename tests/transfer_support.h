// What the tests of long transfers share: the emulator in-process, a server that takes request
// bodies at a chosen pace, and a look at a file's descriptor.

#ifndef TOLVEX_TESTS_TRANSFER_SUPPORT_H_
#define TOLVEX_TESTS_TRANSFER_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "emulator/server.h"
#include "tests/fixed_boundary.h"
#include "tolvex/file.h"
#include "tolvex/fileupload/client.h"
#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace tolvex::testing_util {

inline constexpr char kEmulatorKey[] = "sk_test_transfer_4eC39HqLyjWDarjtT1zdp7dc";

// The emulator on a free loopback port, with `kEmulatorKey`.
inline std::unique_ptr<emulator::EmulatorServer> StartEmulator() {
  emulator::ServerOptions options;
  options.port = 0;
  options.keys = {kEmulatorKey};
  options.threads = 8;
  options.log_requests = false;
  auto created = emulator::EmulatorServer::Create(options);
  if (!created.ok()) return nullptr;
  std::unique_ptr<emulator::EmulatorServer> server = std::move(created.value());
  if (!server->Start().ok()) return nullptr;
  return server;
}

// A client of its own, with a transport of its own, for `base_url` + "/v1".
inline fileupload::Client ClientFor(const std::string& base_url, std::string key,
                                    TransportOptions transport = {}) {
  return fileupload::Client{std::make_shared<BackendConfiguration>("uploads", base_url + "/v1",
                                                                   NewCurlTransport(transport)),
                            std::move(key)};
}

// A test suite with the emulator running for its whole length.
class EmulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = StartEmulator().release();
    ASSERT_NE(emulator_, nullptr);
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  // A client of the emulator, with the key it accepts.
  static fileupload::Client EmulatorClient(TransportOptions transport = {}) {
    return ClientFor(emulator_->base_url(), kEmulatorKey, std::move(transport));
  }

  static inline emulator::EmulatorServer* emulator_ = nullptr;
};

// A socket listening on 127.0.0.1 on a port the system picks; sets `port`.
inline int ListenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    std::abort();
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// How a `BodyServer` takes a request's body.
struct BodyPace {
  size_t chunk = 1 << 20;              // bytes taken per read
  std::chrono::milliseconds pause{0};  // between reads
  // Stops reading after this many body bytes, and holds the connection
  // open, unanswered, until the server is destroyed. Negative: never.
  int64_t stop_after = -1;

  static BodyPace Slow(size_t chunk, std::chrono::milliseconds pause) {
    BodyPace pace;
    pace.chunk = chunk;
    pace.pause = pause;
    return pace;
  }
  static BodyPace StopsReading() {
    BodyPace pace;
    pace.stop_after = 0;
    return pace;
  }
};

// A loopback server that takes each request's body at the pace a test asks
// for, counting its bytes without keeping them, and then answers `answer`.
// Connections are served one after another.
class BodyServer {
 public:
  explicit BodyServer(std::string answer, BodyPace pace = BodyPace())
      : answer_(std::move(answer)), pace_(pace) {
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BodyServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  BodyServer(const BodyServer&) = delete;
  BodyServer& operator=(const BodyServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The body bytes that each request brought, and what it announced.
  std::vector<int64_t> received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  std::vector<int64_t> announced() const {
    std::lock_guard<std::mutex> lock(mu_);
    return announced_;
  }

 private:
  void Serve() {
    std::vector<char> buf(pace_.chunk);
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string data;
      size_t end;
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(conn, buf.data(), std::min<size_t>(buf.size(), 4096));
        if (n <= 0) break;
        data.append(buf.data(), static_cast<size_t>(n));
      }
      if (end == std::string::npos) {
        ::close(conn);
        continue;
      }
      int64_t want = 0;
      for (size_t at = data.find("\r\n"); at < end; at = data.find("\r\n", at + 2)) {
        if (strncasecmp(data.c_str() + at + 2, "Content-Length:", 15) == 0) {
          want = std::strtoll(data.c_str() + at + 17, nullptr, 10);
        }
      }
      int64_t got = static_cast<int64_t>(data.size() - end - 4);
      bool whole = true;
      while (got < want) {
        if (pace_.stop_after >= 0 && got >= pace_.stop_after) {
          while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          whole = false;
          break;
        }
        if (pace_.pause.count() > 0) std::this_thread::sleep_for(pace_.pause);
        const ssize_t n = ::read(conn, buf.data(), buf.size());
        if (n <= 0) {
          whole = false;
          break;
        }
        got += n;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(got);
        announced_.push_back(want);
      }
      if (whole) {
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
            "Content-Length: " +
            std::to_string(answer_.size()) + "\r\n\r\n" + answer_;
        [[maybe_unused]] const ssize_t sent =
            ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    }
  }

  std::string answer_;
  BodyPace pace_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<int64_t> received_;
  std::vector<int64_t> announced_;
};

// A loopback server for answers that break part way: for each connection,
// one after another, it reads the request head and hands the socket to
// `answer` with the connection's number (0 for the first) and what it read
// (the head, and any body bytes that came with it), then closes it.
class ScriptedServer {
 public:
  using Answer = std::function<void(int conn, int index, const std::string& received)>;

  explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] {
      for (int index = 0;; ++index) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(conn, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        answer_(conn, index, head);
        ::close(conn);
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Writes all of `bytes` to `conn`.
  static void Send(int conn, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads from `conn` until `received` holds a whole request with a body of
  // its declared length (or the peer stops sending), and returns the body.
  static std::string ReadBody(int conn, std::string received) {
    const size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    size_t want = 0;
    for (size_t at = received.find("\r\n"); at < end; at = received.find("\r\n", at + 2)) {
      if (strncasecmp(received.c_str() + at + 2, "Content-Length:", 15) == 0) {
        want = std::strtoull(received.c_str() + at + 17, nullptr, 10);
      }
    }
    std::string body = received.substr(end + 4);
    char buf[65536];
    while (body.size() < want) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    return body;
  }

  // Resets `conn` once the peer has had time to read what was sent: a reset
  // that overtakes unread data discards it.
  static void Reset(int conn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const linger abort_on_close{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }

 private:
  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The descriptor behind `file`, found through /proc; -1 when none is.
inline int DescriptorOf(const File& file) {
  const std::filesystem::path target = std::filesystem::absolute(file.name());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == target) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

}  // namespace tolvex::testing_util

#endif  // TOLVEX_TESTS_TRANSFER_SUPPORT_H_
