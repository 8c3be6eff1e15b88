// Error values of the Tolvex client.
//
// Every operation that can fail gives back a `Status` as its last result. A
// `Status` is either ok, or holds one of two kinds of error:
//   - an `Error`: the API service refused the request and explained why;
//   - a plain text error: the request could not be built, sent or read, the
//     answer could not be decoded, or a refusal could not be understood.
//
// Errors are returned, never thrown, and are passed up unchanged.
//
// A program tells the kinds of failure apart by `Status::code()`, never by
// the text, whose wording belongs to the layers below. An error that came
// with an answer also carries the answer's HTTP status, its `Request-Id`
// (quote it to support) and, for a refusal, its `Retry-After`.
//
// Thread-safety: `Error` and `Status` are values. Distinct objects may be used
// from different threads; a `Status` may be copied and read from several
// threads at once.

#ifndef TOLVEX_ERROR_H_
#define TOLVEX_ERROR_H_

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex {

// What kind of failure a `Status` holds.
enum class StatusCode {
  kOk = 0,
  // The call was cancelled by its caller.
  kCancelled,
  // An answer that could not be understood: a refusal without an error
  // object, a redirect (never followed), or a failure of no other kind.
  kUnknown,
  // The request could not be built from what was given (a refused method,
  // path or base URL, no parameters, a file that cannot be opened for
  // another reason than those of kNotFound and kPermissionDenied); nothing
  // was sent.
  kInvalidArgument,
  // A time limit ran out before a whole answer arrived.
  kDeadlineExceeded,
  // Something was larger than allowed: an answer past the size limit, a
  // body that does not fit in memory.
  kResourceExhausted,
  // The call cannot succeed as the client is set up: TLS verification
  // failed, no HTTP client is configured.
  kFailedPrecondition,
  // No connection, or a connection lost before a whole answer arrived.
  // Usually worth retrying.
  kUnavailable,
  // An accepted answer that could not be read or decoded, or a file that
  // could not be read while its body was built.
  kDataLoss,
  // The service refused the request with an error object: `api_error()`.
  kApiError,
  // A local file that does not exist (opening it failed with ENOENT or
  // ENOTDIR); nothing was sent.
  kNotFound,
  // A local file that may not be opened (EACCES, EPERM); nothing was sent.
  kPermissionDenied,
};

// "OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
// "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "UNAVAILABLE", "DATA_LOSS",
// "API_ERROR", "NOT_FOUND", "PERMISSION_DENIED".
std::string_view StatusCodeToString(StatusCode code);
// Writes `StatusCodeToString(code)`.
std::ostream& operator<<(std::ostream& os, StatusCode code);

// What kind of refusal the service reported ("invalid_request_error", ...).
// The client defines no values; it carries whatever text the service sends.
using ErrorType = std::string;

// The service's finer code for a refusal ("resource_missing", ...), if any.
using ErrorCode = std::string;

// The API error returned when the service refuses a request with an error
// object. Made by the transport for each refused answer; owned by the caller.
struct Error {
  ErrorType Type;              // "type" of the service's error object
  std::string Msg;             // "message"
  ErrorCode Code;              // "code"; empty when the service sent none
  std::string Param;           // "param"; empty when the service sent none
  int64_t HTTPStatusCode = 0;  // status of the refusing answer; never in the text
  std::string RequestID = {};  // its "Request-Id" header; never in the text

  // The error's text: the record as compact JSON, members in the order
  // "type", "message", "code", "param", the last two only when not empty.
  // Strings are escaped so that the text is safe to embed in HTML: `<`, `>`
  // and `&` become \u003c, \u003e, \u0026, as do U+2028 and U+2029; bytes that
  // are not valid UTF-8 become \ufffd. Never fails.
  std::string Text() const;

  // Whether every member is equal.
  friend bool operator==(const Error&, const Error&) = default;
};

// An error value: ok (the default), an `Error`, or a plain text error.
class [[nodiscard]] Status {
 public:
  // An ok status.
  Status() noexcept = default;

  // A plain text error of kind `code` (not kOk nor kApiError) with the given
  // text. The text may be empty: an empty refusal body still makes an error.
  Status(StatusCode code, std::string text);

  // A plain text error of kind kUnknown.
  static Status FromText(std::string text);

  // An API error, of kind kApiError.
  Status(Error error);  // NOLINT(google-explicit-constructor)

  // Whether this is no error (`code()` is kOk).
  bool ok() const noexcept { return rep_ == nullptr; }

  // The kind of error; kOk when ok.
  StatusCode code() const noexcept;

  // The error's text: `Error::Text()` for an API error, the plain text
  // otherwise, and the empty string when ok.
  std::string Text() const;

  // The API error, or nullptr when ok or a plain text error.
  const Error* api_error() const noexcept;

  // The HTTP status of the answer that the error came with; 0 when no
  // answer arrived.
  int64_t http_status() const noexcept;

  // The "Request-Id" header of that answer; empty when there was none.
  const std::string& request_id() const noexcept;

  // The "Retry-After" of that answer, in whole seconds, when it had one.
  std::optional<std::chrono::seconds> retry_after() const noexcept;

  // This error with what came back with it: the HTTP status, the request id
  // and the "Retry-After". The text, the kind and an API error's fields are
  // kept (the API error's `HTTPStatusCode` and `RequestID` are set too). An
  // ok status stays ok.
  Status WithAnswer(int64_t http_status, std::string request_id,
                    std::optional<std::chrono::seconds> retry_after) const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// "CODE: text", or "OK".
std::ostream& operator<<(std::ostream& os, const Status& status);

// A value or the error of the operation that made it. Operations other than
// `New` and `Get` give exactly one of the two; `New` and `Get` give
// an empty record with their error. A default-made `Result` holds an error
// (kUnknown), never a success. Use it as `if (!r) ...r.status()...; r->ID`,
// or `auto [value, err] = ...`.
template <typename T>
struct [[nodiscard]] Result {
  // The value; on failure none, or the empty record of `New` and `Get`.
  std::optional<T> value;
  // The error; ok on success.
  Status err = Status(StatusCode::kUnknown, "the result was never set");

  // Whether the operation succeeded.
  bool ok() const noexcept { return err.ok(); }
  // `ok()`.
  explicit operator bool() const noexcept { return ok(); }
  // The error, `err`; ok on success.
  const Status& status() const noexcept { return err; }

  // The value; it must be there (`ok()`, or a `New`/`Get` record).
  T& operator*() & { return *value; }
  // The value, read only; it must be there.
  const T& operator*() const& { return *value; }
  // The value, moved out; it must be there.
  T&& operator*() && { return *std::move(value); }
  // The value's members; it must be there.
  T* operator->() { return &*value; }
  // The value's members, read only; it must be there.
  const T* operator->() const { return &*value; }
};

}  // namespace tolvex

#endif  // TOLVEX_ERROR_H_
