#include "state.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "format.h"
#include "idempotency.h"

namespace tolvex::cli {
namespace {

namespace fs = std::filesystem;

// Names the account digest, so that it never equals a digest made of the
// key for another use (the idempotency keys).
constexpr std::string_view kAccountDomain = "tolvex files upload: account v1\n";

// Another process may hold the write lock for a moment: waited for this
// long before a statement gives up.
constexpr int kBusyMillis = 10000;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS uploads ("
    " account TEXT NOT NULL, purpose TEXT NOT NULL, content TEXT NOT NULL,"
    " id TEXT NOT NULL, created INTEGER NOT NULL,"
    " PRIMARY KEY (account, purpose, content)) WITHOUT ROWID";

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 0xf];
  }
  return out;
}

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

Statement Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
  return Statement(s);
}

void Bind(sqlite3_stmt* s, int at, std::string_view text) {
  sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Why a database could not be set up: SQLite's result code and its text.
struct Failure {
  int rc = SQLITE_OK;
  std::string text;
  // The file is no database, or its pages do not read back: only then is it
  // replaced. Anything else (a lock held too long, an I/O error) may pass,
  // and the file may be another process's in good order.
  bool damaged() const { return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT; }
};

// Sets the database up for use: WAL (readers and one writer at once, across
// processes), the table, and a check that its pages read back.
Failure Prepared(sqlite3* db) {
  sqlite3_busy_timeout(db, kBusyMillis);
  // The last connection to close would copy the log into the database and
  // sync both, at the end of every run; the log is copied when it has grown
  // instead (SQLite's automatic checkpoint), a cost shared by many runs.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // WAL commits need no sync of the main file: a commit is durable against
  // a killed process, which is all a record of uploads needs.
  int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                        nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return {sqlite3_errcode(db), sqlite3_errmsg(db)};
  // quick_check reports damage as rows, not as an error.
  Statement check = Prepare(db, "PRAGMA quick_check");
  if (!check) return {sqlite3_errcode(db), sqlite3_errmsg(db)};
  rc = sqlite3_step(check.get());
  if (rc != SQLITE_ROW) return {sqlite3_errcode(db), sqlite3_errmsg(db)};
  const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
  if (first == nullptr || std::string_view(first) != "ok") {
    return {SQLITE_CORRUPT, first != nullptr ? first : "damaged"};
  }
  return {};
}

sqlite3* OpenAt(const std::string& path, Failure* failure) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  *failure = rc == SQLITE_OK ? Prepared(db) : Failure{rc, sqlite3_errstr(rc)};
  if (failure->rc == SQLITE_OK) return db;
  sqlite3_close(db);
  return nullptr;
}

}  // namespace

std::string UploadState::DefaultPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  fs::path dir;
  if (state != nullptr && state[0] == '/') {
    dir = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    dir = fs::path(home) / ".local" / "state";
  } else {
    return "";
  }
  return (dir / "tolvex" / "uploads.db").string();
}

std::unique_ptr<UploadState> UploadState::Open(const std::string& path, const Warn& warn) {
  auto none = [&](const std::string& why) {
    warn(
        fmt::format("the record of past uploads cannot be used ({}): files already uploaded "
                    "are found by their idempotency keys only",
                    why));
    return std::unique_ptr<UploadState>(new UploadState(nullptr, warn));
  };
  if (path.empty()) return none("neither XDG_STATE_HOME nor HOME is set");
  std::error_code ec;
  const fs::path dir = fs::path(path).parent_path();
  fs::create_directories(dir, ec);
  if (ec) return none(fmt::format("{}: {}", Printable(dir.string()), ec.message()));
  ::chmod(dir.c_str(), 0700);

  Failure failure;
  // Another process setting the same database up at the same moment may
  // hold it for a while: tried a few times before going without.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (sqlite3* db = OpenAt(path, &failure)) {
      return std::unique_ptr<UploadState>(new UploadState(db, warn));
    }
    if (failure.damaged()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!failure.damaged()) return none(fmt::format("{}: {}", Printable(path), failure.text));
  // Unreadable: started again empty, with its journal files, which belong
  // to the damaged one.
  warn(fmt::format("{}: the record of past uploads is damaged ({}); it is started again empty",
                   Printable(path), Printable(failure.text)));
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix, ec);
  if (sqlite3* db = OpenAt(path, &failure)) {
    return std::unique_ptr<UploadState>(new UploadState(db, warn));
  }
  return none(fmt::format("{}: {}", Printable(path), Printable(failure.text)));
}

