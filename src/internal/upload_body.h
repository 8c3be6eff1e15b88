// The multipart body of an upload: the one writer of its bytes, streamed or
// written into a buffer.

#ifndef TOLVEX_INTERNAL_UPLOAD_BODY_H_
#define TOLVEX_INTERNAL_UPLOAD_BODY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tolvex/file.h"
#include "tolvex/fileupload_params.h"
#include "tolvex/transport.h"

namespace tolvex::internal {

// The body of an upload: the head (the "purpose" part when a purpose is
// given, then the "file" part's header when a file is given), the file's
// bytes, and the tail (the closing delimiter). The file is borrowed.
class UploadBody final : public BodySource {
 public:
  // How the body reads its file.
  enum class Read {
    // From its position to its end, however long it is by then, moving its
    // position there: a body written once into a buffer.
    kToEnd,
    // From the position it has now, for the length it has now, leaving its
    // position alone: a body that may be read again (a retry). A file that
    // cannot tell its size (a pipe, a kernel file) is read `kToEnd` instead.
    kFixed,
  };

  // The body of `params` with a fresh boundary. Fails only when the secure
  // random source does.
  static Result<UploadBody> Make(const FileUploadParams& params, Read read);

  const std::string& boundary() const noexcept { return boundary_; }

  // Whether the body's length is fixed before it is read (`Read::kFixed`, or
  // no file): only then may it be streamed through `size` and `ReadAt`.
  bool fixed() const noexcept { return length_ >= 0; }

  // The body's length; for a fixed body only.
  int64_t size() const override;

  // The bytes from `offset`; for a fixed body only. A read that fails, a
  // file that ends before its length (it shrank) and a file with bytes
  // beyond it (it grew) fail the read with kDataLoss, so that the body never
  // goes out whole with bytes that do not match its length.
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const override;

  // Appends the whole body to `out`, the file's bytes read straight into it,
  // with `before_read` (when given) called before each read of a file that
  // cannot tell its size: an error it returns ends the body with that error.
  // A caller that must not block on a file that is slow to give its bytes (a
  // pipe) waits there. On failure (a read error, kResourceExhausted when the
  // body does not fit in memory) `out` keeps what was written before it.
  Status AppendTo(std::string* out, const std::function<Status()>& before_read = nullptr) const;

 private:
  UploadBody() = default;
  Result<size_t> Grew() const;
  Status CopyToEnd(std::string* out, const std::function<Status()>& before_read) const;

  std::string boundary_;
  std::string head_;
  tolvex::File* file_ = nullptr;
  int64_t start_ = 0;    // where the file's part starts in the file
  int64_t length_ = -1;  // the file's part's length; -1: read to the file's end
  int64_t hint_ = -1;    // what a file read to its end said it held; -1: it could not tell
  std::string tail_;
};

// The file name as it goes between the quotes of the file part's header:
// the last element of `path` ("." for an empty path, "/" for one made only
// of separators), with "\" and "\"" escaped by a backslash, and CR and LF
// written as "%0D" and "%0A" so that no name can end the header line.
std::string QuotedFileName(std::string_view path);

// Called before each read of an upload's file, with the offset in the file's
// part about to be read, and, for a fixed body, once more with the part's
// length before a read that also looks for the file's end. For tests only,
// which change the file there; set it before uploads start, and unset it
// (empty) after.
void SetUploadReadHookForTesting(std::function<void(int64_t offset)> hook);

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_UPLOAD_BODY_H_
