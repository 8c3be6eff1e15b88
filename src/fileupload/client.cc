#include "tolvex/fileupload/client.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/format.h"
#include "internal/log.h"
#include "internal/random.h"
#include "internal/transfer_monitor.h"
#include "internal/upload_body.h"

namespace tolvex::internal {
namespace {

// The client of the package-level calls: the uploads backend and the global
// `Key` as it is now.
fileupload::Client getC() { return {GetBackend(SupportedBackendUploads), tolvex::Key}; }

}  // namespace
}  // namespace tolvex::internal

namespace tolvex::fileupload {
namespace {

Status NoParams() {
  return Status(StatusCode::kInvalidArgument,
                "params cannot be nil, and params.Purpose and params.File must be set");
}

// The backend of `client`: its own, or the shared uploads backend.
const Backend& BackendOf(const Client& client) {
  return client.B != nullptr ? *client.B : *GetBackend(SupportedBackendUploads);
}

// Posts one multipart body; the record comes back empty with any error.
Result<FileUpload> PostUpload(const Client& client, std::string_view boundary,
                              std::string_view body, const CallOptions& options) {
  FileUpload upload;
  Status err = BackendOf(client).CallMultipart("POST", "/files", client.Key, boundary, body,
                                               &upload, options);
  if (!err.ok()) upload = FileUpload();
  return {std::move(upload), std::move(err)};
}

// The options of a call that moves a large body: the client's retries, and
// the transfer's own time limits, watch and stall limit.
CallOptions TransferCall(const Client& client, internal::TransferMonitor* monitor) {
  CallOptions call = client.Options();
  monitor->Apply(&call);
  return call;
}

// The size up to which an upload's body is read whole before it is sent:
// libcurl sends a body of up to 64 KiB from memory along with the head.
constexpr int64_t kWholeBody = int64_t{64} << 10;

Status Cancelled() { return Status(StatusCode::kCancelled, "the transfer was cancelled"); }

// Why a wait that `options` watches ends now, or OK to wait on: the token,
// the limit on the whole transfer (counted from `start`) and the stall limit
// (from `moved`, the last progress). The limits are compared in their own
// units, since their type's max() would overflow in the clock's nanoseconds.
// The error's text names the wait: "`op` `name`".
Status WaitEnds(const internal::TransferLimits& options,
                std::chrono::steady_clock::time_point start,
                std::chrono::steady_clock::time_point moved, std::string_view op,
                std::string_view name) {
  using std::chrono::duration_cast;
  if (options.cancel != nullptr && options.cancel->cancelled()) return Cancelled();
  const auto now = std::chrono::steady_clock::now();
  if (options.timeout &&
      duration_cast<std::chrono::milliseconds>(now - start) >= *options.timeout) {
    return Status(StatusCode::kDeadlineExceeded,
                  fmt::format("{} {}: the time limit passed", op, name));
  }
  if (options.stall_timeout.count() > 0 &&
      duration_cast<std::chrono::seconds>(now - moved) >= options.stall_timeout) {
    return Status(StatusCode::kDeadlineExceeded, fmt::format("{} {}: nothing moved for {} s", op,
                                                             name, options.stall_timeout.count()));
  }
  return Status();
}

// Passes an answer's body on to the caller's sink once, however many times
// a retried request has it sent: bytes already passed on are skipped. A body
// longer than `expected` fails at its first byte too many, so a server that
// never stops sending is not written on and on.
class OnceSink final : public BodySink {
 public:
  OnceSink(DownloadSink* sink, std::optional<int64_t> expected)
      : sink_(sink), expected_(expected) {}

  Status WriteAt(int64_t offset, std::string_view data) override {
    const auto end = offset + static_cast<int64_t>(data.size());
    if (end <= written_) return Status();
    if (expected_ && end > *expected_) return LengthError(end);
    data.remove_prefix(static_cast<size_t>(written_ - offset));
    Status err = sink_->Write(data);
    if (err.ok()) written_ = end;
    return err;
  }

  int64_t written() const noexcept { return written_; }

  // Whether the whole body came: as long as expected, when that is known. A
  // body ended by closing the connection has no other check of its length.
  Status Whole() const {
    return expected_ && written_ != *expected_ ? LengthError(written_) : Status();
  }

