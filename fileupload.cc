// File upload parameters with their multipart body, and the file upload
// record with its JSON decoding.

#include "tolvex/fileupload.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/boundary.h"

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

Status PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errno_value));
  return Status::FromText(std::move(text));
}

// Bumped in a child process after fork, which empties every pool below.
std::atomic<unsigned> fork_generation{0};

// The secure random source, drawn a block at a time. One call of the
// generator costs far more than the 30 bytes of a boundary, so each thread
// keeps a block of its output and hands it out in turn. A child process
// after fork starts from an empty pool, so that a parent and its child never
// send the same boundary.
int PooledRandBytes(unsigned char* buf, int n) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    ::pthread_atfork(nullptr, nullptr,
                     [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  struct Pool {
    unsigned char bytes[1024];
    size_t used = sizeof bytes;
    unsigned generation = 0;
  };
  thread_local Pool pool;
  const size_t want = static_cast<size_t>(n);
  if (want > sizeof pool.bytes) return RAND_bytes(buf, n);
  if (const unsigned now = fork_generation.load(std::memory_order_relaxed);
      pool.generation != now) {
    pool.used = sizeof pool.bytes;
    pool.generation = now;
  }
  if (sizeof pool.bytes - pool.used < want) {
    if (RAND_bytes(pool.bytes, sizeof pool.bytes) != 1) return 0;
    pool.used = 0;
  }
  std::memcpy(buf, pool.bytes + pool.used, want);
  pool.used += want;
  return 1;
}

internal::RandomSource random_source = &PooledRandBytes;

constexpr size_t kBoundaryBytes = 30;
// "\r\n--" + boundary + "--\r\n".
constexpr size_t kClosingSize = 4 + 2 * kBoundaryBytes + 4;
// The pieces in which a file is read into the body.
constexpr size_t kPiece = size_t{1} << 18;
// Room for the delimiters and header lines around the purpose and the name.
constexpr size_t kFramingSlack = 512;

// Files at least this large have the body's pages faulted in ahead of the copy.
constexpr size_t kPrefaultMin = size_t{32} << 20;

}  // namespace

