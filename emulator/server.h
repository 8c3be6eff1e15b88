// The emulator of the file-upload API: an HTTP(S) server with its routes, validation,
// storage, admin routes and scripted faults.
#pragma once

#include <memory>
#include <string>

#include "emulator/options.h"
#include "emulator/result.h"

namespace tolvex::emulator {

// The emulator. Lifecycle: Create, Bind (the port is then known and connections queue), Serve
// (blocks) or Start (serves on a thread of its own), Stop from any thread. Thread-safe after
// Bind.
//
// Every connection is served by one of `ServerOptions::threads` event loops, each run by a
// thread of its own and handed connections in turn by one more thread that only accepts, so
// idle, silent or slow connections hold no thread. A request that blocks its thread (a write
// to the data directory, a reset) delays only the connections of its loop. Each request's headers
// must arrive whole within a time limit and within bounded bytes and lines; malformed framing is
// refused and ends the connection.
class EmulatorServer {
 public:
  // Builds a server that does not listen yet. Fails when the TLS certificate or key cannot be
  // loaded. Ignores SIGPIPE for the whole process, so that a client that hangs up cannot kill
  // it.
  static Result<std::unique_ptr<EmulatorServer>> Create(ServerOptions options);

  // Stops serving and joins the thread started by Start. Serve must have returned when the
  // server was driven by Serve on a caller's thread.
  ~EmulatorServer();

  EmulatorServer(const EmulatorServer&) = delete;
  EmulatorServer& operator=(const EmulatorServer&) = delete;

  // Binds the listening socket (port 0: any free port) and opens the store, loading the data
  // directory and the seed folder. Returns the bound port. Call once.
  Result<int> Bind();

  // Accepts connections until Stop. Returns within 2 s of Stop whatever the connections do:
  // requests under way get about a second to finish, then their connections are cut. Call
  // once, after Bind.
  Status Serve();

  // Bind, then Serve on an internal thread. Returns once clients can connect.
  Result<int> Start();

  // Ends Serve: stops accepting, closes idle connections, cuts short stalls and delays.
  // Idempotent; any thread.
  void Stop();

  // After Bind: the port and "http(s)://HOST:PORT" as the records' URLs use it.
  int port() const;
  const std::string& base_url() const;
  bool tls() const;

  struct Impl;

 private:
  explicit EmulatorServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::emulator
