// Upload handling: the multipart body streamed into the store, idempotency keys, and the seed
// folder.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <xxhash.h>

#include <filesystem>

#include "emulator/multipart.h"
#include "emulator/server_impl.h"

namespace tolvex::emulator {
namespace {

// A multipart body carries the file part plus framing and small fields; the body may exceed
// the file limit by this much.
constexpr uint64_t kMultipartOverhead = 64 * 1024;
constexpr size_t kMaxPurposeBytes = 256;
constexpr size_t kMaxParts = 16;

}  // namespace

awaitable<void> Impl::Upload(Connection& c, const Request& req, Exchange& ex, Answer& a) {
  const ServerOptions& o = options;
  std::optional<std::string> boundary = MultipartReader::Boundary(req.Get("Content-Type"));
  if (!boundary) {
    co_await c.Discard(req, a);
    co_return InvalidRequest(
        a, 400, "The body must be multipart/form-data with the fields purpose and file.");
  }
  const uint64_t body_limit = o.max_upload_bytes + kMultipartOverhead;
  auto too_large = [&] {
    a.close = true;
    InvalidRequest(
        a, 413,
        fmt::format("The file exceeds the maximum upload size of {} bytes.", o.max_upload_bytes),
        "file_too_large", "file");
  };
  auto field_too_large = [&](const std::string& name) {
    a.close = true;
    InvalidRequest(a, 413,
                   fmt::format("The field {} is too large: a field other than file holds at "
                               "most {} bytes, and the whole body at most {} bytes.",
                               SanitizeForLog(name), kSmallBodyLimit, body_limit),
                   "parameter_too_large", name);
  };
  if (req.content_length.value_or(0) > body_limit) co_return too_large();  // refused unread
  if (!req.has_body()) co_return InvalidRequest(a, 400, "The multipart/form-data body is empty.");

  // A retry with the key of a request already answered gets that answer again, and one
  // that comes while the first is under way is told to retry.
  std::optional<IdempotencyStore::Saved> replay;
  if (const std::string* key = req.Find("Idempotency-Key"); key && !key->empty()) {
    std::optional<BasicCredentials> credentials = ParseBasicAuthorization(req.Get("Authorization"));
    const std::string scope = IdempotencyStore::Scope(credentials ? credentials->user : "", *key);
    IdempotencyStore::Saved saved;
    IdempotencyStore::Begin begin;
    {
      // Owning a key that a reset already forgot would block it until the next reset.
      std::shared_lock hold = Current(ex.generation);
      if (!hold) co_return NoAnswer(ex, a);
      begin = idempotency->Start(scope, &saved);
    }
    switch (begin) {
      case IdempotencyStore::Begin::kInProgress:
        co_await c.Discard(req, a);
        a.Set("Tolvex-Should-Retry", "true");
        co_return SetError(a, 409, "idempotency_error",
                           "A request with this idempotency key is still being processed; "
                           "retry later.");
      case IdempotencyStore::Begin::kDone:
        replay = std::move(saved);
        break;
      case IdempotencyStore::Begin::kNew:
        ex.idempotency_scope = scope;
        break;
    }
  }
  const bool keyed = replay || !ex.idempotency_scope.empty();
  // The file's content in the fingerprint of a keyed request: a 128-bit XXH3, since
  // SHA-256 (about 1.5 GB/s) made a keyed upload of a large file a fifth slower than one
  // without a key. Telling one file from another needs no resistance to an attacker here:
  // both requests come with the same secret key.
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> digest(
      keyed ? XXH3_createState() : nullptr, XXH3_freeState);
  if (digest) XXH3_128bits_reset(digest.get());

  enum class Part { kPurpose, kFile, kOther } current = Part::kOther;
  std::string purpose, filename;
  int purpose_parts = 0, file_parts = 0;
  uint64_t field_bytes = 0;  // of the current part, when it is neither purpose nor file
  std::unique_ptr<UploadSink> sink;
  bool over_limit = false, repeated_file = false;
  std::string store_error;

  MultipartReader reader(
      *boundary, MultipartReader::Limits{.max_parts = kMaxParts},
      [&](const PartHead& part) {
        ex.parts.push_back({part.name, part.filename.value_or(""), part.content_type, 0});
        current = Part::kOther;
        field_bytes = 0;
        if (part.name == "purpose") {
          ++purpose_parts;
          purpose.clear();
          current = Part::kPurpose;
        } else if (part.name == "file" && file_parts > 0) {
          // Refused at its header, before any of its content is read: whatever its size, it is
          // one file too many.
          repeated_file = true;
          return false;
        } else if (part.name == "file") {
          ++file_parts;
          Result<std::unique_ptr<UploadSink>> s =
              store->BeginUpload(std::min(req.content_length.value_or(0), body_limit));
          if (!s.ok()) {
            store_error = s.error();
            return false;
          }
          sink = std::move(s.value());
          filename = part.filename.value_or("");
          current = Part::kFile;
        }
        return true;
      },
      [&](const char* data, size_t n) {
        ex.parts.back().size += n;
        switch (current) {
          case Part::kFile:
            if (digest) XXH3_128bits_update(digest.get(), data, n);
            if (sink->size() + n > o.max_upload_bytes) {
              over_limit = true;
              return false;
            }
            if (!sink->Append(data, n)) {
              store_error = "cannot write the upload to the data directory";
              return false;
            }
            return true;
          case Part::kPurpose:
            // Kept one byte past the longest purpose: enough to know it is not an allowed one.
            if (purpose.size() <= kMaxPurposeBytes) {
              purpose.append(data, std::min(n, kMaxPurposeBytes + 1 - purpose.size()));
            }
            return true;
          case Part::kOther:
            field_bytes += n;
            over_limit = field_bytes > kSmallBodyLimit;
            return !over_limit;
        }
        return true;
      });
  BodyEnd end = co_await c.ReadBody(
      [&](const char* data, size_t n) { return reader.Feed(data, n); }, body_limit, req);
  if (end == BodyEnd::kTooLarge || over_limit) {
    // The limit was passed in the part being read: a field is not the file.
    if (current == Part::kFile || ex.parts.empty()) co_return too_large();
    co_return field_too_large(ex.parts.back().name);
  }
  if (end != BodyEnd::kDone || !reader.complete()) {
    if (end != BodyEnd::kDone) a.close = true;
    if (repeated_file) {
      co_return InvalidRequest(a, 400, "Only one file can be uploaded per request.",
                               "parameter_invalid", "file");
    }
    if (!store_error.empty()) co_return StorageError(a, store_error);
    if (reader.error() == "too many parts") {
      co_return InvalidRequest(
          a, 400, fmt::format("The multipart/form-data body has more than {} parts.", kMaxParts));
    }
    co_return InvalidRequest(a, 400, "Malformed multipart/form-data body.");
  }

  if (digest) {
    // The same request: method, path and parameters, whatever the multipart framing.
    XXH128_canonical_t hash;
    XXH128_canonicalFromHash(&hash, XXH3_128bits_digest(digest.get()));
    ex.fingerprint = IdempotencyStore::Hash(fmt::format(
        "{}\n{}\n{}\n{}\n{}\n{}\n{}", req.method, req.raw_path(), purpose_parts, purpose,
        file_parts, filename,
        std::string_view(reinterpret_cast<const char*>(hash.digest), sizeof hash.digest)));
  }
  if (replay) {
    if (replay->fingerprint != ex.fingerprint) {
      co_return SetError(a, 400, "idempotency_error",
                         "Keys for idempotent requests can only be used with the same "
                         "parameters they were first used with.");
    }
    a.status = replay->status;
    a.body = replay->body;
    a.Set("Idempotent-Replayed", "true");
    a.Set("Request-Id", replay->request_id);
    co_return;
  }

  const std::vector<std::string>& allowed = o.purposes;
  if (purpose_parts == 0) {
    co_return InvalidRequest(a, 400, "Missing required param: purpose.", "parameter_missing",
                             "purpose");
  }
  if (purpose_parts > 1) {
    co_return InvalidRequest(a, 400, "The param purpose was given more than once.",
                             "parameter_invalid", "purpose");
  }
  if (std::find(allowed.begin(), allowed.end(), purpose) == allowed.end()) {
    co_return InvalidRequest(
        a, 400, fmt::format("Invalid purpose: must be one of {}.", fmt::join(allowed, ", ")),
        "parameter_invalid", "purpose");
  }
  if (file_parts == 0) {
    co_return InvalidRequest(a, 400, "Missing required param: file.", "parameter_missing", "file");
  }
  if (sink->size() == 0) {
    co_return InvalidRequest(a, 400, "The file is empty.", "parameter_invalid_empty", "file");
  }
  std::shared_lock hold = Current(ex.generation);
  // A reset while the body arrived: the upload would land in the store the reset emptied.
  if (!hold) co_return NoAnswer(ex, a);
  // The key goes into the upload's record, so that the two become durable in one rename.
  std::optional<UploadKey> key;
  if (!ex.idempotency_scope.empty()) {
    key = UploadKey{ex.idempotency_scope, ex.fingerprint, ex.request_id, UrlBase(req)};
  }
  Result<std::shared_ptr<const StoredFile>> stored =
      store->Commit(std::move(sink), std::move(purpose), std::move(filename), std::move(key));
  if (!stored.ok()) co_return StorageError(a, stored.error());
  ex.key_in_record = stored.value()->key.has_value();
  SetJson(a, 200, RecordJson(req, *stored.value()));
}

void Impl::KeepAnswer(const Exchange& ex, Answer& a) {
  // After a reset the key may belong to a newer request: this one leaves it alone.
  std::shared_lock hold = Current(ex.generation);
  if (!hold) return;
  // Server errors and unread requests are not kept: a retry may then succeed.
  if (a.status >= 500 || ex.fingerprint.empty()) return idempotency->Abandon(ex.idempotency_scope);
  IdempotencyStore::Saved saved{ex.fingerprint, a.status, a.body, ex.request_id, 0};
  if (ex.key_in_record) return idempotency->Keep(ex.idempotency_scope, std::move(saved));
  if (Status s = idempotency->Finish(ex.idempotency_scope, std::move(saved)); !s.ok()) {
    a.headers.clear();  // the refusal's own, such as Tolvex-Should-Retry
    StorageError(a, s.message());
  }
}

Status Impl::Seed() {
  if (!options.seed_dir) return Status();
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(*options.seed_dir, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  if (ec) return Status::Error(fmt::format("cannot read the seed folder: {}", ec.message()));
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    uint64_t size = fs::file_size(path, ec);
    if (ec || size == 0 || size > options.max_upload_bytes) {
      fmt::print(stderr, "tolvex-emulator: seed file {} skipped: empty or over the size limit\n",
                 path.filename().string());
      continue;
    }
    Result<std::unique_ptr<UploadSink>> sink = store->BeginUpload(size);
    if (!sink.ok()) return sink.status();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::Error(fmt::format("cannot read the seed file {}", path.string()));
    std::vector<char> buf(kChunk);
    ssize_t n;
    bool ok = true;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      ok = sink.value()->Append(buf.data(), static_cast<size_t>(n)) && ok;
    }
    ::close(fd);
    if (n < 0 || !ok)
      return Status::Error(fmt::format("cannot read the seed file {}", path.string()));
    Result<std::shared_ptr<const StoredFile>> stored =
        store->Commit(std::move(sink.value()), options.purposes.front(), path.filename().string());
    if (!stored.ok()) return stored.status();
  }
  return Status();
}

}  // namespace tolvex::emulator
