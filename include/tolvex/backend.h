// Backends: the interface through which callers reach one endpoint of the
// API service, and its implementation, which builds authenticated requests,
// sends them and decodes the answers and refusals.
//
// Log lines go to standard error (or to the sink given to `SetLogSink`), each
// prefixed with the local date and time ("2006/01/02 15:04:05 "). One line is
// written for every request sent, and one for each request that cannot be
// built, sent or read and for each refusal. The secret key never appears in a
// log line or an error text. Control bytes in a line (but the tab), such as
// those of an answer's body, are written escaped (\n, \r, \xhh): one event
// makes one line, and no terminal control reaches the log; error texts keep
// them as received.

#ifndef TOLVEX_BACKEND_H_
#define TOLVEX_BACKEND_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolvex/error.h"
#include "tolvex/form_values.h"

namespace tolvex {

struct Request;
struct Transfer;
class Transport;

// The API version that the client speaks, sent as "Tolvex-Version".
inline constexpr std::string_view kAPIVersion = "2014-12-08";
// The version of these bindings, sent in the "User-Agent".
inline constexpr std::string_view kClientVersion = "3.0.1";
// The bindings' name in the "User-Agent".
inline constexpr std::string_view kBindingsName = "tolvex-cpp";
// The host name of the "api" endpoint.
inline constexpr std::string_view kAPIHost = "api.tolvex.com";
// The host name of the "uploads" endpoint.
inline constexpr std::string_view kUploadsHost = "uploads.tolvex.com";

// Names a backend kind. Any text is accepted as a kind; only the two below
// have a base URL.
using SupportedBackend = std::string;
// The kind of the endpoint at `kAPIHost`.
inline constexpr std::string_view SupportedBackendAPI = "api";
// The kind of the endpoint at `kUploadsHost`.
inline constexpr std::string_view SupportedBackendUploads = "uploads";

// A record that decodes itself from the JSON text of one value.
class JSONUnmarshaler {
 public:
  virtual ~JSONUnmarshaler() = default;
  // `data` is one well-formed JSON value without surrounding white space.
  virtual Status UnmarshalJSON(std::string_view data) = 0;
};

// What one call may ask beyond its request. The defaults give the plain
// call: retries as `MaxNetworkRetries` says, an idempotency key only when
// retries are on, the transport's own time limit.
struct CallOptions {
  // Retries of a failed attempt; no value: the global `MaxNetworkRetries`.
  // What is retried, and the backoff: docs/reliability.md.
  std::optional<int> max_network_retries = {};
  // Sent as "Idempotency-Key" on a POST, by every attempt; when empty and
  // retries are on, a random UUID. GET requests carry none.
  std::string idempotency_key = {};
  // A limit on the whole call, retries and waits included; no value: each
  // attempt has the transport's own limit.
  std::optional<std::chrono::milliseconds> timeout = {};
  // What a long transfer adds to every attempt (tolvex/transport.h); not
  // owned. Null for a plain call.
  const Transfer* transfer = nullptr;
  // When set, receives on success whether the answer was the replay of an
  // earlier request with the same idempotency key ("Idempotent-Replayed:
  // true"). Not owned; may be null, and is left alone when the call fails.
  bool* replayed = nullptr;
  // A cap on the attempts per second of the backend's calls (see
  // `Backend::Pacing`); no value: the global `MaxRequestsPerSecond`; 0 or
  // less: none. Calls that share a backend share its schedule.
  std::optional<double> max_requests_per_second = {};
};

// What a backend's pacer has done (`Backend::Pacing`).
struct PacingStats {
  int64_t paced = 0;                    // attempts that went through the pacer
  int64_t refusals = 0;                 // 429 answers among them
  double rate = 0;                      // attempts a second allowed now; 0: no limit learnt
  std::chrono::milliseconds waited{0};  // time attempts were held, summed
};

// The interface through which callers use a backend. Implementations are
// safe to call from several threads at once.
class Backend {
 public:
  virtual ~Backend() = default;

  // A request whose parameters travel as form values: in the query string
  // for "GET" (any case), else as the body. `form` may be null; `v` (may be
  // null) receives an accepted JSON answer.
  virtual Status Call(std::string_view method, std::string_view path, std::string_view key,
                      const FormValues* form, JSONUnmarshaler* v,
                      const CallOptions& options = {}) const = 0;

  // A request whose body is a complete multipart form with `boundary`.
  virtual Status CallMultipart(std::string_view method, std::string_view path, std::string_view key,
                               std::string_view boundary, std::string_view body, JSONUnmarshaler* v,
                               const CallOptions& options = {}) const = 0;

  // The pacer's figures. Calls with retries on, or with a cap, go through
  // one pacer per backend: after a 429 the rate of every call drops, and
  // climbs back with each success; a "Retry-After" holds every call. With
  // neither, calls are sent as they come. Thread-safe. This default: zeros.
  virtual PacingStats Pacing() const { return {}; }
};

namespace internal {
class Pacer;
std::shared_ptr<Pacer> NewPacer();
}  // namespace internal

// The implementation of `Backend`: a kind, its base URL and its HTTP client.
struct BackendConfiguration : Backend {
  // The kind, such as `SupportedBackendUploads`.
  SupportedBackend Type;
  std::string URL;  // without trailing slash; empty for an unknown kind
  // The transport every request goes through; null: every request fails
  // with kFailedPrecondition.
  std::shared_ptr<Transport> HTTPClient;
  // Set when the base URL came from an environment override that was
  // refused; every request then fails with it, and nothing is sent.
  Status url_err;
  // The pacer of this backend's calls, shared with its copies.
  std::shared_ptr<internal::Pacer> pacer = internal::NewPacer();

  BackendConfiguration() = default;
  // A backend of kind `type` with base URL `url` on `client`.
  BackendConfiguration(SupportedBackend type, std::string url, std::shared_ptr<Transport> client)
      : Type(std::move(type)), URL(std::move(url)), HTTPClient(std::move(client)) {}

  Status Call(std::string_view method, std::string_view path, std::string_view key,
              const FormValues* form, JSONUnmarshaler* v,
              const CallOptions& options = {}) const override;
  Status CallMultipart(std::string_view method, std::string_view path, std::string_view key,
                       std::string_view boundary, std::string_view body, JSONUnmarshaler* v,
                       const CallOptions& options = {}) const override;
  PacingStats Pacing() const override;

  // Builds an authenticated request to URL + path ("Authorization" basic with
  // `key` as user name, "Tolvex-Version", "User-Agent", "Content-Type");
  // `body` is borrowed, an empty method is a GET. Fails with kInvalidArgument
  // and one log line when the method, path, content type or URL is malformed
  // or the base URL was refused.
  Result<Request> NewRequest(std::string_view method, std::string_view path, std::string_view key,
                             std::string_view contentType,
                             std::optional<std::string_view> body) const;

  // Sends `req` (again, unchanged, for each retry `options` allows) and
  // decodes an accepted answer into `v` when given (kDataLoss when it does
  // not decode). A status of 400 or more is an `Error` (kUnknown without an
  // error object); a redirect is an error, never followed. Errors carry the
  // answer's status and request id; no text holds the key.
  Status Do(const Request& req, JSONUnmarshaler* v, const CallOptions& options = {}) const;
};

}  // namespace tolvex

#endif  // TOLVEX_BACKEND_H_
