// Error values of the Tolvex client.
//
// Every operation that can fail gives back a `Status` as its last result. A
// `Status` is either ok, or holds one of two kinds of error:
//   - an `Error`: the API service refused the request and explained why;
//   - a plain text error: the request could not be built, sent or read, the
//     answer could not be decoded, or a refusal could not be understood.
// Errors are returned, never thrown, and are passed up unchanged.
//
// Thread-safety: `Error` and `Status` are values. Distinct objects may be used
// from different threads; a `Status` may be copied and read from several
// threads at once.

#ifndef TOLVEX_ERROR_H_
#define TOLVEX_ERROR_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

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

  // The error's text: the record as compact JSON, members in the order
  // "type", "message", "code", "param", the last two only when not empty.
  // Strings are escaped so that the text is safe to embed in HTML: `<`, `>`
  // and `&` become \u003c, \u003e, \u0026, as do U+2028 and U+2029; bytes that
  // are not valid UTF-8 become \ufffd. Never fails.
  std::string Text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// An error value: ok (the default), an `Error`, or a plain text error.
class [[nodiscard]] Status {
 public:
  // An ok status.
  Status() noexcept = default;

  // A plain text error with the given text. The text may be empty: an empty
  // refusal body still makes an error.
  static Status FromText(std::string text);

  // An API error.
  Status(Error error);  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return rep_ == nullptr; }

  // The error's text: `Error::Text()` for an API error, the plain text
  // otherwise, and the empty string when ok.
  std::string Text() const;

  // The API error, or nullptr when ok or a plain text error.
  const Error* api_error() const noexcept;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// A value together with the error of the operation that made it. On failure
// `value` may be empty or hold an empty record, as each operation documents.
template <typename T>
struct [[nodiscard]] Result {
  std::optional<T> value;
  Status err;
};

}  // namespace tolvex

#endif  // TOLVEX_ERROR_H_
