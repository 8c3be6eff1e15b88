// The transport core of the Tolvex client: backends and their registry, the
// secret key, authenticated requests, form-encoded and multipart calls, and
// the decoding of answers and refusals.
//
// A backend is one endpoint of the API service together with the HTTP client
// that carries its requests. `GetBackend` hands out one shared backend per
// kind; every backend it makes shares one HTTP client and with it one pool of
// connections.
//
// Log lines go to standard error (or to the sink given to `SetLogSink`), each
// prefixed with the local date and time ("2006/01/02 15:04:05 "). One line is
// written for every request sent, and one for each request that cannot be
// built, sent or read and for each refusal. The secret key never appears in a
// log line or an error text.
//
// Environment:
//   TOLVEX_API_URL, TOLVEX_UPLOADS_URL  replace the base URL of the "api" and
//       "uploads" kinds (for example http://127.0.0.1:12111/v1). Read when the
//       registry creates that kind's entry. Plain http is accepted only for
//       loopback hosts; a value that is malformed or refused makes every
//       request of that backend fail, naming the variable and the reason.
//   HTTP_PROXY (else http_proxy)  the proxy for every request, https included.
//   NO_PROXY (else no_proxy)      hosts that bypass the proxy.
//   TOLVEX_CA_BUNDLE              a PEM file of root certificates to trust
//       instead of the system's. Peer and host verification stay on.

#ifndef TOLVEX_TOLVEX_H_
#define TOLVEX_TOLVEX_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvex/error.h"

namespace tolvex {

// The API version that the client speaks, sent as "Tolvex-Version".
inline constexpr std::string_view APIVersion = "2014-12-08";
// The version of these bindings, sent in the "User-Agent".
inline constexpr std::string_view ClientVersion = "3.0.1";
// The bindings' name in the "User-Agent".
inline constexpr std::string_view BindingsName = "tolvex-cpp";
// The host names of the two endpoints.
inline constexpr std::string_view APIHost = "api.tolvex.com";
inline constexpr std::string_view UploadsHost = "uploads.tolvex.com";
// The overall limit of one exchange: connecting, sending, waiting, reading.
inline constexpr std::chrono::seconds DefaultTimeout{80};

// Names a backend kind. Any text is accepted as a kind; only the two below
// have a base URL.
using SupportedBackend = std::string;
inline constexpr std::string_view SupportedBackendAPI = "api";
inline constexpr std::string_view SupportedBackendUploads = "uploads";

// The secret API key that clients use by default. Empty until set; write it
// once, before any request is made (it is read without a lock).
extern std::string Key;

// Form values: a multimap from keys to ordered lists of values.
class FormValues {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Appends `value` to the list of `key`.
  void Add(std::string_view key, std::string_view value);

  // The list of `key`, created empty when absent.
  std::vector<std::string>& operator[](std::string_view key);

  // True when the form holds no key (a key with an empty list counts).
  bool empty() const noexcept { return values_.empty(); }

  const Map& values() const noexcept { return values_; }

  // application/x-www-form-urlencoded: keys in ascending byte order, each
  // key's values in the order added, pairs joined by "&". Letters, digits and
  // "-_.~" stay, a space becomes "+", every other byte "%XX".
  std::string Encode() const;

 private:
  Map values_;
};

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

// An HTTP request as the transport sends it.
struct Request {
  std::string Method;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Header;
  // The body, sent from the caller's memory with its length; not owned, it
  // must outlive the exchange. No value: the request has no body.
  std::optional<std::string_view> Body;
};

// The answer to a request.
struct Response {
  long StatusCode = 0;
  std::string Body;
  // Set when the status and headers arrived but the body could not be read
  // whole (reset, short body, time limit).
  Status BodyErr;
};

// The HTTP client seam. Implementations must be safe for use from several
// threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `req` and reads the whole answer into `resp`. Returns an error when
  // no answer arrived (no connection, TLS failure, time limit); an answer
  // whose body failed part way is ok with `resp->BodyErr` set.
  virtual Status RoundTrip(const Request& req, Response* resp) = 0;
};

