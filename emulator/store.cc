/*
 * Keeps uploaded files and their metadata, in memory or, when a data directory is given, on disk
 * so that they outlast the process. BeginUpload returns a sink that takes the bytes; Commit then
 * gives the upload an id and a sequence number, puts it in place and publishes it to two indexes,
 * one by id for Find and one by sequence number for List. On disk, content is written and synced
 * in tmp/ and renamed into files/, the blob first and its record second, and Load rebuilds the
 * indexes from those records. commit_mutex_ orders commits and clears, index_mutex_ guards the two
 * maps, and where both are held commit_mutex_ is taken first.
 */
#include "emulator/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "emulator/auth.h"
#include "emulator/idempotency.h"
#include "emulator/sniff.h"

namespace tolvex::emulator {
namespace fs = std::filesystem;
namespace {

// Commit generates ids of this length and IsIdName recognises files by it, so after a change Load
// would pass over uploads stored under the old length.
constexpr size_t kIdRandomLength = 24;
constexpr size_t kDiskBufferBytes = size_t{1} << 20;
// Beyond this the in-memory buffer grows on demand instead of being reserved up front, so a
// lying Content-Length cannot make the emulator allocate much more than it receives.
constexpr uint64_t kMaxReserve = uint64_t{512} << 20;

// Reads errno, so call it straight after the failed call, before a close or unlink can overwrite
// the value.
std::string ErrnoText(const std::string& what, const fs::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

// The test facility TOLVEX_EMULATOR_TEST_DURABLE_FAULT=N:ACTION (emulator/README.md): at the
// Nth durable step since start-up (a write, fsync or rename in the data directory), `kill`
// SIGKILLs the process instead of taking the step, `kill-after` right after it, and `enospc`
// fails it with ENOSPC. Crash-point tests use it where a tracer is not at hand.
class DurableFault {
 public:
  enum class Action { kNone, kKill, kKillAfter, kEnospc };

  // The setting is read once, at the first durable step; a later change of the environment has no
  // effect.
  static DurableFault& Get() {
    static DurableFault fault(std::getenv("TOLVEX_EMULATOR_TEST_DURABLE_FAULT"));
    return fault;
  }

  // Runs `op`, the step `what` on `path`, which returns false with errno set when it fails.
  template <typename Op>
  bool Step(const char* what, const fs::path& path, Op op) {
    // Without a fault configured, steps are not even counted.
    if (action_ == Action::kNone) return op();
    // Steps count from 1, and the atomic increment gives each concurrent step its own number, so a
    // single step can hit.
    const bool hit = ++steps_ == step_;
    if (hit) {
      // The parent folder and the name: enough to tell the steps apart, without the host's
      // paths.
      fmt::print(stderr, "tolvex-emulator: test fault {} at durable step {}: {} {}/{}\n",
                 action_ == Action::kKill        ? "kill"
                 : action_ == Action::kKillAfter ? "kill-after"
                                                 : "enospc",
                 step_, what, path.parent_path().filename().string(), path.filename().string());
    }
    if (hit && action_ == Action::kKill) ::raise(SIGKILL);
    if (hit && action_ == Action::kEnospc) {
      // The operation is skipped, but errno is set as a real failure would leave it, so the
      // caller's error text reads the same.
      errno = ENOSPC;
      return false;
    }
    const bool ok = op();
    if (hit && action_ == Action::kKillAfter) ::raise(SIGKILL);
    return ok;
  }

 private:
  // Parses the setting: "3:kill-after" gives step_ 3, leaves `end` at the colon and takes
  // "kill-after" as the action. A missing colon or an unknown action turns the fault off.
  explicit DurableFault(const char* setting) {
    if (setting == nullptr) return;
    char* end = nullptr;
    step_ = std::strtoull(setting, &end, 10);
    const std::string_view action = *end == ':' ? std::string_view(end + 1) : "";
    action_ = action == "kill"         ? Action::kKill
              : action == "kill-after" ? Action::kKillAfter
              : action == "enospc"     ? Action::kEnospc
                                       : Action::kNone;
    // The count starts at 1, so step 0 could never be hit.
    if (step_ == 0) action_ = Action::kNone;
  }

  uint64_t step_ = 0;
  Action action_ = Action::kNone;
  std::atomic<uint64_t> steps_{0};
};

bool DurableStep(const char* what, const fs::path& path, auto op) {
  return DurableFault::Get().Step(what, path, op);
}

// Writes all `n` bytes or fails. The whole loop counts as one durable step, however many write
// calls it takes, and an empty write counts as none.
Status WriteAll(int fd, const char* data, size_t n, const fs::path& path) {
  if (n == 0) return Status();
  bool ok = DurableStep("write", path, [&] {
    while (n > 0) {
      ssize_t w = ::write(fd, data, n);
      // Interrupted by a signal before anything was written: try the same bytes again.
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      // write may take fewer bytes than asked; go on from where it stopped.
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  });
  return ok ? Status() : Status::Error(ErrnoText("cannot write", path));
}

// Like Rename below, returns false with errno set, and leaves it to the caller to turn that into a
// Status at once.
bool Fsync(int fd, const fs::path& path) {
  return DurableStep("fsync", path, [fd] { return ::fsync(fd) == 0; });
}

bool Rename(const fs::path& from, const fs::path& to) {
  return DurableStep("rename to", to, [&] { return ::rename(from.c_str(), to.c_str()) == 0; });
}

// Collects an upload in one string. Commit moves `bytes_` into the StoredFile, so the content is
// not copied again.
class MemorySink final : public UploadSink {
 public:
  explicit MemorySink(uint64_t size_hint) {
    bytes_ = std::make_shared<std::string>();
    bytes_->reserve(static_cast<size_t>(std::min(size_hint, kMaxReserve)));
  }
  bool Append(const char* data, size_t n) override {
    bytes_->append(data, n);
    size_ += n;
    return true;
  }
  // A view into `bytes_`, so it must be used before the next Append and before Commit moves the
  // string away.
  std::string_view head() const override {
    return std::string_view(*bytes_).substr(0, kSniffBytes);
  }
  std::shared_ptr<std::string> bytes_;
};

// Collects an upload in a temp file. The sink owns the descriptor and the file until Release, so
// an upload abandoned or failed before then leaves nothing in tmp/.
class DiskSink final : public UploadSink {
 public:
  DiskSink(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {
    buffer_.reserve(kDiskBufferBytes);
  }
  ~DiskSink() override {
    // After Release fd_ is -1 and the file belongs to the caller, so it must not be deleted here.
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  bool Append(const char* data, size_t n) override {
    // Keeps a copy of the first kSniffBytes for SniffMimeType, as the descriptor is write-only.
    // With 1,048,000 bytes held and 4,096 arriving, the 576 that are still missing are taken.
    if (head_.size() < kSniffBytes) head_.append(data, std::min(n, kSniffBytes - head_.size()));
    size_ += n;
    // httplib hands over a few KiB at a time; batching keeps this at one syscall per MiB.
    if (buffer_.size() + n > kDiskBufferBytes && !Flush().ok()) return false;
    // Large pieces bypass the buffer. The order of bytes holds: had anything been buffered, the
    // sum above would have exceeded the limit and been flushed first.
    if (n >= kDiskBufferBytes) return WriteAll(fd_, data, n, path_).ok();
    buffer_.append(data, n);
    return true;
  }
  std::string_view head() const override { return head_; }

  // Writes out what is buffered and makes the content durable; the sink keeps the temp file.
  Status Finish() {
    // The flush has to come first, since fsync covers only what has been handed to the kernel.
    if (Status s = Flush(); !s.ok()) return s;
    if (!Fsync(fd_, path_)) return Status::Error(ErrnoText("cannot fsync", path_));
    return Status();
  }
  // Hands the temp file over to the caller, who renames it.
  fs::path Release() {
    ::close(fd_);
    // Disarms the destructor, which would otherwise delete the file that the caller is about to
    // rename.
    fd_ = -1;
    return path_;
  }

 private:
  // The buffer is emptied even when the write fails, so a sink that has failed cannot be resumed.
  Status Flush() {
    Status s = WriteAll(fd_, buffer_.data(), buffer_.size(), path_);
    buffer_.clear();
    return s;
  }

  int fd_;
  fs::path path_;
  std::string buffer_;
  std::string head_;
};

// Rebuilds a record from its JSON file. A required field that is missing or of the wrong type
// gives nullopt, and `seq` and `key` are written only once everything has been checked.
std::optional<FileRecord> RecordFromMetadata(const nlohmann::json& j, uint64_t* seq,
                                             std::optional<UploadKey>* key) {
  if (!j.is_object()) return std::nullopt;
  // Returns a pointer into the JSON value, valid as long as that value lives, or null when the
  // field is absent or not a string.
  auto str = [](const nlohmann::json& o, const char* name) -> const std::string* {
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto uint = [&](const char* name) -> std::optional<uint64_t> {
    auto it = j.find(name);
    // The parser stores non-negative integers as unsigned, so a negative or fractional number is
    // refused here.
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
  };
  const std::string *id = str(j, "id"), *purpose = str(j, "purpose"),
                    *filename = str(j, "filename"), *mimetype = str(j, "mimetype");
  std::optional<uint64_t> created = uint("created"), size = uint("size"), s = uint("seq");
  if (!id || !purpose || !filename || !mimetype || !created || !size || !s) return std::nullopt;
  // The key is optional, but a malformed one rejects the whole record rather than loading the
  // upload without its key.
  if (auto k = j.find("key"); k != j.end()) {
    if (!k->is_object()) return std::nullopt;
    const std::string *scope = str(*k, "scope"), *fingerprint = str(*k, "fingerprint"),
                      *request_id = str(*k, "request_id"), *url_base = str(*k, "url_base");
    if (!scope || !fingerprint || !request_id || !url_base) return std::nullopt;
    *key = UploadKey{*scope, *fingerprint, *request_id, *url_base};
  }
  *seq = *s;
  return FileRecord{*id, static_cast<int64_t>(*created), *size, *purpose, *filename, *mimetype};
}

// Claim checks that this file exists and does not read its text back.
constexpr char kMarkerName[] = ".tolvex-emulator";
constexpr char kMarkerText[] =
    "tolvex-emulator data directory: uploads in files/, partial ones in tmp/\n";

bool IsAlnum(std::string_view s) {
  // isalnum is undefined for negative values, which a plain char above 0x7f can be, hence the
  // cast.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// "file_<24 alphanumerics>" followed by `suffix`.
bool IsIdName(std::string_view name, std::string_view suffix) {
  // The exact length is checked first, which keeps the substr calls below in range: 5 + 24 + 4 =
  // 33 characters for a ".bin" name.
  if (name.size() != 5 + kIdRandomLength + suffix.size()) return false;
  return name.substr(0, 5) == "file_" && IsAlnum(name.substr(5, kIdRandomLength)) &&
         name.substr(5 + kIdRandomLength) == suffix;
}

}  // namespace

// Syncing a directory is what makes the renames and removals in it durable; syncing the files
// alone does not.
Status FsyncPath(const fs::path& path, bool directory) {
  int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return Status::Error(ErrnoText("cannot open", path));
  const bool synced = Fsync(fd, path);
  // close may change errno, so the value from fsync is saved for the message below.
  const int fsync_errno = errno;
  ::close(fd);
  errno = fsync_errno;
  if (!synced) return Status::Error(ErrnoText("cannot fsync", path));
  return Status();
}

// Writes and syncs a temp file, then renames it, so `final_path` holds either its former state or
// the full content. Both paths must be on one filesystem for the rename to work. The rename itself
// becomes durable when the caller syncs the directory, as Claim and Commit do.
Status WriteFileAtomically(const fs::path& tmp_path, const fs::path& final_path,
                           std::string_view content) {
  // O_TRUNC lets a temp file left by an interrupted run be written over.
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error(ErrnoText("cannot create", tmp_path));
  Status s = WriteAll(fd, content.data(), content.size(), tmp_path);
  if (s.ok() && !Fsync(fd, tmp_path)) s = Status::Error(ErrnoText("cannot fsync", tmp_path));
  ::close(fd);
  if (s.ok() && !Rename(tmp_path, final_path)) {
    s = Status::Error(ErrnoText("cannot rename", tmp_path));
  }
  // The error text was built before this, so unlink cannot disturb it.
  if (!s.ok()) ::unlink(tmp_path.c_str());
  return s;
}

bool IsOwnFileName(std::string_view name) {
  return IsIdName(name, ".bin") || IsIdName(name, ".json");
}

bool IsOwnTmpName(std::string_view name) {
  // Must equal the length that BeginUpload passes to RandomAlphanumeric; a temp name is then 16 +
  // 5 = 21 characters.
  constexpr size_t kPartRandom = 16;
  // Commit writes an upload's record here under its final name before renaming it into files/.
  if (IsIdName(name, ".json")) return true;
  return name.size() == kPartRandom + 5 && IsAlnum(name.substr(0, kPartRandom)) &&
         name.substr(kPartRandom) == ".part";
}

namespace {

// Whether everything in `dir` is what an earlier emulator left there: its files/ and tmp/
// folders holding only names it gives.
bool HoldsOnlyOwnFiles(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // A first start cut short between writing the marker and renaming it.
    if (name == std::string(kMarkerName) + ".tmp" && entry.is_regular_file(ec)) continue;
    // Each known folder has its own test for names. Another name finds no test, and the directory
    // is then refused.
    bool (*own)(std::string_view) = name == "files"         ? IsOwnFileName
                                    : name == "tmp"         ? IsOwnTmpName
                                    : name == "idempotency" ? IdempotencyStore::IsOwnName
                                                            : nullptr;
    if (own == nullptr || !entry.is_directory(ec)) return false;
    for (const auto& inner : fs::directory_iterator(entry.path(), ec)) {
      if (!own(inner.path().filename().string())) return false;
    }
  }
  // If `dir` cannot be opened the loop does not run and `ec` stays set, so an unreadable directory
  // is not mistaken for an empty one.
  return !ec;
}

}  // namespace

FileStore::FileStore(std::optional<fs::path> data_dir, std::string base_url)
    : data_dir_(std::move(data_dir)), base_url_(std::move(base_url)) {}

// This and TmpDir need data_dir_ to be set; callers in memory mode must return before reaching
// them.
fs::path FileStore::FilesDir() const { return *data_dir_ / "files"; }
fs::path FileStore::TmpDir() const { return *data_dir_ / "tmp"; }

// Makes sure the directory belongs to the emulator before Load and Clear delete files in it by
// name. A marker settles that; without one, the directory must be absent, empty or hold nothing
// but names the emulator gives.
Status FileStore::Claim() {
  const fs::path& dir = *data_dir_;
  const fs::path marker = dir / kMarkerName;
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
    return Status::Error(fmt::format("the data directory {} is not a directory", dir.string()));
  }
  if (!fs::exists(marker, ec)) {
    if (fs::exists(dir, ec) && !HoldsOnlyOwnFiles(dir)) {
      return Status::Error(fmt::format(
          "the data directory {} holds files that the emulator did not create; give it an empty "
          "or new directory",
          dir.string()));
    }
    fs::create_directories(dir, ec);
    if (ec) return Status::Error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    if (Status s =
            WriteFileAtomically(dir / (std::string(kMarkerName) + ".tmp"), marker, kMarkerText);
        !s.ok()) {
      return s;
    }
    // Makes the marker's rename durable before any upload is stored beside it.
    if (Status s = FsyncPath(dir, /*directory=*/true); !s.ok()) return s;
  }
  // Runs on each start, so a folder removed since the last one is created again.
  for (const fs::path& sub : {FilesDir(), TmpDir()}) {
    fs::create_directories(sub, ec);
    if (ec) return Status::Error(fmt::format("cannot create {}: {}", sub.string(), ec.message()));
  }
  return Status();
}

// Hands out the store only after Load has succeeded, so no caller sees a partly filled index.
Result<std::unique_ptr<FileStore>> FileStore::Open(const std::optional<fs::path>& data_dir,
                                                   std::string base_url) {
  std::unique_ptr<FileStore> store(new FileStore(data_dir, std::move(base_url)));
  if (data_dir) {
    if (Status s = store->Load(); !s.ok()) return s;
  }
  return store;
}

// The base URL is a parameter because AnswerJson may need the one saved with a key instead of
// base_url_. The ordered JSON type writes the fields in the order they are assigned here.
std::string FileStore::RecordJson(const FileRecord& r, std::string_view base_url) const {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["object"] = "file";
  j["created"] = r.created;
  j["size"] = r.size;
  j["purpose"] = r.purpose;
  j["url"] = fmt::format("{}/v1/files/{}/contents", base_url, r.id);
  j["filename"] =
      r.filename.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.filename);
  j["mimetype"] = r.mimetype;
  // A file name that is not valid UTF-8 must not make serialisation throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Claims the directory, empties tmp/ of leftovers, publishes each intact record and finally
// removes blobs that no published record names.
Status FileStore::Load() {
  if (Status s = Claim(); !s.ok()) return s;
  std::error_code ec;
  // Anything of ours in tmp/ belongs to an upload that was never acknowledged.
  for (const auto& entry : fs::directory_iterator(TmpDir(), ec)) {
    if (IsOwnTmpName(entry.path().filename().string())) fs::remove(entry.path(), ec);
  }

  // Directory order is unspecified and a blob may turn up before its record, so blobs are gathered
  // now and judged after the loop.
  std::vector<fs::path> blobs;
  for (const auto& entry : fs::directory_iterator(FilesDir(), ec)) {
    const fs::path& path = entry.path();
    if (!IsOwnFileName(path.filename().string())) continue;
    if (path.extension() == ".bin") {
      blobs.push_back(path);
      continue;
    }
    if (path.extension() != ".json") continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Without exceptions a syntax error yields a discarded value, which is not an object, so
    // RecordFromMetadata refuses it and the file is skipped.
    nlohmann::json meta = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    uint64_t seq = 0;
    std::optional<UploadKey> key;
    std::optional<FileRecord> record = RecordFromMetadata(meta, &seq, &key);
    fs::path blob = FilesDir() / (path.stem().string() + ".bin");
    // Kept apart from `ec`, so one missing blob skips one upload instead of failing the whole
    // load.
    std::error_code size_ec;
    uintmax_t blob_size = fs::file_size(blob, size_ec);
    // The id must match the file name and the blob must have the recorded size: a record of 10
    // bytes beside a blob of 7 is skipped.
    if (!record || record->id != path.stem().string() || size_ec || blob_size != record->size) {
      fmt::print(stderr, "tolvex-emulator: skipping damaged upload {}\n", path.string());
      continue;
    }
    auto file = std::make_shared<StoredFile>();
    file->record = std::move(*record);
    file->seq = seq;
    file->json = RecordJson(file->record, base_url_);
    file->blob = blob;
    file->key = std::move(key);
    // Keeps new numbers above the loaded ones, whatever order they are read in: 4, 9 and 7 leave
    // next_seq_ at 10 or more.
    next_seq_ = std::max(next_seq_, seq + 1);
    Publish(std::move(file));
  }
  if (ec)
    return Status::Error(fmt::format("cannot read {}: {}", FilesDir().string(), ec.message()));
  // A blob without its record was renamed into place but never acknowledged.
  for (const fs::path& blob : blobs) {
    if (!by_id_.contains(blob.stem().string())) fs::remove(blob, ec);
  }
  return Status();
}

// The hint matters only in memory mode; on disk the file simply grows.
Result<std::unique_ptr<UploadSink>> FileStore::BeginUpload(uint64_t size_hint) {
  if (!data_dir_) return std::unique_ptr<UploadSink>(new MemorySink(size_hint));
  fs::path path = TmpDir() / (RandomAlphanumeric(16) + ".part");
  // O_EXCL fails on an existing name, so two uploads can never write to the same temp file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error(ErrnoText("cannot create", path));
  return std::unique_ptr<UploadSink>(new DiskSink(fd, std::move(path)));
}

// Turns a finished sink into a published upload. When a step fails, the Status is returned and
// nothing is published.
Result<std::shared_ptr<const StoredFile>> FileStore::Commit(std::unique_ptr<UploadSink> sink,
                                                            std::string purpose,
                                                            std::string filename,
                                                            std::optional<UploadKey> key) {
  auto file = std::make_shared<StoredFile>();
  FileRecord& r = file->record;
  r.size = sink->size();
  r.purpose = std::move(purpose);
  r.filename = std::move(filename);
  // Must come before the bytes are moved out below, because a MemorySink's head is a view into
  // them.
  r.mimetype = SniffMimeType(sink->head());
  r.created = static_cast<int64_t>(std::time(nullptr));
  file->key = std::move(key);

  // BeginUpload makes just two kinds of sink, so a null result here means a MemorySink and the
  // static_cast below holds.
  auto* disk = dynamic_cast<DiskSink*>(sink.get());
  if (disk != nullptr) {
    // The data fsync is the slow part and needs no lock.
    if (Status s = disk->Finish(); !s.ok()) return s;
  } else {
    file->bytes = std::move(static_cast<MemorySink*>(sink.get())->bytes_);
  }

  // Held until after Publish, so two commits cannot pick the same id and Clear cannot run between
  // a rename and its publication. Find and Publish take index_mutex_ inside it.
  std::lock_guard commit_lock(commit_mutex_);
  do {
    r.id = "file_" + RandomAlphanumeric(kIdRandomLength);
  } while (Find(r.id) != nullptr);
  // A commit that fails after this leaves a gap in the numbers, which List does not notice because
  // it walks the entries that exist.
  file->seq = next_seq_++;
  file->json = RecordJson(r, base_url_);

  if (disk != nullptr) {
    file->blob = FilesDir() / (r.id + ".bin");
    // From here the sink no longer removes the temp file, so a failed rename has to.
    fs::path tmp = disk->Release();
    if (!Rename(tmp, file->blob)) {
      Status s = Status::Error(ErrnoText("cannot rename", tmp));
      ::unlink(tmp.c_str());
      return s;
    }
    // The record is written after the blob, so a record on disk always has its bytes. Its
    // rename is the upload's commit point, for the upload and its idempotency key alike.
    nlohmann::json meta = {
        {"id", r.id},           {"created", r.created},   {"size", r.size},
        {"purpose", r.purpose}, {"filename", r.filename}, {"mimetype", r.mimetype},
        {"seq", file->seq}};
    // RecordFromMetadata requires these four names when a key is present, so change both places
    // together.
    if (file->key) {
      meta["key"] = {{"scope", file->key->scope},
                     {"fingerprint", file->key->fingerprint},
                     {"request_id", file->key->request_id},
                     {"url_base", file->key->url_base}};
    }
    const fs::path record = FilesDir() / (r.id + ".json");
    Status s =
        WriteFileAtomically(TmpDir() / (r.id + ".json"), record,
                            meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // Both renames landed in files/, so this one sync covers the blob and the record.
    if (s.ok()) s = FsyncPath(FilesDir(), /*directory=*/true);
    // The record goes first: a stop between the two removals leaves a lone blob, which Load clears
    // away, and not a record without its bytes.
    if (!s.ok()) {
      // Not acknowledged, so not kept: a record left behind would hold the key for an upload
      // the client was told had failed.
      ::unlink(record.c_str());
      ::unlink(file->blob.c_str());
      return s;
    }
  }
  // Comes last, so that Find and List show an upload only once it is fully stored.
  Publish(file);
  return std::shared_ptr<const StoredFile>(std::move(file));
}

// A keyed upload is rendered with the URL base saved in its key, so its answer stays the same when
// the store is opened with another base_url.
std::string FileStore::AnswerJson(const StoredFile& file) const {
  return file.key ? RecordJson(file.record, file.key->url_base) : file.json;
}

// Returned in ascending sequence order. The shared pointers keep the entries valid after the lock
// is released, even if Clear runs.
std::vector<std::shared_ptr<const StoredFile>> FileStore::KeyedUploads() const {
  std::shared_lock lock(index_mutex_);
  std::vector<std::shared_ptr<const StoredFile>> keyed;
  for (const auto& [seq, file] : by_seq_) {
    if (file->key) keyed.push_back(file);
  }
  return keyed;
}

// Fills both maps under one exclusive lock, so a reader finds an upload in both or in neither. The
// pointer is copied into the first map and may be moved only into the second.
void FileStore::Publish(std::shared_ptr<const StoredFile> file) {
  std::unique_lock lock(index_mutex_);
  by_seq_.emplace(file->seq, file);
  by_id_.emplace(file->record.id, std::move(file));
}

std::shared_ptr<const StoredFile> FileStore::Find(const std::string& id) const {
  std::shared_lock lock(index_mutex_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

// Returns a page newest first, though by_seq_ runs oldest first. The cursor itself is left out,
// and ending_before wins when both cursors are given. An unknown cursor gives an error that
// carries the parameter's name.
Result<FileStore::Page> FileStore::List(const ListQuery& q) const {
  std::shared_lock lock(index_mutex_);
  auto matches = [&](const StoredFile& f) {
    return q.purpose.empty() || f.record.purpose == q.purpose;
  };
  auto cursor = [&](const std::string& id) -> std::optional<uint64_t> {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second->seq;
  };
  Page page;
  if (!q.ending_before.empty()) {
    std::optional<uint64_t> seq = cursor(q.ending_before);
    if (!seq) return Status::Error("ending_before");
    // The `limit` matches just newer than the cursor, oldest first, then turned around.
    auto it = by_seq_.upper_bound(*seq);
    for (; it != by_seq_.end() && page.files.size() < q.limit; ++it) {
      if (matches(*it->second)) page.files.push_back(it->second);
    }
    // Looks on for one more match, so entries with another purpose do not set has_more.
    for (; it != by_seq_.end() && !page.has_more; ++it) page.has_more = matches(*it->second);
    std::reverse(page.files.begin(), page.files.end());
    return page;
  }
  auto end = by_seq_.end();
  if (!q.starting_after.empty()) {
    std::optional<uint64_t> seq = cursor(q.starting_after);
    if (!seq) return Status::Error("starting_after");
    end = by_seq_.find(*seq);
  }
  // A reverse iterator refers to the element before its base, so the cursor is skipped: with
  // uploads 1 to 5, a limit of 2 and the cursor at 4, the page is 3, 2 and has_more is set by 1.
  auto it = std::make_reverse_iterator(end);
  for (; it != by_seq_.rend() && page.files.size() < q.limit; ++it) {
    if (matches(*it->second)) page.files.push_back(it->second);
  }
  for (; it != by_seq_.rend() && !page.has_more; ++it) page.has_more = matches(*it->second);
  return page;
}

// Drops the index before the files, so that no new lookup finds an upload whose blob is being
// deleted. next_seq_ is not reset, and uploads still in tmp/ are left to finish.
Status FileStore::Clear() {
  std::lock_guard commit_lock(commit_mutex_);
  {
    std::unique_lock lock(index_mutex_);
    by_id_.clear();
    by_seq_.clear();
  }
  if (!data_dir_) return Status();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(FilesDir(), ec)) {
    if (!IsOwnFileName(entry.path().filename().string())) continue;
    // A separate code lets the loop go on after a failure, and keeps a later success from hiding
    // it; the last failure is the one reported.
    std::error_code remove_ec;
    fs::remove(entry.path(), remove_ec);
    if (remove_ec) ec = remove_ec;
  }
  // Makes the removals durable, so that cleared uploads do not come back after a crash.
  if (!ec) return FsyncPath(FilesDir(), /*directory=*/true);
  return Status::Error(fmt::format("cannot clear {}: {}", FilesDir().string(), ec.message()));
}

// The number of published uploads, not their bytes.
size_t FileStore::size() const {
  std::shared_lock lock(index_mutex_);
  return by_id_.size();
}

}  // namespace tolvex::emulator
