// A raw loopback socket server for the cases an HTTP server library cannot
// express: odd request lines, proxies, broken answers. For each connection it
// reads the request head (and a body of the declared Content-Length), keeps
// the head, writes the scripted answer bytes as they are, and closes.

#ifndef TOLVEX_TESTING_UTIL_RAW_SERVER_H_
#define TOLVEX_TESTING_UTIL_RAW_SERVER_H_

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::testing_util {

class RawServer {
 public:
  // `answer` maps the request head to the bytes to send back.
  explicit RawServer(std::function<std::string(const std::string& head)> answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The heads received so far, request line first.
  std::vector<std::string> heads() const;
  // The bodies received so far, as many bytes as each head declared.
  std::vector<std::string> bodies() const;
  // The first line of each head.
  std::vector<std::string> request_lines() const;

 private:
  void Serve();

  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<std::string> bodies_;
};

}  // namespace tolvex::testing_util

#endif  // TOLVEX_TESTING_UTIL_RAW_SERVER_H_
