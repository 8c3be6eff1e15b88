#include "tolvex/file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tolvex {
namespace {

// The text of `errno_value` as the platform words it, first letter in lower
// case: "no such file or directory".
std::string ErrnoText(int errno_value) {
  std::string text = std::error_code(errno_value, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The kind of an `open` that failed with `errno_value`: a missing file and
// a refused one are told apart, as a user looks for them; anything else is
// a bad argument.
StatusCode OpenErrorCode(int errno_value) {
  switch (errno_value) {
    case ENOENT:
    case ENOTDIR:
      return StatusCode::kNotFound;
    case EACCES:
    case EPERM:
      return StatusCode::kPermissionDenied;
    default:
      return StatusCode::kInvalidArgument;
  }
}

// An error of `op` ("open", "read") on `path`; one that cannot be read has
// lost data.
Status PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errno_value));
  return Status(op == "open" ? OpenErrorCode(errno_value) : StatusCode::kDataLoss, std::move(text));
}

}  // namespace

Result<File> File::Open(std::string path) {
  std::string name = path;
  return Open(path, std::move(name));
}

Result<File> File::Open(const std::string& path, std::string name) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {std::nullopt, PathError("open", path, errno)};
  return {File(fd, std::move(name)), Status()};
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      offset_(std::exchange(other.offset_, 0)),
      name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = std::exchange(other.offset_, 0);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return {std::nullopt, PathError("read", name_, EBADF)};
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) {
      offset_ += got;
      return {static_cast<size_t>(got), Status()};
    }
    if (errno != EINTR) return {std::nullopt, PathError("read", name_, errno)};
  }
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) const {
  if (fd_ < 0) return {std::nullopt, PathError("read", name_, EBADF)};
  for (;;) {
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return {static_cast<size_t>(got), Status()};
    if (errno != EINTR) return {std::nullopt, PathError("read", name_, errno)};
  }
}

std::optional<int64_t> File::Remaining() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The kernel's own files (/proc, /sys and the like) hold no blocks and give
  // a size of 0 or of a page, whatever they read.
  if (st.st_blocks == 0) {
    struct statfs fs;
    if (::fstatfs(fd_, &fs) != 0) return std::nullopt;
    switch (fs.f_type) {
      case PROC_SUPER_MAGIC:
      case SYSFS_MAGIC:
      case DEBUGFS_MAGIC:
      case TRACEFS_MAGIC:
      case SECURITYFS_MAGIC:
      case CGROUP_SUPER_MAGIC:
      case CGROUP2_SUPER_MAGIC:
        return std::nullopt;
      default:
        break;
    }
  }
  // The descriptor is this object's alone, so the position is known without asking.
  return std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - offset_);
}

bool File::WaitReadable(std::chrono::milliseconds limit) const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  // -1 is a signal (EINTR): the caller looks at its limits and waits again.
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace tolvex
