/*
 * Implements a status value whose details sit in a shared, immutable Rep, and the JSON text of the
 * API error it may carry. A null `rep_` reads as success, so the accessors test for it before
 * looking inside. Otherwise the Rep holds either plain text or a whole Error, and Text() and the
 * stream operator render whichever is there. Details of an HTTP answer are added by building a new
 * Rep, never by changing one in place.
 */
#include "tolvex/error.h"

#include <ostream>
#include <utility>
#include <variant>

#include "internal/format.h"

namespace tolvex {

struct Status::Rep {
  std::variant<std::string, Error> value;
  StatusCode code = StatusCode::kUnknown;
  int64_t http_status = 0;
  std::string request_id;
  std::optional<std::chrono::seconds> retry_after;
};

std::string_view StatusCodeToString(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return "OK";
    case StatusCode::kCancelled:
      return "CANCELLED";
    case StatusCode::kUnknown:
      return "UNKNOWN";
    case StatusCode::kInvalidArgument:
      return "INVALID_ARGUMENT";
    case StatusCode::kDeadlineExceeded:
      return "DEADLINE_EXCEEDED";
    case StatusCode::kResourceExhausted:
      return "RESOURCE_EXHAUSTED";
    case StatusCode::kFailedPrecondition:
      return "FAILED_PRECONDITION";
    case StatusCode::kUnavailable:
      return "UNAVAILABLE";
    case StatusCode::kDataLoss:
      return "DATA_LOSS";
    case StatusCode::kApiError:
      return "API_ERROR";
    case StatusCode::kNotFound:
      return "NOT_FOUND";
    case StatusCode::kPermissionDenied:
      return "PERMISSION_DENIED";
  }
  // Reached by a value that no case names, such as an integer cast to the enum.
  return "UNKNOWN";
}

std::ostream& operator<<(std::ostream& os, StatusCode code) {
  return os << StatusCodeToString(code);
}

Status::Status(StatusCode code, std::string text)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), code, 0, {}, std::nullopt})) {}

Status Status::FromText(std::string text) { return Status(StatusCode::kUnknown, std::move(text)); }

Status::Status(Error error) {
  Rep rep{std::move(error), StatusCode::kApiError, 0, {}, std::nullopt};
  // Refers to the Error inside `rep`, since the parameter has been moved from; its fields must be
  // read before `rep` itself is moved below.
  const Error& e = std::get<Error>(rep.value);
  rep.http_status = e.HTTPStatusCode;
  rep.request_id = e.RequestID;
  rep_ = std::make_shared<const Rep>(std::move(rep));
}

StatusCode Status::code() const noexcept { return rep_ == nullptr ? StatusCode::kOk : rep_->code; }

std::string Status::Text() const {
  if (rep_ == nullptr) return {};
  if (const auto* text = std::get_if<std::string>(&rep_->value)) return *text;
  return std::get<Error>(rep_->value).Text();
}

const Error* Status::api_error() const noexcept {
  // Null for a plain-text status too. The pointer leads into the shared Rep, so it is valid only
  // while some Status still holds that Rep.
  return rep_ == nullptr ? nullptr : std::get_if<Error>(&rep_->value);
}

int64_t Status::http_status() const noexcept { return rep_ == nullptr ? 0 : rep_->http_status; }

const std::string& Status::request_id() const noexcept {
  // The return is by reference, so a success needs an empty string that outlives the call.
  static const std::string kNone;
  return rep_ == nullptr ? kNone : rep_->request_id;
}

std::optional<std::chrono::seconds> Status::retry_after() const noexcept {
  return rep_ == nullptr ? std::nullopt : rep_->retry_after;
}

Status Status::WithAnswer(int64_t http_status, std::string request_id,
                          std::optional<std::chrono::seconds> retry_after) const {
  // A success has no Rep to hold the answer's details, so they are dropped.
  if (rep_ == nullptr) return *this;
  // Works on a copy, because other Status objects may share this Rep.
  Rep rep = *rep_;
  if (Error* e = std::get_if<Error>(&rep.value)) {
    e->HTTPStatusCode = http_status;
    // Copied here, because the string is moved into the Rep just below.
    e->RequestID = request_id;
  }
  rep.http_status = http_status;
  rep.request_id = std::move(request_id);
  rep.retry_after = retry_after;
  Status out;
  out.rep_ = std::make_shared<const Rep>(std::move(rep));
  return out;
}

std::ostream& operator<<(std::ostream& os, const Status& status) {
  os << status.code();
  if (!status.ok()) os << ": " << status.Text();
  return os;
}

std::string Error::Text() const {
  std::string out;
  out.reserve(32 + Type.size() + Msg.size() + Code.size() + Param.size());
  out += "{\"type\":";
  internal::AppendJSONString(&out, Type);
  out += ",\"message\":";
  internal::AppendJSONString(&out, Msg);
  // Type and message are written even when empty, while an empty code or param leaves out its key.
  if (!Code.empty()) {
    out += ",\"code\":";
    internal::AppendJSONString(&out, Code);
  }
  if (!Param.empty()) {
    out += ",\"param\":";
    internal::AppendJSONString(&out, Param);
  }
  out += '}';
  return out;
}

}  // namespace tolvex
