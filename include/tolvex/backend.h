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
#include "tolvex/transport.h"

namespace tolvex {

// The API version that the client speaks, sent as "Tolvex-Version".
inline constexpr std::string_view kAPIVersion = "2014-12-08";
// The version of these bindings, sent in the "User-Agent".
inline constexpr std::string_view kClientVersion = "3.0.1";
// The bindings' name in the "User-Agent".
inline constexpr std::string_view kBindingsName = "tolvex-cpp";
// The host names of the two endpoints.
inline constexpr std::string_view kAPIHost = "api.tolvex.com";
inline constexpr std::string_view kUploadsHost = "uploads.tolvex.com";

// Names a backend kind. Any text is accepted as a kind; only the two below
// have a base URL.
using SupportedBackend = std::string;
inline constexpr std::string_view SupportedBackendAPI = "api";
inline constexpr std::string_view SupportedBackendUploads = "uploads";

// A record that decodes itself from the JSON text of one value.
class JSONUnmarshaler {
 public:
  virtual ~JSONUnmarshaler() = default;
  // `data` is one well-formed JSON value without surrounding white space.
  virtual Status UnmarshalJSON(std::string_view data) = 0;
  // True when `UnmarshalJSON` itself refuses, with an error and without
  // changing the record, any text that is not exactly one well-formed JSON
  // value; the transport then spares the body its own validating pass.
  virtual bool ValidatesInput() const { return false; }
};

// What one call may ask beyond its request. The defaults give the plain
// call: no retry unless `MaxNetworkRetries` asks for one, no idempotency key
// unless retries are on, the transport's own time limit.
struct CallOptions {
  // How many times a failed attempt may be retried; no value: the global
  // `MaxNetworkRetries` at the time of the call. Retried are: no connection,
  // a connection lost before a whole answer, a time limit, the statuses 409,
  // 429, 500, 502, 503 and 504, and any refusal (400 and above) whose
  // "Tolvex-Should-Retry" header says "true"; never an answer that says
  // "false", a redirect, or an accepted answer that arrived whole. Waits between attempts
  // grow from 0.5 s to at most 8 s, with full jitter, and are at least the
  // answer's "Retry-After" (up to a minute).
  std::optional<int> max_network_retries;
  // Sent as "Idempotency-Key" on a POST; when empty and retries are on, a
  // random UUID is made for the call. Every attempt of a call sends the same
  // key, so that the service creates at most one object however many
  // attempts reach it. GET requests carry none.
  std::string idempotency_key;
  // A limit for the whole call, retries and waits included; no value: each
  // attempt has the transport's own limit.
  std::optional<std::chrono::milliseconds> timeout;

  // What a long transfer adds, passed on to the `Request` of every attempt
  // (see `Transfer`): with a body source, the call's own body is not sent.
  Transfer transfer;
  // A cap on the attempts per second of the backend's calls (see
  // `Backend::Pacing`); no value: the global `MaxRequestsPerSecond`; 0 or
  // less: none. Calls that share a backend share its schedule.
  std::optional<double> max_requests_per_second;
  // Once cancelled, ends a wait between attempts (or for the pacer's turn)
  // at once, with kCancelled and no further attempt. (An attempt in
  // progress stops through `transfer.watch`.) Not owned; may be null.
  const CancellationToken* cancel = nullptr;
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
  SupportedBackend Type;
  std::string URL;  // without trailing slash; empty for an unknown kind
  std::shared_ptr<Transport> HTTPClient;
  // Set when the base URL came from an environment override that was
  // refused; every request then fails with it, and nothing is sent.
  Status url_err;
  // The pacer of this backend's calls, shared with its copies.
  std::shared_ptr<internal::Pacer> pacer = internal::NewPacer();

  BackendConfiguration() = default;
  BackendConfiguration(SupportedBackend type, std::string url, std::shared_ptr<Transport> client)
      : Type(std::move(type)), URL(std::move(url)), HTTPClient(std::move(client)) {}

  Status Call(std::string_view method, std::string_view path, std::string_view key,
              const FormValues* form, JSONUnmarshaler* v,
              const CallOptions& options = {}) const override;
  Status CallMultipart(std::string_view method, std::string_view path, std::string_view key,
                       std::string_view boundary, std::string_view body, JSONUnmarshaler* v,
                       const CallOptions& options = {}) const override;
  PacingStats Pacing() const override;

  // Builds an authenticated request to URL + path (a "/" is put in front of a
  // path that lacks one). Sets "Authorization" (basic, `key` as user name, no
  // password), "Tolvex-Version", "User-Agent" and "Content-Type" (as given).
  // `body` is borrowed. An empty method is a GET. Fails with kInvalidArgument
  // and one log line, sending nothing, when the method is not an HTTP token,
  // when the path or the content type holds a control byte (NUL, CR, LF...),
  // when the URL does not parse (such as a malformed percent-escape), or when
  // the base URL was refused.
  Result<Request> NewRequest(std::string_view method, std::string_view path, std::string_view key,
                             std::string_view contentType,
                             std::optional<std::string_view> body) const;

  // Sends `req`, reads the whole answer, turns a status of 400 or more into
  // an `Error` (or a plain error holding the body, of kind kUnknown), a
  // redirect into an error (redirects are never followed, so that the key
  // never travels to another host), and decodes an accepted answer into `v`
  // when given (kDataLoss when it does not decode). Retries as `options`
  // says; the request is sent again as it is, body bytes and headers alike.
  // Every error that came with an answer carries its status and request id.
  // The secret key never appears in a log line or an error text.
  Status Do(const Request& req, JSONUnmarshaler* v, const CallOptions& options = {}) const;
};

}  // namespace tolvex

#endif  // TOLVEX_BACKEND_H_