struct TransportOptions {
  // The overall limit of one exchange.
  std::chrono::milliseconds timeout = DefaultTimeout;
  // A PEM file of roots to trust instead of the system's; empty for the
  // system's (or TOLVEX_CA_BUNDLE when set).
  std::string ca_bundle;
};

// A libcurl transport: pooled keep-alive connections, TLS with verification,
// the proxy variables above, no cookies, no redirects followed. Thread-safe.
std::shared_ptr<Transport> NewCurlTransport(TransportOptions options = {});

// The shared client that the registry gives to every backend it makes.
std::shared_ptr<Transport> DefaultTransport();

// The interface through which callers use a backend. Implementations are
// safe to call from several threads at once.
class Backend {
 public:
  virtual ~Backend() = default;

  // A request whose parameters travel as form values: in the query string
  // for "GET" (any case), else as the body. `form` may be null; `v` (may be
  // null) receives an accepted JSON answer.
  virtual Status Call(std::string_view method, std::string_view path, std::string_view key,
                      const FormValues* form, JSONUnmarshaler* v) const = 0;

  // A request whose body is a complete multipart form with `boundary`.
  virtual Status CallMultipart(std::string_view method, std::string_view path,
                               std::string_view key, std::string_view boundary,
                               std::string_view body, JSONUnmarshaler* v) const = 0;
};

// The implementation of `Backend`: a kind, its base URL and its HTTP client.
struct BackendConfiguration : Backend {
  SupportedBackend Type;
  std::string URL;  // without trailing slash; empty for an unknown kind
  std::shared_ptr<Transport> HTTPClient;
  // Set when the base URL came from an environment override that was
  // refused; every request then fails with it, and nothing is sent.
  Status URLErr;

  BackendConfiguration() = default;
  BackendConfiguration(SupportedBackend type, std::string url, std::shared_ptr<Transport> client)
      : Type(std::move(type)), URL(std::move(url)), HTTPClient(std::move(client)) {}

  Status Call(std::string_view method, std::string_view path, std::string_view key,
              const FormValues* form, JSONUnmarshaler* v) const override;
  Status CallMultipart(std::string_view method, std::string_view path, std::string_view key,
                       std::string_view boundary, std::string_view body,
                       JSONUnmarshaler* v) const override;

  // Builds an authenticated request to URL + path (a "/" is put in front of a
  // path that lacks one). Sets "Authorization" (basic, `key` as user name, no
  // password), "Tolvex-Version", "User-Agent" and "Content-Type" (as given).
  // `body` is borrowed. Fails, with one log line, only when the URL does not
  // parse (such as a malformed percent-escape).
  Result<Request> NewRequest(std::string_view method, std::string_view path,
                             std::string_view key, std::string_view contentType,
                             std::optional<std::string_view> body) const;

  // Sends `req`, reads the whole answer, turns a status of 400 or more into
  // an `Error` (or a plain error holding the body) and decodes an accepted
  // answer into `v` when given.
  Status Do(const Request& req, JSONUnmarshaler* v) const;
};

// Starts the transport core: the HTTP library and the empty registry. Call it
// once at start-up, before any other thread runs; `GetBackend` calls it too.
void Init();

// The backend of `backend`, made on first use and shared afterwards. Never
// fails. Not thread-safe: call it from one thread at a time.
std::shared_ptr<Backend> GetBackend(std::string_view backend);

// Receives each log line, prefix and trailing line feed included.
using LogSink = std::function<void(std::string_view line)>;

// Sends log lines to `sink` instead of standard error; null restores
// standard error. Set it before requests are made.
void SetLogSink(LogSink sink);

}  // namespace tolvex

#endif  // TOLVEX_TOLVEX_H_
