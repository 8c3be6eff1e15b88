// Error values for the emulator: operations that can fail return a Status or a Result<T>
// instead of throwing.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tolvex::emulator {

// The outcome of an operation without a value: ok, or a human-readable error message.
class Status {
 public:
  Status() = default;
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  // The error message; empty when ok().
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}

  std::string message_;
  bool failed_ = false;
};

// Either a value of type T or an error message.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Status error) : state_(std::in_place_index<1>, error.message()) {}  // NOLINT: implicit

  bool ok() const { return state_.index() == 0; }
  // Precondition: ok().
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  // Precondition: !ok().
  const std::string& error() const { return std::get<1>(state_); }
  Status status() const { return ok() ? Status() : Status::Error(error()); }

 private:
  std::variant<T, std::string> state_;
};

}  // namespace tolvex::emulator