 private:
  Status LengthError(int64_t got) const {
    return Status(
        StatusCode::kDataLoss,
        got > *expected_
            ? fmt::format("the contents run past the record's size, {} bytes", *expected_)
            : fmt::format("the contents end after {} bytes, where the record's size is {}", got,
                          *expected_));
  }

  DownloadSink* sink_;
  std::optional<int64_t> expected_;
  int64_t written_ = 0;
};

std::string ErrnoText(int errno_value) {
  return std::error_code(errno_value, std::generic_category()).message();
}

// A download into a temporary file beside `path`, renamed to `path` when it
// is whole and removed otherwise.
class FileSink final : public DownloadSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  ~FileSink() override { Discard(); }

  // Creates the temporary file, as a new file of the final name would be
  // created (permissions 0666 less the umask), or with the permissions of the
  // file it replaces. What is at `path` decides where the bytes go: a
  // symbolic link is followed, so the link stays and the file it names is
  // replaced; a device (/dev/null) is written into, since a file in its place
  // would break whatever uses it. A pipe or a socket is refused: its reader
  // would take a partial download as it comes, and how long to wait for one
  // that does not read is the caller's to say, through a sink of its own.
  Status Open() {
    if (path_.empty()) {
      return Status(StatusCode::kInvalidArgument, "the download's file path is empty");
    }
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
      return Refused("a pipe or a socket; Download with a sink of your own writes into one");
    }
    if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      std::filesystem::path target = std::filesystem::canonical(path_, ec);
      if (ec) return Refused("a symbolic link to no file");
      path_ = target.string();
    }
    if (::stat(path_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Refused("a folder");
      if (!S_ISREG(st.st_mode)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
          return Status(StatusCode::kInvalidArgument,
                        fmt::format("open {}: {}", path_, ErrnoText(errno)));
        }
        direct_ = true;
        return Status();
      }
      mode_ = st.st_mode & 0777;  // not set-user-ID and the like: new contents, new trust
    }
    const size_t slash = path_.rfind('/');
    dir_ = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // The temporary name adds 23 bytes (".", ".", 16 hex digits, ".part") to
    // the final one, which may already be as long as a name can be: then only
    // the final name's start is kept in it.
    base_.resize(std::min<size_t>(base_.size(), NAME_MAX - 23));
    // A file without a name in the target's folder: a process killed part way
    // leaves nothing behind. It gets its temporary name only once it is whole,
    // through /proc (linkat cannot replace `path` itself). Where the file
    // system or /proc cannot give one, a named temporary file does instead.
    fd_ = ::open(dir_.empty() ? "." : dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0 && ::access("/proc/self/fd", X_OK) != 0) ::close(std::exchange(fd_, -1));
    if (fd_ < 0) {
      Status named = Named([this](const char* name) {
        fd_ = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd_ >= 0;
      });
      if (!named.ok()) return named;
    }
    // A private file stays private: the bytes never sit in a file that more
    // users may read than the one it replaces.
    if (mode_ && ::fchmod(fd_, *mode_) != 0) {
      const int e = errno;
      Discard();
      return CreateError(e);
    }
    return Status();
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return WriteError(errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status();
  }

  Status Close() override {
    if (direct_) {
      const int fd = std::exchange(fd_, -1);
      return ::close(fd) == 0 ? Status() : WriteError(errno);
    }
    if (temp_.empty()) {
      const std::string proc = fmt::format("/proc/self/fd/{}", fd_);
      Status named = Named([&proc](const char* name) {
        return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
      });
      if (!named.ok()) {
        Discard();
        return named;
      }
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return WriteError(errno);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      const int e = errno;
      Discard();
      return Status(StatusCode::kDataLoss, fmt::format("rename to {}: {}", path_, ErrnoText(e)));
    }
    temp_.clear();
    return Status();
  }

  void Abort(const Status&) override { Discard(); }

