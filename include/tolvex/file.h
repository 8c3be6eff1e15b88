// The file handle that an upload reads from.

#ifndef TOLVEX_FILE_H_
#define TOLVEX_FILE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tolvex/error.h"

namespace tolvex {

// A file opened read-only, read sequentially from its current position or
// at a given offset. Move-only; closes the file when destroyed. Not
// thread-safe.
class File {
 public:
  // Opens `path` read-only. On failure the error text reads like
  // "open test_data.pdf: no such file or directory".
  static Result<File> Open(std::string path);
  // Opens `path` read-only under another name: `name()` gives `name`, and an
  // upload sends its last component as the file's name (e.g. "/dev/stdin"
  // uploaded as "report.pdf"). Errors name `path`.
  static Result<File> Open(const std::string& path, std::string name);

  // Takes over the file of `other`, which is left closed.
  File(File&& other) noexcept;
  // Closes this file and takes over the file of `other`, which is left
  // closed.
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The path under which the file was opened, or the name it was given.
  const std::string& name() const noexcept { return name_; }

  // Reads up to `n` bytes into `buf` from the current position. Returns the
  // number of bytes read, 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);

  // Reads up to `n` bytes into `buf` from `offset`, leaving the current
  // position where it is. Returns the number of bytes read, 0 at or past the
  // end of the file. Only for a file that can seek (a regular file).
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) const;

  // The current position: the bytes read so far.
  int64_t position() const noexcept { return offset_; }

  // The bytes from the current position to the end, when the file can tell
  // (a regular file); no value otherwise, as for the kernel's own files
  // (/proc, /sys), whose size says nothing of what they read.
  std::optional<int64_t> Remaining() const;

  // Waits up to `limit` until a read would not wait (at once for a regular
  // file; for a pipe, until bytes or its end arrive). False when the time
  // passed first, or a signal cut the wait short; true also when a read
  // would fail, so that the read tells why.
  bool WaitReadable(std::chrono::milliseconds limit) const;

 private:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  int64_t offset_ = 0;  // the descriptor's position: every read goes through Read
  std::string name_;
};

}  // namespace tolvex

#endif  // TOLVEX_FILE_H_
