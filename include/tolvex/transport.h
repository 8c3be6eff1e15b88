// The HTTP client seam of the transport core, and its libcurl
// implementation.
//
// A `Transport` sends one request and reads its whole answer. The backends
// send every request through one; a caller may give a backend a transport of
// its own (a differently configured libcurl transport, or a test double).
// This is the header for those who extend the transport: a transport of its
// own must honour a request's `Transfer` (streamed bodies, the watch, the
// stall limit) for uploads and downloads to stream.

#ifndef TOLVEX_TRANSPORT_H_
#define TOLVEX_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvex/error.h"
#include "tolvex/transfer.h"

namespace tolvex {

// The overall limit of one exchange: connecting, sending, waiting, reading.
inline constexpr std::chrono::seconds kDefaultTimeout{80};

// A request body read in pieces while it is sent, so that it need not be
// held in memory. Its length is known up front. Reads address the body by
// offset, so the body can be sent again from any point (a retry, or a
// transport that starts over on a fresh connection).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length in bytes.
  virtual int64_t size() const = 0;
  // Copies up to `n` (at least 1) bytes of the body from `offset` (below
  // `size()`) into `buf`; returns how many, at least 1. An error ends the
  // exchange, which then fails with it, and the body is not sent whole.
  virtual Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const = 0;
};

// Takes the body of an accepted answer in pieces as it arrives, instead of
// `Response::body`.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The bytes of the body from `offset` on, in order. A request sent again
  // has its answer's body written again from offset 0. An error ends the
  // exchange, which then fails with it (`Response::body_err`).
  virtual Status WriteAt(int64_t offset, std::string_view data) = 0;
};

// Watches an exchange while it runs: called at least every 50 ms with the
// bytes of its body so far (sent, for a request with a `BodySource`, else
// received) and their total (-1 when not known). Returning false cancels
// the exchange, which then fails with kCancelled.
using TransferWatch = std::function<bool(const Progress&)>;

// What a long transfer adds to an exchange; a plain exchange has none of it.
struct Transfer {
  // The body read while it is sent, in place of `Request::body`; not owned.
  const BodySource* body_source = nullptr;
  // Takes the body of an answer with a status below 300, in place of
  // `Response::body` (which then stays empty); other answers' bodies go to
  // `Response::body` as usual. Not owned. The request asks for the body as
  // stored ("Accept-Encoding: identity"); an accepted answer other than a
  // 200, or whose body is coded all the same, fails (kDataLoss, in
  // `Response::body_err`) before a byte of it reaches the sink.
  BodySink* body_sink = nullptr;
  // Watches the exchange; empty: nothing watches it.
  TransferWatch watch = {};
  // When set, the exchange fails with kDeadlineExceeded once no byte has
  // moved for this long (zero: never), and the transport's own limit on the
  // whole exchange does not apply (`Request::timeout` still does).
  std::optional<std::chrono::seconds> stall_timeout = {};
  // Read by the backend between attempts: once cancelled, a wait for a
  // retry (or for the pacer's turn) ends at once with kCancelled. (An
  // attempt stops through `watch`.) Not owned; may be null.
  const CancellationToken* cancel = nullptr;

  // Whether anything is set.
  bool any() const {
    return body_source != nullptr || body_sink != nullptr || watch || stall_timeout.has_value();
  }
};

// An HTTP request as the transport sends it.
struct Request {
  // "GET", "POST", ...; empty: "GET".
  std::string method;
  // The whole URL, query string included.
  std::string url;
  // The header fields to send, in order.
  std::vector<std::pair<std::string, std::string>> header;
  // The body, sent from the caller's memory with its length; not owned, it
  // must outlive the exchange. No value: the request has no body.
  std::optional<std::string_view> body;
  // A limit for this exchange shorter than the transport's own; no value:
  // the transport's.
  std::optional<std::chrono::milliseconds> timeout = {};
  // What a long transfer adds; none for a plain exchange.
  Transfer transfer;
};

// The answer to a request.
struct Response {
  // The HTTP status, such as 200.
  long status_code = 0;
  // The answer's header fields, in the order received.
  std::vector<std::pair<std::string, std::string>> header;
  // The body, unless it went to the request's `transfer.body_sink`.
  std::string body;
  // Set when the status and headers arrived but the body could not be read
  // whole (reset, short body, time limit, more than the size limit, or an
  // error of the request's `transfer.body_sink`).
  Status body_err;
  // With `body_err`: the error is the body sink's own, not the exchange's,
  // so sending the request again would not mend it.
  bool body_err_from_sink = false;

  // The value of the last header field named `name` (compared without
  // regard to case), or no value.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// The HTTP client seam. Implementations must be safe for use from several
// threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `req` and reads the whole answer into `resp`. Returns an error when
  // no answer arrived (no connection, TLS failure, time limit), with the kind
  // that says so (kUnavailable, kFailedPrecondition, kDeadlineExceeded...);
  // an answer whose body failed part way is ok with `resp->body_err` set.
  // Error texts never hold a proxy's password.
  virtual Status RoundTrip(const Request& req, Response* resp) = 0;
};

// How `NewCurlTransport` sets up its transport.
struct TransportOptions {
  // The overall limit of one exchange.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // A PEM file of roots to trust instead of the system's; empty for the
  // system's (or TOLVEX_CA_BUNDLE when set). Read once, from the transport's
  // first https call on, beside its first TCP handshake, and shared by all
  // of its connections; a file that cannot be read fails the calls that
  // connect with kFailedPrecondition.
  std::string ca_bundle = {};
  // The largest answer body read; a larger one fails with kResourceExhausted,
  // before it is read when its length is announced.
  int64_t max_response_bytes = int64_t{64} << 20;
};

// A libcurl transport: pooled keep-alive connections, TLS with verification,
// the proxy variables above, no cookies, no redirects followed. Thread-safe.
std::shared_ptr<Transport> NewCurlTransport(TransportOptions options = {});

// The shared client that the registry gives to every backend it makes.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace tolvex

#endif  // TOLVEX_TRANSPORT_H_
