// Helpers shared by the emulator's tests: documents, multipart bodies, raw sockets, an
// in-process emulator and a spawned emulator process.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/server.h"

namespace tolvex::emulator::testing {

inline constexpr char kKey[] = "sk_test_emulator_key_0001";

// A valid one-page PDF of exactly `size` bytes (at least ~400).
std::string MakePdf(size_t size = 734);

// One part of a multipart/form-data body, written as the client library writes it.
struct Part {
  std::string name;
  std::optional<std::string> filename;  // set: a file part, with a Content-Type line
  std::string content;
  bool content_type_first = false;  // put the Content-Type line before Content-Disposition
};
std::string MultipartBody(const std::string& boundary, const std::vector<Part>& parts);

// Standard Base64 with padding, as HTTP Basic credentials are written.
std::string Base64(const std::string& text);

// Parses a JSON body, failing the test when it is not JSON.
nlohmann::json Json(const std::string& body);

// Waits until `predicate` holds, polling; false when `timeout` passes first.
bool WaitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A blocking TCP connection to 127.0.0.1:port for exchanges that an HTTP client library would
// not make (early answers, stalls, malformed requests).
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& data);
  // Reads until `done(received)` holds or the peer closes or `timeout` passes; returns all
  // bytes received so far.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads one whole answer (headers and a Content-Length body).
  std::string ReadAnswer();
  // Reads the next answer after those this call returned before: an interim one, or headers
  // and a Content-Length body. Empty when it is not all there within `timeout`.
  std::string TakeAnswer(std::chrono::milliseconds timeout);
  // True when the peer has closed its side (EOF or reset) within `timeout`.
  bool PeerClosed(std::chrono::milliseconds timeout);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  size_t taken_ = 0;  // bytes of buffer_ returned by TakeAnswer
};

// An emulator served in this process on an ephemeral loopback port.
class InProcessEmulator {
 public:
  explicit InProcessEmulator(ServerOptions options = {});
  int port() const { return port_; }
  EmulatorServer& server() { return *server_; }
  // A client that authenticates with kKey (or `key`, when given).
  std::unique_ptr<httplib::Client> Client(const std::string& key = kKey) const;

 private:
  std::unique_ptr<EmulatorServer> server_;
  int port_ = 0;
};

// The emulator binary run as a child process; stderr goes to a file.
class EmulatorProcess {
 public:
  // Starts the binary with `args` (after --port 0 unless a --port is among them) and reads its
  // start-up lines. Check started() before using it.
  explicit EmulatorProcess(std::vector<std::string> args);
  ~EmulatorProcess();
  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  const std::vector<std::string>& stdout_lines() const { return lines_; }
  void Signal(int sig);
  // The exit status (128 + signal when killed; -1 when it did not exit within 30 s).
  int Wait();
  // Signal, then Wait.
  int StopWith(int sig);
  std::string Stderr() const;
  // The process's resident memory (VmRSS), in KiB; -1 when it cannot be read.
  long RssKiB() const;
  // Whether the process still runs, without reaping it.
  bool Running() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::vector<std::string> lines_;
  std::filesystem::path stderr_path_;
};

// A fresh directory under the test's temp dir, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvex::emulator::testing
