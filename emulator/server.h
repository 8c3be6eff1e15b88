// The emulator of the file-upload API: an HTTP(S) server with its routes, validation,
// storage, admin routes and scripted faults.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "emulator/faults.h"
#include "emulator/options.h"
#include "emulator/result.h"
#include "emulator/store.h"

namespace tolvex::emulator {

class Journal;

// The emulator. Lifecycle: Create, Bind (the port is then known and connections queue), Serve
// (blocks) or Start (serves on a thread of its own), Stop from any thread. Thread-safe after
// Bind.
class EmulatorServer {
 public:
  // Builds a server that does not listen yet. Fails when the TLS certificate or key cannot be
  // loaded. Ignores SIGPIPE for the whole process, since the HTTP library writes to sockets
  // without MSG_NOSIGNAL and a client that hangs up would otherwise kill the process.
  static Result<std::unique_ptr<EmulatorServer>> Create(ServerOptions options);

  // Stops serving and joins the thread started by Start. Serve must have returned when the
  // server was driven by Serve on a caller's thread.
  ~EmulatorServer();

  EmulatorServer(const EmulatorServer&) = delete;
  EmulatorServer& operator=(const EmulatorServer&) = delete;

  // Binds the listening socket (port 0: any free port) and opens the store, loading the data
  // directory. Returns the bound port. Call once.
  Result<int> Bind();

  // Accepts connections until Stop. In-flight requests finish before it returns. Call once,
  // after Bind.
  Status Serve();

  // Bind, then Serve on an internal thread. Returns once clients can connect.
  Result<int> Start();

  // Ends Serve: stops accepting, cuts short stalls and delays. Idempotent; any thread.
  void Stop();

  // After Bind: the port and "http(s)://HOST:PORT" as the records' URLs use it.
  int port() const { return port_; }
  const std::string& base_url() const { return base_url_; }
  bool tls() const { return !options_.tls_cert.empty(); }

  // The whole handling of one request whose headers were read: admin routes, faults, auth,
  // routing, validation and storage. `reader` streams the body; null when the request has
  // none. Exposed so that tests and fuzzers can drive it without sockets (the "close" and
  // "stall" faults then find no connection and answer nothing useful).
  void Handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);

 private:
  explicit EmulatorServer(ServerOptions options);
  void InstallHandlers();

  void HandleAdmin(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader* reader, std::string_view path);
  void HandleApi(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader* reader, std::string_view raw_path);
  // Applies a fault; returns true when the answer is complete (anything but a delay).
  bool ApplyFault(const Fault& fault, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader);
  void Upload(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  void List(const httplib::Request& req, httplib::Response& res);
  void Retrieve(const std::string& id, httplib::Response& res);
  void Contents(const std::string& id, httplib::Response& res);
  // Refuses an upload from its headers alone, before the client sends the body, when it can.
  int CheckExpectContinue(const httplib::Request& req, httplib::Response& res);
  bool Authenticate(const httplib::Request& req, httplib::Response& res);
  // Adds the request to the journal; called before the answer is written.
  void Record(const httplib::Request& req, const httplib::Response& res);
  // Writes the request's log line; called after the answer was written.
  void Log(const httplib::Request& req, const httplib::Response& res);

  // Waits up to `ms`; false when cut short by Stop or by a reset after `generation`.
  bool Wait(std::chrono::milliseconds ms, uint64_t generation);
  uint64_t generation() const;

  const ServerOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<FileStore> store_;
  std::unique_ptr<Journal> journal_;
  FaultBook faults_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::string base_url_;

  mutable std::mutex state_mutex_;
  std::condition_variable state_cv_;
  bool stopping_ = false;      // guarded by state_mutex_
  bool serving_ = false;       // guarded by state_mutex_
  bool http_stopped_ = false;  // guarded by state_mutex_
  uint64_t generation_ = 0;    // guarded by state_mutex_; bumped by reset
  std::thread thread_;
};

}  // namespace tolvex::emulator
