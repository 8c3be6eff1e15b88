#include "internal/upload_body.h"

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "internal/random.h"

namespace tolvex::internal {
namespace {

// The pieces in which a file read to its end is read into the body.
constexpr size_t kPiece = size_t{1} << 18;

std::function<void(int64_t)>& ReadHook() {
  static std::function<void(int64_t)> hook;
  return hook;
}

void CallReadHook(int64_t offset) {
  if (const auto& hook = ReadHook()) hook(offset);
}

// The head of the body: the "purpose" part when `purpose` is not empty,
// then, when `quoted_file_name` is given, the header of the "file" part up
// to where its content starts.
std::string Head(std::string_view boundary, std::string_view purpose,
                 const std::string* quoted_file_name) {
  std::string out;
  auto delimiter = [&] {
    out.append(out.empty() ? "--" : "\r\n--").append(boundary).append("\r\n");
  };
  if (!purpose.empty()) {
    delimiter();
    out.append("Content-Disposition: form-data; name=\"purpose\"\r\n\r\n").append(purpose);
  }
  if (quoted_file_name != nullptr) {
    delimiter();
    out.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
        .append(*quoted_file_name)
        .append("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
  }
  return out;
}

}  // namespace

void SetUploadReadHookForTesting(std::function<void(int64_t offset)> hook) {
  ReadHook() = std::move(hook);
}

Result<UploadBody> UploadBody::Make(const FileUploadParams& params, Read read) {
  Result<std::string> boundary = NewBoundary();
  if (!boundary.ok()) return {std::nullopt, std::move(boundary.err)};
  UploadBody body;
  body.boundary_ = std::move(*boundary.value);
  body.file_ = params.File;
  if (params.File == nullptr) {
    body.head_ = Head(body.boundary_, params.Purpose, nullptr);
    body.length_ = 0;
  } else {
    const std::string name = QuotedFileName(params.File->name());
    body.head_ = Head(body.boundary_, params.Purpose, &name);
    body.start_ = params.File->position();
    const std::optional<int64_t> remaining = params.File->Remaining();
    body.hint_ = remaining.value_or(-1);
    if (read == Read::kFixed && remaining) body.length_ = *remaining;
  }
  body.tail_.append("\r\n--").append(body.boundary_).append("--\r\n");
  return {std::move(body), Status()};
}

Result<size_t> UploadBody::Grew() const {
  return {std::nullopt,
          Status(StatusCode::kDataLoss,
                 fmt::format("read {}: the file grew while it was sent: it holds more than the {} "
                             "bytes announced",
                             file_->name(), length_))};
}

int64_t UploadBody::size() const {
  return static_cast<int64_t>(head_.size()) + length_ + static_cast<int64_t>(tail_.size());
}

Result<size_t> UploadBody::ReadAt(int64_t offset, char* buf, size_t n) const {
  const auto head = static_cast<int64_t>(head_.size());
  size_t done = 0;
  bool ended = false;  // a read in this call found the file's end where it should be
  // The head, then the file's bytes, then the tail, as far as `n` reaches.
  while (done < n && offset < size()) {
    if (offset < head) {
      const size_t k = std::min(n - done, static_cast<size_t>(head - offset));
      std::memcpy(buf + done, head_.data() + offset, k);
      done += k;
      offset += static_cast<int64_t>(k);
      continue;
    }
    const int64_t in_file = offset - head;
    if (in_file < length_) {
      CallReadHook(in_file);
      const size_t want = static_cast<size_t>(std::min<int64_t>(length_ - in_file, n - done));
      // When the rest of the file fits with room to spare, the read asks for
      // one byte more: coming back with exactly the rest shows the end, and
      // saves the read that would look for it. The tail overwrites that byte.
      const bool probe = want < n - done && static_cast<int64_t>(want) == length_ - in_file;
      if (probe) CallReadHook(length_);
      Result<size_t> got = file_->ReadAt(buf + done, want + (probe ? 1 : 0), start_ + in_file);
      if (!got.err.ok()) return got;
      if (probe && *got.value > want) return Grew();
      ended = probe && *got.value == want;
      if (*got.value == 0) {
        return {std::nullopt,
                Status(StatusCode::kDataLoss,
                       fmt::format("read {}: the file shrank while it was sent: it ended after "
                                   "{} of the {} bytes announced",
                                   file_->name(), in_file, length_))};
      }
      done += *got.value;
      offset += static_cast<int64_t>(*got.value);
      // A short read ends this piece; the next read goes on from there.
      if (*got.value < want) break;
      continue;
    }
    if (in_file == length_ && !ended && file_ != nullptr) {
      // The file's part is whole: the closing delimiter goes out only when
      // the file ends here too.
      CallReadHook(in_file);
      char probe;
      Result<size_t> got = file_->ReadAt(&probe, 1, start_ + length_);
      if (!got.err.ok()) return got;
      if (*got.value != 0) return Grew();
    }
    const int64_t in_tail = in_file - length_;
    const size_t k = std::min(n - done, static_cast<size_t>(tail_.size() - in_tail));
    std::memcpy(buf + done, tail_.data() + in_tail, k);
    done += k;
    offset += static_cast<int64_t>(k);
  }
  return {done, Status()};
}

Status UploadBody::AppendTo(std::string* out, const std::function<Status()>& before_read) const {
  try {
    if (fixed()) {
      // One byte more than the body, for the read that finds the file's end.
      const size_t old = out->size();
      const auto whole = static_cast<size_t>(size());
      out->resize(old + whole + 1);
      for (size_t done = 0; done < whole;) {
        Result<size_t> got =
            ReadAt(static_cast<int64_t>(done), out->data() + old + done, whole + 1 - done);
        if (!got.ok()) {
          out->resize(old + done);
          return got.err;
        }
        done += *got.value;
      }
      out->resize(old + whole);
      return Status();
    }
    // One allocation for the whole body when the file's size is known.
    out->reserve(out->size() + head_.size() + static_cast<size_t>(std::max<int64_t>(hint_, 0)) + 1 +
                 tail_.size());
    // Fresh memory costs a page fault per 4 KiB, which holds the copy of a
    // large file below the speed of sending it: huge pages on the reserved
    // span cut the faults 512-fold (a 256 MiB `New` at 0.8x the curl CLI
    // without them, 0.97x with them; docs/performance.md).
    if (constexpr uintptr_t kHuge = uintptr_t{2} << 20; out->capacity() >= 4 * kHuge) {
      const auto data = reinterpret_cast<uintptr_t>(out->data());
      const uintptr_t begin = (data + kHuge - 1) & ~(kHuge - 1);
      const uintptr_t end = (data + out->capacity()) & ~(kHuge - 1);
      if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    out->append(head_);
    if (Status err = CopyToEnd(out, before_read); !err.ok()) return err;
    out->append(tail_);
    return Status();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Status(StatusCode::kResourceExhausted, "multipart body: too large to hold in memory");
}

Status UploadBody::CopyToEnd(std::string* out, const std::function<Status()>& before_read) const {
  // What the file should still hold, while its size is to be trusted.
  std::optional<size_t> left;
  if (hint_ >= 0) left = static_cast<size_t>(hint_);
  for (int64_t in_file = 0;;) {
    if (before_read && hint_ < 0) {
      if (Status err = before_read(); !err.ok()) return err;
    }
    CallReadHook(in_file);
    // The last piece asks for one byte more than the file should still hold:
    // when it comes back with exactly what was left, the file ended where it
    // said, and no further read is needed to find that out.
    const bool last = left && *left <= kPiece;
    const size_t want = last ? *left + 1 : kPiece;
    // The read fills the body's new tail, which then shrinks back to what
    // was read.
    const size_t old = out->size();
    out->resize(old + want);
    Result<size_t> got = file_->Read(out->data() + old, want);
    out->resize(old + (got.ok() ? *got.value : 0));
    if (!got.ok()) return got.err;
    if (*got.value == 0 || (last && *got.value == *left)) return Status();
    in_file += static_cast<int64_t>(*got.value);
    if (left) left = *got.value < *left ? std::optional(*left - *got.value) : std::nullopt;
  }
}

std::string QuotedFileName(std::string_view path) {
  // The last element of the path, as for a POSIX path.
  std::string_view base;
  if (path.empty()) {
    base = ".";
  } else {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) {
      base = "/";
    } else {
      const size_t slash = path.rfind('/');
      base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    }
  }
  std::string out;
  out.reserve(base.size() + 8);
  for (const char c : base) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tolvex::internal
