// The bodies of an upload: streamed (the multipart framing around a file
// that is read while the body is sent), and in memory with a wait before
// each read of the file.

#ifndef TOLVEX_INTERNAL_UPLOAD_BODY_H_
#define TOLVEX_INTERNAL_UPLOAD_BODY_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tolvex/file.h"
#include "tolvex/fileupload_params.h"
#include "tolvex/transport.h"

namespace tolvex::internal {

// What `FileUploadParams::AppendDetails` does, with `before_read` (when
// given) called before each read of the file: an error it returns ends the
// body with that error. A caller that must not block on a file that is slow
// to give its bytes (a pipe) waits there. Defined beside `AppendDetails`.
Result<std::string> AppendUploadDetails(const FileUploadParams& params, std::string* body,
                                        const std::function<Status()>& before_read);

// The same bytes that `FileUploadParams::AppendDetails` writes, with the
// file's part read from the file at each `ReadAt`: from the position the
// file had when the body was made, for the length it had then. The file is
// borrowed and its position is left alone.
//
// A read that fails, a file that ends before that length (it shrank) and a
// file with bytes beyond it (it grew) fail the read with kDataLoss, so that
// the body never goes out whole with bytes that do not match its length.
class UploadBody final : public BodySource {
 public:
  // The body of `params` with a fresh boundary, or no value when its file
  // cannot tell its size (a pipe) or there is no file.
  static std::optional<UploadBody> Make(const FileUploadParams& params);

  const std::string& boundary() const noexcept { return boundary_; }

  int64_t size() const override;
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const override;

 private:
  UploadBody() = default;
  Result<size_t> Grew() const;

  std::string boundary_;
  std::string head_;
  const File* file_ = nullptr;
  int64_t start_ = 0;   // where the file's part starts in the file
  int64_t length_ = 0;  // the file's part's length
  std::string tail_;
};

// Called before each read of an upload's file, with the offset in the file's
// part about to be read, and once more with the part's length before a read
// that also looks for the file's end. For tests only, which change the file there; set it
// before uploads start, and unset it (empty) after.
void SetUploadReadHookForTesting(std::function<void(int64_t offset)> hook);

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_UPLOAD_BODY_H_
