// Scripted faults: answers that the emulator gives instead of its normal ones, so that tests
// can drive a client's error paths through a real server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/result.h"

namespace tolvex::emulator {

enum class FaultAction {
  kStatus,         // answer with `status`, `body`, `content_type` and `headers`
  kDelay,          // wait `ms`, then answer normally
  kClose,          // close the connection without answering
  kStall,          // send the status line and headers, then no body for `ms` (or until the client
                   // hangs up, the faults are reset or the server stops), then close
  kStoreThenDrop,  // handle the request normally (an upload is stored), then close the
                   // connection without the answer
};

// One scripted fault, as posted to /__admin/faults. The JSON shape (one object, or an array of
// them; unknown members are refused):
//   "method":       request method to match, case-insensitive; "*" or absent = any
//   "path":         required; the request path without query, matched exactly against either
//                   its raw (percent-encoded) or decoded form; a trailing "*" makes it a prefix
//   "action":       required; "status" | "delay" | "close" | "stall" | "store_then_drop"
//   "status":       status code 200..599; required for "status", default 200 for "stall"
//   "body":         answer body for "status" (default: an error object for the status); for
//                   "stall" it sizes the announced Content-Length, or is the one chunk sent
//   "content_type": default "application/json"
//   "headers":      object of extra answer headers (string values), for "status" and "stall";
//                   token names, no CR/LF/NUL, not Content-Length, Transfer-Encoding or
//                   Connection
//   "should_retry": for "status": add "Tolvex-Should-Retry: true" (default false)
//   "retry_after":  for "status": add "Retry-After" with these seconds (0..86400)
//   "ms":           required for "delay" (0..600000); for "stall" the longest stall (default
//                   and maximum 600000)
//   "chunked":      for "stall": announce a chunked body, send `body` as its first chunk and
//                   never finish it (default false: announce Content-Length and send nothing)
//   "count":        how many matching requests the fault applies to (default 1, at most 1e6)
// Faults apply in the order they were added; a request takes at most one. Admin routes are
// never faulted.
struct Fault {
  std::string method = "*";
  std::string path;
  FaultAction action = FaultAction::kStatus;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t ms = 0;
  bool chunked = false;
  int64_t count = 1;
  bool should_retry = false;
  std::optional<int64_t> retry_after;

  nlohmann::json ToJson() const;
};

// A refused fault description: what is wrong and which member it concerns.
struct FaultError {
  std::string message;
  std::string param;
};

// Parses the body of POST /__admin/faults. On failure `error` tells why and no fault is
// returned.
std::optional<std::vector<Fault>> ParseFaults(std::string_view json_text, FaultError* error);

// The pending faults. Thread-safe.
class FaultBook {
 public:
  void Add(std::vector<Fault> faults);
  // Takes one application of the first pending fault matching the request, if any.
  std::optional<Fault> Take(std::string_view method, std::string_view raw_path,
                            std::string_view decoded_path);
  std::vector<Fault> Pending() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  // Lets the request path skip the lock while no fault is pending, the usual case.
  std::atomic<size_t> pending_{0};
};

}  // namespace tolvex::emulator
