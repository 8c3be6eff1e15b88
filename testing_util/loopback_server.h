// A loopback HTTP server for tests: it records every request that arrives
// and answers what the test scripts. Started on 127.0.0.1 with a port the
// system picks; ready when the constructor returns.

#ifndef TOLVEX_TESTING_UTIL_LOOPBACK_SERVER_H_
#define TOLVEX_TESTING_UTIL_LOOPBACK_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::testing_util {

// One multipart part as the server's own parser read it.
struct ReceivedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// A request as it arrived.
struct ReceivedRequest {
  std::string method;
  std::string target;                               // raw request target: path and query, as sent
  std::string path;                                 // the server's decoded path
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;                                 // raw; empty for multipart/form-data bodies,
  std::vector<ReceivedPart> parts;  // which arrive as the server library parsed them
  int remote_port = 0;              // tells connections apart

  // The first value of `name` (any case), or no value.
  std::optional<std::string> Header(const std::string& name) const;
  size_t HeaderCount(const std::string& name) const;
};

// What the server answers.
struct Reply {
  enum class Fault {
    kNone,
    kStallBody,  // sends the status and headers, then no body until stopped
    kShortBody,  // declares more body than it sends, then closes
  };
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the answer starts
  Fault fault = Fault::kNone;
  std::vector<std::pair<std::string, std::string>> headers = {};  // further header fields
};

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string url() const;

  // Every later request gets `reply`. The default answers 200 with "{}".
  void SetReply(Reply reply);
  // Every later request gets what `handler` makes of it.
  void SetHandler(std::function<Reply(const ReceivedRequest&)> handler);

  std::vector<ReceivedRequest> requests() const;
  // Distinct client connections seen so far.
  size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace tolvex::testing_util

#endif  // TOLVEX_TESTING_UTIL_LOOPBACK_SERVER_H_
