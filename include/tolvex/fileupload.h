// File upload parameters, their multipart body, and the file upload record.

#ifndef TOLVEX_FILEUPLOAD_H_
#define TOLVEX_FILEUPLOAD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvex/error.h"
#include "tolvex/params.h"
#include "tolvex/tolvex.h"

namespace tolvex {

// What an uploaded file is for, such as "dispute_evidence". The client keeps
// no list of valid values and sends the text unchanged.
using FileUploadPurpose = std::string;

// A file opened read-only, read sequentially from its current position.
// Move-only; closes the file when destroyed. Not thread-safe.
class File {
 public:
  // Opens `path` read-only. On failure the error text reads like
  // "open test_data.pdf: no such file or directory".
  static Result<File> Open(std::string path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The path under which the file was opened.
  const std::string& Name() const noexcept { return name_; }

  // Reads up to `n` bytes into `buf` from the current position. Returns the
  // number of bytes read, 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);

  // The bytes from the current position to the end, when the file can tell
  // (a regular file); no value otherwise.
  std::optional<int64_t> Remaining() const;

 private:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  int64_t offset_ = 0;  // the descriptor's position: every read goes through Read
  std::string name_;
};

// The parameters of a file upload. The common parameters are not sent with
// the upload itself.
struct FileUploadParams : Params {
  // The purpose; empty means none is given.
  FileUploadPurpose Purpose;
  // The file to upload, or null. Borrowed: never closed by the parameters.
  tolvex::File* File = nullptr;

  // Appends the multipart/form-data body to `body`: the "purpose" field when
  // a purpose is given, then the "file" part (declared as
  // application/octet-stream, named by the last element of the file's path,
  // backslashes and double quotes escaped by a backslash, CR and LF as "%0D"
  // and "%0A") when a file is given, then the closing delimiter. Reads the
  // file from its current position to its end, straight into `body`, and
  // leaves it open.
  //
  // Returns the fresh boundary (60 lowercase hex digits from the system's
  // secure random source), or an error when the file cannot be read or the
  // body does not fit in memory; `body` then keeps what was written before
  // the failure. Stops the process (exit status 2) when the random source
  // fails.
  Result<std::string> AppendDetails(std::string* body) const;
};

// The file upload record, as the service describes an uploaded file.
struct FileUpload : JSONUnmarshaler {
  std::string ID;             // "id"
  int64_t Created = 0;        // "created", as the service reports it
  int64_t Size = 0;           // "size", in bytes
  FileUploadPurpose Purpose;  // "purpose"
  std::string URL;            // "url"
  std::string Mime;           // "mimetype"

  // Decodes either a JSON object (keys matched exactly, else without regard
  // to case; other members ignored; null gives an all-zero record) or a bare
  // JSON string holding the identifier (only `ID` changes). On success the
  // whole record is replaced. Any other value, or a member of the wrong
  // type, is an error, and the record is left exactly as it was.
  Status UnmarshalJSON(std::string_view data) override;
  bool ValidatesInput() const override { return true; }
};

}  // namespace tolvex

#endif  // TOLVEX_FILEUPLOAD_H_
