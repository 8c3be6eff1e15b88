#include "testing_util/loopback_server.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace tolvex::testing_util {

// `Handle` stores header names in lower case, so the name asked for is lowered too and the lookup
// ignores case.
std::optional<std::string> ReceivedRequest::Header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const auto it = headers.find(lower);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

size_t ReceivedRequest::HeaderCount(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return headers.count(lower);
}

struct LoopbackServer::Impl {
  httplib::Server server;
  std::thread thread;
  // Guards `stopping`, `requests`, `ports` and `handler`.
  mutable std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::vector<ReceivedRequest> requests;
  // The client's port stands for its connection: requests from ports 5001, 5001 and 5002 count as
  // two connections. A port used again by a later connection is not counted twice.
  std::set<int> ports;
  std::function<Reply(const ReceivedRequest&)> handler = [](const ReceivedRequest&) {
    return Reply();
  };

  // Waits for `d` or for the server to stop, whichever comes first.
  void Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    // The lock is released while waiting, so other requests go on. The predicate ignores spurious
    // wakeups and returns at once when the server is already stopping.
    stopping_cv.wait_for(lock, d, [&] { return stopping; });
  }

  void Handle(const httplib::Request& req, httplib::Response& res, std::string body,
              std::vector<ReceivedPart> parts) {
    ReceivedRequest got;
    got.method = req.method;
    got.target = req.target;
    got.path = req.path;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      got.headers.emplace(lower, value);
    }
    got.body = std::move(body);
    got.parts = std::move(parts);
    got.remote_port = req.remote_port;
    std::function<Reply(const ReceivedRequest&)> make;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the reply is made, so a test can see a request whose answer is still
      // delayed.
      requests.push_back(got);
      ports.insert(req.remote_port);
      // The handler is copied and then called without the lock: it may call `requests()` or
      // `SetHandler` without a deadlock, and a slow one does not hold up other requests.
      make = handler;
    }
    const Reply reply = make(got);
    if (reply.delay.count() > 0) Pause(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    switch (reply.fault) {
      case Reply::Fault::kNone:
        res.set_content(reply.body, reply.content_type.c_str());
        break;
      case Reply::Fault::kStallBody:
        // Announces one byte more than the body and sends none of it: the client waits for content
        // until the pause ends or the server stops, and false then breaks the response off.
        res.set_content_provider(reply.body.size() + 1, reply.content_type.c_str(),
                                 [this](size_t, size_t, httplib::DataSink&) {
                                   Pause(std::chrono::minutes(5));
                                   return false;
                                 });
        break;
      case Reply::Fault::kShortBody:
        // A body of 5 bytes is announced as 20; the first call sends the 5 and the next returns
        // false, which cuts the response short. The lambda owns a copy of the body because it runs
        // after `Handle` has returned and `reply` is gone.
        res.set_content_provider(
            reply.body.size() * 2 + 10, reply.content_type.c_str(),
            [body = reply.body](size_t offset, size_t, httplib::DataSink& sink) {
              if (offset == 0) sink.write(body.data(), body.size());
              return offset == 0;
            });
        break;
    }
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->Handle(req, res, req.body, {});
  };
  // Bodies are read raw, except multipart ones: the library always parses
  // those, and its parts are what the test sees.
  auto handle_body = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    std::string body;
    std::vector<ReceivedPart> parts;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& header) {
            parts.push_back({header.name, header.filename, header.content_type, ""});
            return true;
          },
          [&](const char* data, size_t length) {
            // A part's header arrives before its data, so the last part is the one being filled.
            // `body` stays empty for a multipart request.
            parts.back().content.append(data, length);
            return true;
          });
    } else {
      reader([&](const char* data, size_t length) {
        body.append(data, length);
        return true;
      });
    }
    impl_->Handle(req, res, std::move(body), std::move(parts));
  };
  const char* any = R"(.*)";
  impl_->server.Get(any, handle);
  impl_->server.Delete(any, handle);
  impl_->server.Options(any, handle);
  impl_->server.Post(any, handle_body);
  impl_->server.Put(any, handle_body);
  impl_->server.Patch(any, handle_body);
  impl_->server.set_tcp_nodelay(true);
  // A high limit keeps the server from closing a reused connection after a few requests, which
  // would raise the count in `connections()`.
  impl_->server.set_keep_alive_max_count(100000);
  // 2^34 bytes is 16 GiB, room for very large uploads.
  impl_->server.set_payload_max_length(1ull << 34);
  // Binding comes before the thread starts, so the port is known when the constructor returns.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // listen_after_bind() flips is_running() once it accepts; wait for that.
  while (!impl_->server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set under the lock so that `Pause` cannot test the flag, miss the notification and then
    // sleep on.
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  // Comes after the wakeup: a stalled reply could otherwise hold the join for up to five minutes.
  impl_->server.stop();
  impl_->thread.join();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::SetReply(Reply reply) {
  SetHandler([reply](const ReceivedRequest&) { return reply; });
}

void LoopbackServer::SetHandler(std::function<Reply(const ReceivedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Requests that already copied the old handler still finish with it.
  impl_->handler = std::move(handler);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t LoopbackServer::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->ports.size();
}

}  // namespace tolvex::testing_util