 private:
  // Gives the file a fresh temporary name beside `path_` by `make(name)`, which
  // fails with errno EEXIST when the name is taken.
  template <typename Make>
  Status Named(Make make) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      unsigned char random[8];
      if (Status err = internal::SecureRandomBytes(random, sizeof random); !err.ok()) return err;
      temp_ = fmt::format("{}.{}.{:02x}.part", dir_, base_, fmt::join(random, ""));
      if (make(temp_.c_str())) return Status();
      if (errno != EEXIST) break;
    }
    const int e = errno;
    temp_.clear();
    return CreateError(e);
  }

  Status CreateError(int e) const {
    return Status(StatusCode::kInvalidArgument,
                  fmt::format("create a file beside {}: {}", path_, ErrnoText(e)));
  }

  Status Refused(std::string_view what) const {
    return Status(StatusCode::kInvalidArgument,
                  fmt::format("cannot download into {}: it is {}", path_, what));
  }

  Status WriteError(int e) const {
    const bool full = e == ENOSPC || e == EDQUOT || e == EFBIG;
    return Status(full ? StatusCode::kResourceExhausted : StatusCode::kDataLoss,
                  fmt::format("write {}: {}", temp_.empty() ? path_ : temp_, ErrnoText(e)));
  }

  void Discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

  std::string path_;
  std::string dir_, base_;  // of `path_`, the base shortened to leave room
  std::string temp_;        // empty while the file has no name
  int fd_ = -1;
  bool direct_ = false;         // `fd_` is `path_` itself: a device
  std::optional<mode_t> mode_;  // the permissions of the file that `path_` names
};

// Before each read of a file that cannot tell its size (a pipe): waits for
// its next bytes, looking every 50 ms, as a transfer under way does, at the
// call's cancellation, its stall limit and its limit on the whole call, which
// a slow or silent writer must not outlast (counted from `start`, when the
// call began).
std::function<Status()> WaitForBytes(const File& file, const internal::TransferLimits& options,
                                     std::chrono::steady_clock::time_point start) {
  using Clock = std::chrono::steady_clock;
  return [&file, options, start]() -> Status {
    const Clock::time_point moved = Clock::now();  // the last read gave bytes
    for (;;) {
      const bool readable = file.WaitReadable(std::chrono::milliseconds(50));
      Status ends = WaitEnds(options, start, moved, "read", file.name());
      if (!ends.ok() || readable) return ends;
    }
  };
}

// What is left for the exchange of a call limited to `call->timeout`, once
// building its body from `started` on took its share.
void SpendOnBody(CallOptions* call, std::chrono::steady_clock::time_point started) {
  if (!call->timeout) return;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  call->timeout = std::max(std::chrono::milliseconds(1), *call->timeout - spent);
}

// Writes `body` into memory and posts it, with `*size` set to its length.
// Reading a file that cannot tell its size waits under `limits`, and the
// limit on the whole call counts the time the reading took.
Result<FileUpload> PostFromMemory(const Client& client, const internal::UploadBody& body,
                                  const File* file, const internal::TransferLimits& limits,
                                  CallOptions call, int64_t* size) {
  const auto started = std::chrono::steady_clock::now();
  std::string buffer;
  Status err =
      body.AppendTo(&buffer, file != nullptr ? WaitForBytes(*file, limits, started) : nullptr);
  if (!err.ok()) return {std::nullopt, std::move(err)};
  SpendOnBody(&call, started);
  *size = static_cast<int64_t>(buffer.size());
  return PostUpload(client, body.boundary(), buffer, call);
}

}  // namespace

Result<FileUpload> Client::New(const FileUploadParams* params) const {
  if (params == nullptr) return {std::nullopt, NoParams()};
  CallOptions options = Options();
  options.idempotency_key = params->idempotency_key;
  Result<internal::UploadBody> body =
      internal::UploadBody::Make(*params, internal::UploadBody::Read::kToEnd);
  if (!body.ok()) return {std::nullopt, std::move(body.err)};
  // The limit on the whole call is the one limit on reading a pipe, whose
  // writer may fall silent.
  const internal::TransferLimits limits{.timeout = options.timeout};
  int64_t size = 0;
  return PostFromMemory(*this, *body.value, limits.timeout ? params->File : nullptr, limits,
                        std::move(options), &size);
}

Result<FileUpload> Client::Get(std::string_view id, const FileUploadParams* params) const {
  std::optional<FormValues> form;
  if (params != nullptr) {
    form.emplace();
    params->AppendTo(&*form);
  }
  std::string path = "/files/";
  path += tolvex::internal::PathSegmentEscape(id);

  FileUpload upload;
  Status err = BackendOf(*this).Call("GET", path, Key, form ? &*form : nullptr, &upload, Options());
  if (!err.ok()) upload = FileUpload();
  return {std::move(upload), std::move(err)};
}

