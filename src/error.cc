#include "tolvex/error.h"

#include <variant>

#include "internal/format.h"

namespace tolvex {

struct Status::Rep {
  std::variant<std::string, Error> value;
};

Status Status::FromText(std::string text) {
  Status status;
  status.rep_ = std::make_shared<const Rep>(Rep{std::move(text)});
  return status;
}

Status::Status(Error error) : rep_(std::make_shared<const Rep>(Rep{std::move(error)})) {}

std::string Status::Text() const {
  if (rep_ == nullptr) return {};
  if (const auto* text = std::get_if<std::string>(&rep_->value)) return *text;
  return std::get<Error>(rep_->value).Text();
}

const Error* Status::api_error() const noexcept {
  return rep_ == nullptr ? nullptr : std::get_if<Error>(&rep_->value);
}

std::string Error::Text() const {
  std::string out;
  out.reserve(32 + Type.size() + Msg.size() + Code.size() + Param.size());
  out += "{\"type\":";
  internal::AppendJSONString(&out, Type);
  out += ",\"message\":";
  internal::AppendJSONString(&out, Msg);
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
