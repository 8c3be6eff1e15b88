#include "internal/upload_body.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/multipart.h"

namespace tolvex::internal {
namespace {

std::function<void(int64_t)>& ReadHook() {
  static std::function<void(int64_t)> hook;
  return hook;
}

}  // namespace

void SetUploadReadHookForTesting(std::function<void(int64_t offset)> hook) {
  ReadHook() = std::move(hook);
}

std::optional<UploadBody> UploadBody::Make(const FileUploadParams& params) {
  if (params.File == nullptr) return std::nullopt;
  const std::optional<int64_t> remaining = params.File->Remaining();
  if (!remaining) return std::nullopt;
  UploadBody body;
  body.boundary_ = NewBoundary();
  const std::string name = QuotedFileName(params.File->name());
  AppendUploadHead(&body.head_, body.boundary_, params.Purpose, &name);
  AppendUploadTail(&body.tail_, body.boundary_);
  body.file_ = params.File;
  body.start_ = params.File->position();
  body.length_ = *remaining;
  return body;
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
      if (const auto& hook = ReadHook()) hook(in_file);
      const size_t want = static_cast<size_t>(std::min<int64_t>(length_ - in_file, n - done));
      // When the rest of the file fits with room to spare, the read asks for
      // one byte more: coming back with exactly the rest shows the end, and
      // saves the read that would look for it. The tail overwrites that byte.
      const bool probe = want < n - done && static_cast<int64_t>(want) == length_ - in_file;
      if (const auto& hook = ReadHook(); probe && hook) hook(length_);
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
    if (in_file == length_ && !ended) {
      // The file's part is whole: the closing delimiter goes out only when
      // the file ends here too.
      if (const auto& hook = ReadHook()) hook(in_file);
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

}  // namespace tolvex::internal