Result<FileUpload> Client::Upload(const FileUploadParams& params,
                                  const UploadOptions& options) const {
  const internal::TransferLimits limits = internal::LimitsOf(options, timeout);
  internal::TransferMonitor monitor(limits);
  if (monitor.cancelled()) return {std::nullopt, Cancelled()};
  CallOptions call = TransferCall(*this, &monitor);
  call.idempotency_key = params.idempotency_key;
  call.replayed = options.replayed;
  // Every upload carries a key, even when no retry of ours may follow: libcurl
  // sends a rewindable body again on a fresh connection when a kept-alive one
  // dies before any answer, and the service may have stored the first copy.
  // With the key, that second copy is a replay; without one the exchange
  // would have to fail.
  if (call.idempotency_key.empty()) {
    Result<std::string> key = internal::NewIdempotencyKey();
    if (!key.ok()) return {std::nullopt, std::move(key.err)};
    call.idempotency_key = std::move(*key.value);
  }

  Result<internal::UploadBody> body =
      internal::UploadBody::Make(params, internal::UploadBody::Read::kFixed);
  if (!body.ok()) return {std::nullopt, std::move(body.err)};
  Result<FileUpload> got;
  int64_t size = 0;
  // A small body is read whole before it goes out: libcurl then sends it
  // with the request's head in one write, where a streamed body costs a
  // write of its own, and the file is read once. A body with no size to
  // announce (a pipe) is built in memory too, as `New` builds it.
  if (body.value->fixed() && body.value->size() > kWholeBody) {
    size = body.value->size();
    monitor.transfer().body_source = &*body.value;
    got = PostUpload(*this, body.value->boundary(), std::string_view(), call);
  } else {
    got = PostFromMemory(*this, *body.value, params.File, limits, std::move(call), &size);
  }
  monitor.Finish(got.ok() ? Progress{size, size} : monitor.last());
  if (!got.ok()) got.value.reset();
  return got;
}

Result<FileUpload> Client::UploadFile(std::string_view path, std::string_view purpose,
                                      const UploadOptions& options) const {
  Result<File> file = File::Open(std::string(path));
  if (!file.ok()) return {std::nullopt, std::move(file.err)};
  FileUploadParams params;
  params.Purpose = purpose;
  params.File = &*file;
  return Upload(params, options);
}

Result<int64_t> Client::Download(std::string_view id, DownloadSink& sink,
                                 const DownloadOptions& options) const {
  internal::TransferMonitor monitor(internal::LimitsOf(options, timeout));
  OnceSink once(&sink, options.expected_size);
  Status err;
  if (monitor.cancelled()) {
    err = Cancelled();
  } else {
    CallOptions call = TransferCall(*this, &monitor);
    monitor.transfer().body_sink = &once;
    std::string path = "/files/";
    path.append(tolvex::internal::PathSegmentEscape(id)).append("/contents");
    err = BackendOf(*this).Call("GET", path, Key, nullptr, nullptr, call);
    if (err.ok()) {
      err = once.Whole();
      // The call itself succeeded, so the backend logged no failure: a body
      // that ran past the size has its line from there, one cut short has it here.
      if (!err.ok()) internal::Logf("Cannot parse Tolvex response: {}\n", err.Text());
    }
  }
  if (err.ok()) {
    err = sink.Close();
  } else {
    sink.Abort(err);
  }
  monitor.Finish(err.ok() ? Progress{once.written(), once.written()} : monitor.last());
  if (!err.ok()) return {std::nullopt, std::move(err)};
  return {once.written(), Status()};
}

Result<int64_t> Client::DownloadToFile(std::string_view id, const std::string& path,
                                       const DownloadOptions& options) const {
  FileSink sink(path);
  if (Status err = sink.Open(); !err.ok()) return {std::nullopt, std::move(err)};
  return Download(id, sink, options);
}