UploadState::UploadState(sqlite3* db, Warn warn) : db_(db), warn_(std::move(warn)) {
  if (db_ == nullptr) return;
  // Prepared once: every file looks its content up, and most are noted.
  const char* find = "SELECT content, id, created FROM uploads WHERE account=? AND purpose=?";
  const char* insert =
      "INSERT OR REPLACE INTO uploads (account, purpose, content, id, created) "
      "VALUES (?, ?, ?, ?, ?)";
  if (sqlite3_prepare_v2(db_, find, -1, &find_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, insert, -1, &insert_, nullptr) != SQLITE_OK) {
    WarnOnce(sqlite3_errmsg(db_));
    sqlite3_finalize(find_);
    sqlite3_finalize(insert_);
    find_ = insert_ = nullptr;
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

UploadState::~UploadState() {
  Flush();
  sqlite3_finalize(find_);
  sqlite3_finalize(insert_);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::string UploadState::Account(std::string_view secret_key) {
  std::string input(kAccountDomain);
  input.append(secret_key);
  return Hex(Sha256(input));
}

std::string UploadState::PendingKey(const std::string& account, const std::string& purpose,
                                    const std::string& content) {
  // Account and content are hex, so a NUL cannot occur in them.
  return account + '\0' + content + '\0' + purpose;
}

void UploadState::WarnOnce(const std::string& what) {
  if (warned_) return;
  warned_ = true;
  warn_(fmt::format("the record of past uploads: {}", Printable(what)));
}

std::optional<StoredUpload> UploadState::Find(const std::string& account,
                                              const std::string& purpose,
                                              std::string_view content_digest) {
  const std::string content = Hex(content_digest);
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return std::nullopt;
  // The account's uploads for the purpose are read once, in one query: a
  // lookup per file would cost a read transaction each. What another process
  // notes later is not seen; its files are replayed by the service instead.
  if (loaded_.insert(PendingKey(account, purpose, "")).second) {
    sqlite3_reset(find_);
    Bind(find_, 1, account);
    Bind(find_, 2, purpose);
    int rc;
    while ((rc = sqlite3_step(find_)) == SQLITE_ROW) {
      const auto* c = reinterpret_cast<const char*>(sqlite3_column_text(find_, 0));
      const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(find_, 1));
      if (c == nullptr || id == nullptr) continue;
      known_.emplace(PendingKey(account, purpose, c),
                     StoredUpload{id, sqlite3_column_int64(find_, 2)});
    }
    if (rc != SQLITE_DONE) WarnOnce(sqlite3_errmsg(db_));
    // Ends the read transaction, so that checkpoints of other processes may pass.
    sqlite3_reset(find_);
  }
  if (auto it = known_.find(PendingKey(account, purpose, content)); it != known_.end()) {
    return it->second;
  }
  return std::nullopt;
}

void UploadState::Remember(const std::string& account, const std::string& purpose,
                           std::string_view content_digest, const StoredUpload& upload) {
  constexpr size_t kBatch = 1024;
  constexpr auto kEvery = std::chrono::seconds(1);
  Row row{account, purpose, Hex(content_digest), upload};
  std::vector<Row> batch;
  {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return;
    known_[PendingKey(row.account, row.purpose, row.content)] = upload;
    pending_.push_back(std::move(row));
    const auto now = std::chrono::steady_clock::now();
    if (pending_.size() < kBatch && now - last_flush_ < kEvery) return;
    last_flush_ = now;
    batch.swap(pending_);
  }
  Write(batch);
}

void UploadState::Flush() {
  std::vector<Row> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  Write(batch);
}

void UploadState::Write(const std::vector<Row>& batch) {
  // Lookups go on meanwhile: they read `known_`, which has these rows.
  std::lock_guard lock(write_mu_);
  if (db_ == nullptr || batch.empty()) return;
  // IMMEDIATE takes the write lock at once (waiting out another writer), so
  // that the batch cannot fail part way for want of it.
  bool ok = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (size_t i = 0; ok && i < batch.size(); ++i) {
    const Row& r = batch[i];
    sqlite3_reset(insert_);
    Bind(insert_, 1, r.account);
    Bind(insert_, 2, r.purpose);
    Bind(insert_, 3, r.content);
    Bind(insert_, 4, r.upload.id);
    sqlite3_bind_int64(insert_, 5, r.upload.created);
    ok = sqlite3_step(insert_) == SQLITE_DONE;
  }
  sqlite3_reset(insert_);
  if (ok) ok = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) {
    const std::string why = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    std::lock_guard warn_lock(mu_);
    WarnOnce(why);
  }
}

}  // namespace tolvex::cli
