#include "tolvex/fileupload_params.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

#include "internal/multipart.h"
#include "internal/upload_body.h"

namespace tolvex {
namespace {

// "\r\n--" + boundary + "--\r\n".
constexpr size_t kClosingSize = 4 + 2 * internal::kBoundaryBytes + 4;
// The pieces in which a file is read into the body.
constexpr size_t kPiece = size_t{1} << 18;
// Room for the delimiters and header lines around the purpose and the name.
constexpr size_t kFramingSlack = 512;
// Room past the file's announced end for the read that finds the end: one
// byte tells whether there is more.
constexpr size_t kTailRoom = 1;

// Reads up to `want` bytes of `file` straight onto the end of `body`: the
// body grows by `want`, the read fills the new tail, and the body shrinks
// back to what was read (to its old size on error).
Result<size_t> ReadIntoTail(tolvex::File* file, size_t want, std::string* body) {
  const size_t old = body->size();
  body->resize(old + want);
  Result<size_t> got = file->Read(body->data() + old, want);
  body->resize(old + (got.err.ok() ? *got.value : 0));
  return got;
}

// Copies `file` from its position to its end onto the end of `body`, reading
// straight into the body's tail, with `before_read` (when given) called
// before each read. `remaining` is what the file said it holds (no value
// when it cannot tell); the body has room for it and `kTailRoom` more
// already.
Status CopyFile(tolvex::File* file, std::optional<int64_t> remaining, std::string* body,
                const std::function<Status()>& before_read) {
  bool known = remaining.has_value();
  size_t left = known ? static_cast<size_t>(*remaining) : 0;
  for (;;) {
    if (before_read) {
      if (Status err = before_read(); !err.ok()) return err;
    }
    // The last piece asks for more than the file should still hold: when it
    // comes back with exactly what was left, the file ended where it said,
    // and no further read is needed to find that out.
    const bool last = known && left <= kPiece;
    const size_t want = last ? left + kTailRoom : kPiece;
    Result<size_t> got = ReadIntoTail(file, want, body);
    if (!got.err.ok()) return got.err;
    if (*got.value == 0) return Status();  // the end (a file that shrank too)
    if (last && *got.value == left) return Status();
    if (known && *got.value > left) known = false;  // the file grew: go on without a size
    if (known) left -= *got.value;
  }
}

}  // namespace

Result<std::string> FileUploadParams::AppendDetails(std::string* body) const {
  return internal::AppendUploadDetails(*this, body, nullptr);
}

Result<std::string> internal::AppendUploadDetails(const FileUploadParams& params, std::string* body,
                                                  const std::function<Status()>& before_read) {
  tolvex::File* const file = params.File;
  std::string boundary = internal::NewBoundary();
  try {
    std::string name;
    std::optional<int64_t> remaining;
    if (file != nullptr) {
      name = internal::QuotedFileName(file->name());
      remaining = file->Remaining();
    }
    // One allocation for the whole body when the file's size is known.
    body->reserve(body->size() + kFramingSlack + params.Purpose.size() + name.size() +
                  static_cast<size_t>(remaining.value_or(0)) + kTailRoom + kClosingSize);
    // Fresh memory costs a page fault per 4 KiB, which bounds the copy of a large file at a
    // fraction of memcpy speed; asking for huge pages on the reserved span cuts the faults
    // 512-fold.
    if (constexpr uintptr_t kHuge = uintptr_t{2} << 20; body->capacity() >= 4 * kHuge) {
      const auto data = reinterpret_cast<uintptr_t>(body->data());
      const uintptr_t begin = (data + kHuge - 1) & ~(kHuge - 1);
      const uintptr_t end = (data + body->capacity()) & ~(kHuge - 1);
      if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    internal::AppendUploadHead(body, boundary, params.Purpose, file != nullptr ? &name : nullptr);
    if (file != nullptr) {
      if (Status err = CopyFile(file, remaining, body, before_read); !err.ok()) {
        return {std::string(), err};
      }
    }
    internal::AppendUploadTail(body, boundary);
  } catch (const std::bad_alloc&) {
    return {std::string(),
            Status(StatusCode::kResourceExhausted, "multipart body: too large to hold in memory")};
  } catch (const std::length_error&) {
    return {std::string(),
            Status(StatusCode::kResourceExhausted, "multipart body: too large to hold in memory")};
  }
  return {std::move(boundary), Status()};
}

}  // namespace tolvex