Result<FileUploadList> Client::List(const FileUploadListParams& params) const {
  FormValues form;
  params.AppendTo(&form);
  FileUploadList list;
  Status err = BackendOf(*this).Call("GET", "/files", Key, &form, &list, Options());
  if (!err.ok()) return {std::nullopt, std::move(err)};
  return {std::move(list), Status()};
}

ListIterator Client::ListAll(const FileUploadListParams& params) const {
  return ListIterator(*this, params);
}

CallOptions Client::Options() const {
  CallOptions options;
  options.max_network_retries = max_network_retries;
  options.max_requests_per_second = max_requests_per_second;
  options.timeout = timeout;
  return options;
}

ListIterator::ListIterator(Client client, FileUploadListParams params)
    : client_(std::move(client)), params_(std::move(params)) {
  // The cursor the listing starts from is no record of it.
  for (const std::string& cursor : {params_.starting_after, params_.ending_before}) {
    if (!cursor.empty()) Seen(cursor);
  }
}

// Each identifier is kept as a 64-bit hash, not as its text: a listing of
// millions of records holds a few tens of bytes for each. Two identifiers
// with one hash would end a listing early, with an error, never loop it.
bool ListIterator::Seen(std::string_view id) {
  return !seen_.insert(std::hash<std::string_view>()(id)).second;
}

bool ListIterator::Next() {
  if (!err_.ok()) return false;
  for (;;) {
    if (fetched_ && index_ < page_.data.size()) {
      // A record that came before: the pages cycle (a service or a proxy
      // that answers A, B, A...), and the listing would never end.
      if (const std::string& id = page_.data[index_].ID; !id.empty() && Seen(id)) {
        err_ = Status(StatusCode::kDataLoss,
                      fmt::format("list: the record {} came a second time: the pages repeat, "
                                  "and the listing would not end",
                                  internal::Quote(id)));
        page_ = FileUploadList();
        return false;
      }
      ++index_;
      return true;
    }
    if (fetched_ && !page_.has_more) return false;
    if (fetched_) {
      // Toward older records from the last one, or toward newer ones from
      // the first one (the page is visited oldest first then, see below).
      std::string& cursor =
          params_.ending_before.empty() ? params_.starting_after : params_.ending_before;
      // A page without records, or whose last record has no identifier, has
      // no cursor to go on from: the listing is not whole. (A page that did
      // not move past its cursor ended above, at a record seen before.)
      const std::string next = page_.data.empty() ? std::string() : page_.data.back().ID;
      if (next.empty()) {
        err_ = Status(StatusCode::kDataLoss,
                      "list: the page gave no new record to go on from, though more follow");
        page_ = FileUploadList();
        return false;
      }
      cursor = next;
    }
    Result<FileUploadList> got = client_.List(params_);
    fetched_ = true;
    index_ = 0;
    if (!got.ok()) {
      err_ = std::move(got.err);
      page_ = FileUploadList();
      return false;
    }
    page_ = std::move(*got.value);
    if (!params_.ending_before.empty()) std::reverse(page_.data.begin(), page_.data.end());
  }
}

const tolvex::FileUpload& ListIterator::FileUpload() const { return page_.data[index_ - 1]; }

Result<FileUpload> New(const FileUploadParams* params) {
  return tolvex::internal::getC().New(params);
}

Result<FileUpload> Get(std::string_view id, const FileUploadParams* params) {
  return tolvex::internal::getC().Get(id, params);
}

Result<FileUpload> Upload(const FileUploadParams& params, const UploadOptions& options) {
  return tolvex::internal::getC().Upload(params, options);
}

Result<FileUpload> UploadFile(std::string_view path, std::string_view purpose,
                              const UploadOptions& options) {
  return tolvex::internal::getC().UploadFile(path, purpose, options);
}

Result<int64_t> Download(std::string_view id, DownloadSink& sink, const DownloadOptions& options) {
  return tolvex::internal::getC().Download(id, sink, options);
}

Result<int64_t> DownloadToFile(std::string_view id, const std::string& path,
                               const DownloadOptions& options) {
  return tolvex::internal::getC().DownloadToFile(id, path, options);
}

Result<FileUploadList> List(const FileUploadListParams& params) {
  return tolvex::internal::getC().List(params);
}

ListIterator ListAll(const FileUploadListParams& params) {
  return tolvex::internal::getC().ListAll(params);
}

}  // namespace tolvex::fileupload