namespace internal {

RandomSource SetRandomSourceForTesting(RandomSource source) {
  return std::exchange(random_source, source != nullptr ? source : &PooledRandBytes);
}

std::string NewBoundary() {
  unsigned char bytes[kBoundaryBytes];
  if (random_source(bytes, static_cast<int>(kBoundaryBytes)) != 1) {
    char reason[256] = "no reason given";
    if (const unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    std::fprintf(stderr,
                 "tolvex: fatal: the secure random source failed, so no multipart boundary can be "
                 "made: %s\n",
                 reason);
    std::fflush(stderr);
    std::_Exit(2);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary(2 * kBoundaryBytes, '\0');
  for (size_t i = 0; i < kBoundaryBytes; ++i) {
    boundary[2 * i] = kHex[bytes[i] >> 4];
    boundary[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return boundary;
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

}  // namespace internal

// File.

Result<File> File::Open(std::string path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {std::nullopt, PathError("open", path, errno)};
  return {File(fd, std::move(path)), Status()};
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

std::optional<int64_t> File::Remaining() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The descriptor is this object's alone, so the position is known without asking.
  return std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - offset_);
}

// FileUploadParams.

namespace {

// Reads up to `want` bytes of `file` straight onto the end of `body`: the
// body grows by `want`, the read fills the new tail, and the body shrinks
// back to what was read (to its old size on error).
Result<size_t> ReadIntoTail(tolvex::File* file, size_t want, std::string* body) {
  const size_t old = body->size();
#if defined(__cpp_lib_string_resize_and_overwrite)
  // Without clearing the new tail first.
  Result<size_t> got;
  body->resize_and_overwrite(old + want, [&](char* data, size_t) noexcept {
    got = file->Read(data + old, want);
    return old + (got.err.ok() ? *got.value : 0);
  });
  return got;
#else
  body->resize(old + want);
  Result<size_t> got = file->Read(body->data() + old, want);
  body->resize(old + (got.err.ok() ? *got.value : 0));
  return got;
#endif
}

// Faults in the pages of a span of memory on a thread of its own, front to
// back, until it reaches the end or is stopped.
//
// Memory written for the first time costs a page fault and the kernel's
// zeroing of the page, which is most of the time a large copy takes. Done
// here, that work runs on another core while the copy follows behind on warm
// pages. MADV_POPULATE_WRITE (Linux 5.14) leaves a page that is already there
// as it is, so the copy and this thread never disturb each other's bytes; on
// an older kernel the first call fails and the copy takes the faults itself.
class Prefaulter {
 public:
  Prefaulter(char* begin, size_t size) {
    if (std::thread::hardware_concurrency() < 2) return;
    try {
      thread_ = std::thread([this, begin, size] { Run(begin, size); });
    } catch (const std::system_error&) {
      // No thread to spare: the copy takes the faults itself.
    }
  }
  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;

  // Must run before the span is freed or moved.
  ~Prefaulter() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(char* begin, size_t size) {
#ifdef MADV_POPULATE_WRITE
    constexpr uintptr_t kPage = 4096, kStep = uintptr_t{2} << 20;
    uintptr_t at = reinterpret_cast<uintptr_t>(begin) & ~(kPage - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(begin) + size;
    while (at < end && !stop_.load(std::memory_order_relaxed)) {
      const uintptr_t next = std::min(end, (at + kStep) & ~(kStep - 1));
      if (::madvise(reinterpret_cast<void*>(at), next - at, MADV_POPULATE_WRITE) != 0) break;
      at = next;
    }
#else
    (void)begin, (void)size;
#endif
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Copies `file` from its position to its end onto the end of `body`, reading
// straight into the body's tail. `remaining` is what the file said it holds
// (no value when it cannot tell); the body has room for it already.
Status CopyFile(tolvex::File* file, std::optional<int64_t> remaining, std::string* body) {
  bool known = remaining.has_value();
  size_t left = known ? static_cast<size_t>(*remaining) : 0;
  std::optional<Prefaulter> prefault;
  if (known && left >= kPrefaultMin) prefault.emplace(body->data() + body->size(), left);
  for (;;) {
    if (known && left == 0) {
      // The expected end: one more read tells whether it is the real one,
      // into a small buffer of its own so that the body is not grown (and
      // moved) beyond what was reserved.
      char probe[4096];
      Result<size_t> got = file->Read(probe, sizeof probe);
      if (!got.err.ok()) return got.err;
      if (*got.value == 0) return Status();
      prefault.reset();                 // the body may move from here on
      body->append(probe, *got.value);  // the file grew: go on without a size
      known = false;
      continue;
    }
    const size_t want = known ? std::min(left, kPiece) : kPiece;
    Result<size_t> got = ReadIntoTail(file, want, body);
    if (!got.err.ok()) return got.err;
    if (*got.value == 0) return Status();  // the end (a file that shrank too)
    if (known) left -= std::min(left, *got.value);
  }
}

}  // namespace

Result<std::string> FileUploadParams::AppendDetails(std::string* body) const {
  std::string boundary = internal::NewBoundary();
  try {
    std::string name;
    std::optional<int64_t> remaining;
    if (File != nullptr) {
      name = internal::QuotedFileName(File->Name());
      remaining = File->Remaining();
    }
    // One allocation for the whole body when the file's size is known.
    body->reserve(body->size() + kFramingSlack + Purpose.size() + name.size() +
                  static_cast<size_t>(remaining.value_or(0)) + kClosingSize);
    // Fresh memory costs a page fault per 4 KiB, which bounds the copy of a large file at a
    // fraction of memcpy speed; asking for huge pages on the reserved span cuts the faults
    // 512-fold.
    if (constexpr uintptr_t kHuge = uintptr_t{2} << 20; body->capacity() >= 4 * kHuge) {
      const auto data = reinterpret_cast<uintptr_t>(body->data());
      const uintptr_t begin = (data + kHuge - 1) & ~(kHuge - 1);
      const uintptr_t end = (data + body->capacity()) & ~(kHuge - 1);
      if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }

    bool first = true;
    auto delimiter = [&] {
      body->append(first ? "--" : "\r\n--").append(boundary).append("\r\n");
      first = false;
    };
    if (!Purpose.empty()) {
      delimiter();
      body->append("Content-Disposition: form-data; name=\"purpose\"\r\n\r\n").append(Purpose);
    }
    if (File != nullptr) {
      delimiter();
      body->append("Content-Disposition: form-data; name=\"file\"; filename=\"")
          .append(name)
          .append("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
      if (Status err = CopyFile(File, remaining, body); !err.ok()) return {std::string(), err};
    }
    body->append("\r\n--").append(boundary).append("--\r\n");
  } catch (const std::bad_alloc&) {
    return {std::string(), Status::FromText("multipart body: too large to hold in memory")};
  } catch (const std::length_error&) {
    return {std::string(), Status::FromText("multipart body: too large to hold in memory")};
  }
  return {std::move(boundary), Status()};
}

// FileUpload.

namespace {

// The fields of a file upload as the object form carries them, without a
// decoding operation of its own.
struct file {
  std::string ID;
  int64_t Created = 0;
  int64_t Size = 0;
  FileUploadPurpose Purpose;
  std::string URL;
  std::string Mime;
};

enum class Field { kNone, kID, kCreated, kSize, kPurpose, kURL, kMime };

struct FieldKey {
  std::string_view key;
  Field field;
};
constexpr FieldKey kFields[] = {
    {"id", Field::kID},           {"created", Field::kCreated}, {"size", Field::kSize},
    {"purpose", Field::kPurpose}, {"url", Field::kURL},         {"mimetype", Field::kMime},
};

// `key` folded for a match without regard to letter case: ASCII letters in
// lower case, and the two characters outside ASCII whose case folds onto an
// ASCII letter (U+017F LONG S, U+212A KELVIN SIGN) as that letter.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

FieldKey Lookup(std::string_view key) {
  for (const FieldKey& f : kFields) {
    if (key == f.key) return f;
  }
  const std::string folded = FoldKey(key);
  for (const FieldKey& f : kFields) {
    if (folded == f.key) return f;
  }
  return {"", Field::kNone};
}

bool IsIntegerField(Field f) { return f == Field::kCreated || f == Field::kSize; }

// Decodes one JSON value, member by member and in document order, into a
// `file`: the object form, a bare identifier or null.
class Decoder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Form { kUnknown, kNull, kString, kObject };

  Form form = Form::kUnknown;
  file record;
  std::string id;  // the bare identifier
  std::string error;

  bool null() override {
    if (depth_ == 0) form = Form::kNull;
    return true;  // inside the object: leaves its field as it is
  }
  bool boolean(bool) override { return Scalar("bool", nullptr, nullptr); }
  bool number_integer(number_integer_t val) override {
    const int64_t v = val;
    return Scalar("number", &v, nullptr, std::to_string(val));
  }
  bool number_unsigned(number_unsigned_t val) override {
    if (val <= static_cast<number_unsigned_t>(INT64_MAX)) {
      const int64_t v = static_cast<int64_t>(val);
      return Scalar("number", &v, nullptr, std::to_string(val));
    }
    return Scalar("number", nullptr, nullptr, std::to_string(val));
  }
  bool number_float(number_float_t, const string_t& raw) override {
    return Scalar("number", nullptr, nullptr, raw);
  }
  bool string(string_t& val) override {
    if (depth_ == 0) {
      form = Form::kString;
      id = std::move(val);
      return true;
    }
    return Scalar("string", nullptr, &val);
  }
  bool binary(binary_t&) override { return Scalar("binary", nullptr, nullptr); }

  bool start_object(std::size_t) override { return Open("object"); }
  bool key(string_t& val) override {
    if (depth_ == 1) current_ = Lookup(val);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = std::string("json: ") + ex.what();
    return false;
  }

 private:
  // True when the value at hand lies inside a member that fills no field.
  bool Skip() const { return depth_ > 1 || current_.field == Field::kNone; }

  bool Open(const char* what) {
    if (depth_ == 0) {
      if (std::string_view(what) != "object") return TopLevel(what);
      form = Form::kObject;
    } else if (!Skip()) {
      return Apply(what, nullptr, nullptr);
    }
    ++depth_;
    return true;
  }

  bool TopLevel(const char* what) {
    error = std::string("json: cannot unmarshal ") + what +
            " into a file upload (want an object, a string or null)";
    return false;
  }

  bool Scalar(const char* what, const int64_t* integer, string_t* text,
              const std::string& raw = "") {
    if (depth_ == 0) return TopLevel(what);
    if (Skip()) return true;
    return Apply(what, integer, text, raw);
  }

  // Fills the current field from a value of kind `what`: `integer` when it
  // is a JSON integer within range, `text` when it is a string.
  bool Apply(const char* what, const int64_t* integer, string_t* text,
             const std::string& raw = "") {
    const std::string_view kind(what);
    if (IsIntegerField(current_.field)) {
      if (integer == nullptr) return TypeError(kind, raw, "int64");
      (current_.field == Field::kCreated ? record.Created : record.Size) = *integer;
      return true;
    }
    if (text == nullptr) return TypeError(kind, raw, "string");
    switch (current_.field) {
      case Field::kID:
        record.ID = std::move(*text);
        break;
      case Field::kPurpose:
        record.Purpose = std::move(*text);
        break;
      case Field::kURL:
        record.URL = std::move(*text);
        break;
      case Field::kMime:
        record.Mime = std::move(*text);
        break;
      default:
        break;
    }
    return true;
  }

  // A value of kind `kind` (`raw` is a number's text) where the field wants `type`.
  bool TypeError(std::string_view kind, const std::string& raw, const char* type) {
    const std::string what = kind == "number" ? "number " + raw : std::string(kind);
    error = "json: cannot unmarshal " + what + " into the file upload field \"" +
            std::string(current_.key) + "\" of type " + type;
    return false;
  }

  int depth_ = 0;
  FieldKey current_{"", Field::kNone};
};

}  // namespace

Status FileUpload::UnmarshalJSON(std::string_view data) {
  Decoder decoder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(data, &decoder);
  } catch (const std::exception& e) {  // not expected: the decoder reports by returning false
    if (decoder.error.empty()) decoder.error = std::string("json: ") + e.what();
  }
  if (!ok || decoder.form == Decoder::Form::kUnknown) {
    return Status::FromText(decoder.error.empty() ? "json: no value" : decoder.error);
  }
  switch (decoder.form) {
    case Decoder::Form::kString:
      ID = std::move(decoder.id);
      break;
    case Decoder::Form::kNull:
    case Decoder::Form::kObject:
    case Decoder::Form::kUnknown:
      ID = std::move(decoder.record.ID);
      Created = decoder.record.Created;
      Size = decoder.record.Size;
      Purpose = std::move(decoder.record.Purpose);
      URL = std::move(decoder.record.URL);
      Mime = std::move(decoder.record.Mime);
      break;
  }
  return Status();
}

}  // namespace tolvex
