#include "testing_util/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tolvex::testing_util {

RawServer::RawServer(std::function<std::string(const std::string& head)> answer)
    : answer_(std::move(answer)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 64) != 0) std::abort();
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  thread_.join();
}

std::vector<std::string> RawServer::heads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

std::vector<std::string> RawServer::bodies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bodies_;
}

std::vector<std::string> RawServer::request_lines() const {
  std::vector<std::string> lines;
  for (const std::string& head : heads()) lines.push_back(head.substr(0, head.find("\r\n")));
  return lines;
}

void RawServer::Serve() {
  for (;;) {
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string data;
    char buf[16384];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, end);
    // Drain a declared body so that the client is not cut off while sending.
    size_t want = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0) {
        want = std::strtoull(head.c_str() + at + 17, nullptr, 10);
      }
    }
    std::string body = end == std::string::npos ? std::string() : data.substr(end + 4);
    while (body.size() < want) {
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      heads_.push_back(head);
      bodies_.push_back(std::move(body));
    }
    const std::string reply = answer_(head);
    size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(conn);
  }
}

}  // namespace tolvex::testing_util
