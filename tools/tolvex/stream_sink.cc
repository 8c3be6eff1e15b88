#include "stream_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tolvex::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Writes a download into a descriptor as the bytes come: standard output as
// it is, shared with whoever else holds it, or a pipe opened by `OpenPipe`.
class StreamSink final : public fileupload::DownloadSink {
 public:
  explicit StreamSink(const fileupload::DownloadOptions& options)
      : options_(options), name_("standard output") {}
  ~StreamSink() override {
    if (owned_) ::close(fd_);
  }
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  // Opens the pipe at `path` instead of standard output. Its open would
  // block until a reader comes, and its writes while the reader does not
  // read, beyond the reach of the token and the limits: it stays
  // non-blocking, and the open and each full pipe are waited for 50 ms at a
  // time; no reader, or one that does not read, counts as no progress for
  // the stall limit.
  Status OpenPipe(const std::string& path) {
    name_ = path;
    started_ = moved_ = Clock::now();
    for (;;) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd_ >= 0 || errno != ENXIO) break;
      if (Status ends = WaitEnds("wait for a reader of"); !ends.ok()) return ends;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd_ < 0) {
      fd_ = STDOUT_FILENO;
      return Status(StatusCode::kInvalidArgument,
                    fmt::format("open {}: {}", path, std::strerror(errno)));
    }
    owned_ = true;
    return Status();
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && owned_) {
        // A reader that stops reading without leaving: its pipe stays full.
        if (Status ends = WaitEnds("write into"); !ends.ok()) return ends;
        pollfd out = {fd_, POLLOUT, 0};
        ::poll(&out, 1, 50);
        continue;
      }
      // A reader that left gives EPIPE: the tool ignores SIGPIPE.
      if (n <= 0) {
        return Status(StatusCode::kDataLoss,
                      fmt::format("write {}: {}", name_, std::strerror(errno)));
      }
      data.remove_prefix(static_cast<size_t>(n));
      moved_ = Clock::now();
    }
    return Status();
  }

  Status Close() override {
    if (!owned_) return Status();
    owned_ = false;
    if (::close(fd_) == 0) return Status();
    return Status(StatusCode::kDataLoss, fmt::format("write {}: {}", name_, std::strerror(errno)));
  }

 private:
  // Why a wait on the pipe ends now, or OK to wait on: the token, the limit
  // on the whole download (from the open) and the stall limit (from the
  // last write). The limits are compared in their own units, since their
  // type's max() would overflow in the clock's nanoseconds.
  Status WaitEnds(std::string_view what) const {
    using std::chrono::duration_cast;
    if (options_.cancel != nullptr && options_.cancel->cancelled()) {
      return Status(StatusCode::kCancelled, "the transfer was cancelled");
    }
    const auto now = Clock::now();
    if (options_.timeout &&
        duration_cast<std::chrono::milliseconds>(now - started_) >= *options_.timeout) {
      return Status(StatusCode::kDeadlineExceeded,
                    fmt::format("{} {}: the time limit passed", what, name_));
    }
    if (options_.stall_timeout.count() > 0 &&
        duration_cast<std::chrono::seconds>(now - moved_) >= options_.stall_timeout) {
      return Status(StatusCode::kDeadlineExceeded,
                    fmt::format("{} {}: nothing moved for {} s", what, name_,
                                options_.stall_timeout.count()));
    }
    return Status();
  }

  const fileupload::DownloadOptions& options_;
  std::string name_;
  int fd_ = STDOUT_FILENO;
  bool owned_ = false;  // `fd_` is a pipe opened here, written without blocking
  Clock::time_point started_ = Clock::now(), moved_ = started_;
};

}  // namespace

Result<int64_t> DownloadTo(const fileupload::Client& client, const std::string& id,
                           const std::string& output, fileupload::DownloadOptions options) {
  if (!options.expected_size) {
    Result<FileUpload> record = client.Get(id);
    if (!record.ok()) return {std::nullopt, std::move(record.err)};
    options.expected_size = record.value->Size;
  }
  struct stat st;
  const bool pipe = output != "-" && ::stat(output.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  if (output != "-" && !pipe) return client.DownloadToFile(id, output, options);
  StreamSink sink(options);
  if (pipe) {
    if (Status err = sink.OpenPipe(output); !err.ok()) return {std::nullopt, std::move(err)};
  }
  return client.Download(id, sink, options);
}

}  // namespace tolvex::cli
