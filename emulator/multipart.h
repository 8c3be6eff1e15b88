// A streaming reader of multipart/form-data bodies: part headers are handed over whole, part
// contents as they arrive, and nothing larger than one part's header block is ever buffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::emulator {

// The header block of one part.
struct PartHead {
  std::string name;
  std::optional<std::string> filename;  // absent when the part names no file
  std::string content_type;
};

class MultipartReader {
 public:
  struct Limits {
    size_t max_head_bytes = 8 * 1024;  // one part's header block
    size_t max_parts = 16;
    size_t max_preamble_bytes = 64 * 1024;
  };
  // Called when a part's header block is complete; false stops the reading.
  using OnPart = std::function<bool(const PartHead&)>;
  // Called with the next piece of the current part's content; false stops the reading.
  using OnData = std::function<bool(const char*, size_t)>;

  MultipartReader(std::string boundary, Limits limits, OnPart on_part, OnData on_data);

  // Consumes the next piece of the body. False once the body is malformed, a limit is passed
  // or a callback said stop; error() then tells which.
  bool Feed(const char* data, size_t n);
  // True when the closing delimiter has been read.
  bool complete() const { return state_ == State::kEpilogue; }
  // Parts whose header block was read.
  size_t parts() const { return parts_; }
  // Why Feed failed: empty while it has not, "stopped" when a callback refused.
  const std::string& error() const { return error_; }

  // The boundary parameter of a multipart/form-data Content-Type; nullopt when the type is not
  // multipart/form-data or the boundary is missing or not 1..70 characters.
  static std::optional<std::string> Boundary(std::string_view content_type);

 private:
  enum class State { kPreamble, kAfterDelimiter, kHead, kContent, kEpilogue, kFailed };
  bool Fail(std::string why);
  bool ParseHead(std::string_view block);

  const std::string delimiter_;  // CRLF "--" boundary
  const Limits limits_;
  OnPart on_part_;
  OnData on_data_;
  State state_ = State::kPreamble;
  std::string pending_;  // bytes not yet handed on; bounded by the limits
  uint64_t preamble_ = 0;
  size_t parts_ = 0;
  std::string error_;
};

}  // namespace tolvex::emulator
