#include "state.h"

#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

// A batch is written once this many records wait, and what waits is written
// this often: each transaction costs a commit, and rewrites the last pages of
// the table and of its index. The thread looks on a clock of its own rather
// than being woken by the first record noted: waking a thread costs its
// waker more than noting a record.
constexpr size_t kBatch = 128;
constexpr auto kEvery = std::chrono::seconds(1);

// The first process to open the database reads the whole log (WAL) to index
// it, about a microsecond a page: past this size the log is copied into the
// database early in a run, on the state's thread, so that it starts again
// small. SQLite's own checkpoint, inside a commit, still caps it at 1,000
// pages.
constexpr int64_t kLogLimit = 1 << 20;

// Rows in the order noted, and an index by account and purpose, which is how
// a run reads them: both grow at their ends, so a batch rewrites a few pages
// however large the table (keyed by content, its rows would land anywhere,
// and a batch would rewrite most of the table's pages). A content noted twice
// (two processes uploading one file at once) has two rows; the later counts.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS uploaded ("
    " account TEXT NOT NULL, purpose TEXT NOT NULL, content TEXT NOT NULL,"
    " id TEXT NOT NULL, created INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS uploaded_by_account ON uploaded (account, purpose)";

// The table that the rows were first kept in, keyed by content: its rows move
// into `uploaded`, once.
constexpr char kMoveFirstTable[] =
    "BEGIN IMMEDIATE;"
    "INSERT INTO uploaded (account, purpose, content, id, created)"
    " SELECT account, purpose, content, id, created FROM uploads;"
    "DROP TABLE uploads;"
    "COMMIT";

// The raw bytes of `hex` (lowercase, as Hex writes it) into `*raw`; false
// for anything else.
bool Unhex(std::string_view hex, std::string* raw) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  if (hex.size() % 2 != 0) return false;
  raw->resize(hex.size() / 2);
  for (size_t i = 0; i < raw->size(); ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*raw)[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Binds `text` without a copy: it must stay as it is until the parameter is
// bound again, the statement's bindings are cleared or it is finalized.
void Bind(sqlite3_stmt* s, int at, std::string_view text) {
  sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Why a database could not be set up: SQLite's result code and its text.
struct Failure {
  int rc = SQLITE_OK;
  std::string text;
  // The file is no database, or its pages do not read back: only then is it
  // replaced. Anything else (a lock held too long, an I/O error) may pass,
  // and the file may be another process's in good order.
  bool damaged() const;
};

bool HasTable(sqlite3* db, const char* name) {
  sqlite3_stmt* s = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?", -1, &s,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
    found = sqlite3_step(s) == SQLITE_ROW;
  }
  sqlite3_finalize(s);
  return found;
}

// Sets the database up for use: WAL (readers and one writer at once, across
// processes) and the table. A file that is no database fails here, and so
// does one whose schema does not read back. Damage further in shows when a
// run reads or writes those pages, and the database is rebuilt then: a check
// of every page at each start would cost time in proportion to all that was
// ever uploaded.
Failure Prepared(sqlite3* db) {
  sqlite3_busy_timeout(db, kBusyMillis);
  // The last connection to close would copy the log into the database and
  // sync both, at the end of every run; the log is copied once it has grown
  // instead, a cost shared by many runs (see Run).
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // WAL commits need no sync of the main file: a commit is durable against
  // a killed process, which is all a record of uploads needs. The log's file
  // is cut back to the limit when it starts again, so that its size tells
  // whether it has outgrown it.
  int rc = sqlite3_exec(db,
                        fmt::format("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                                    "PRAGMA journal_size_limit={}",
                                    kLogLimit)
                            .c_str(),
                        nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && HasTable(db, "uploads")) {
    rc = sqlite3_exec(db, kMoveFirstTable, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Failure failure{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      // Unless another process moved the rows first.
      if (HasTable(db, "uploads")) return failure;
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK) return {sqlite3_errcode(db), sqlite3_errmsg(db)};
  return {};
}

bool Damaged(int rc);
bool Failure::damaged() const { return Damaged(rc); }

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

// A damaged database is started again empty, with its journal files, which
// belong to the damaged one.
sqlite3* OpenEmpty(const std::string& path, Failure* failure) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix, ec);
  return OpenAt(path, failure);
}

bool Damaged(int rc) {
  rc &= 0xff;  // extended codes: SQLITE_CORRUPT_INDEX and the like
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
}

// Keeps `thread`, just made, off the CPU that its maker runs on, for good. A
// new thread is queued on its maker's CPU and waits there until the maker
// sleeps or the scheduler's balancing moves it: at the start of a run, with
// every other CPU idle, about a millisecond, for which the first lookups
// would wait for the database.
void KeepOffThisCpu(std::thread& thread) {
  cpu_set_t allowed;
  const int here = sched_getcpu();
  if (here < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
      !CPU_ISSET(here, &allowed) || CPU_COUNT(&allowed) < 2) {
    return;
  }
  CPU_CLR(here, &allowed);
  pthread_setaffinity_np(thread.native_handle(), sizeof allowed, &allowed);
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

std::unique_ptr<UploadState> UploadState::Open(const std::string& path, const Warn& warn,
                                               int lanes) {
  return std::unique_ptr<UploadState>(new UploadState(path, warn, lanes));
}

UploadState::UploadState(std::string path, Warn warn, int lanes)
    : path_(std::move(path)), warn_(std::move(warn)) {
  for (int i = 0; i < std::max(lanes, 1); ++i) lanes_.push_back(std::make_unique<Lane>());
  thread_ = std::thread([this] { Run(); });
  KeepOffThisCpu(thread_);
  pthread_setname_np(thread_.native_handle(), "tolvex-record");
}

sqlite3* UploadState::OpenDatabase() {
  auto none = [&](const std::string& why) {
    warn_(
        fmt::format("the record of past uploads cannot be used ({}): files already uploaded "
                    "are found by their idempotency keys only",
                    why));
    return nullptr;
  };
  if (path_.empty()) return none("neither XDG_STATE_HOME nor HOME is set");
  std::error_code ec;
  const fs::path dir = fs::path(path_).parent_path();
  fs::create_directories(dir, ec);
  if (ec) return none(fmt::format("{}: {}", Printable(dir.string()), ec.message()));
  ::chmod(dir.c_str(), 0700);

  Failure failure;
  // Another process setting the same database up at the same moment may
  // hold it for a while: tried a few times before going without.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (sqlite3* db = OpenAt(path_, &failure)) return db;
    if (failure.damaged()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!failure.damaged()) return none(fmt::format("{}: {}", Printable(path_), failure.text));
  warn_(fmt::format("{}: the record of past uploads is damaged ({}); it is started again empty",
                    Printable(path_), Printable(failure.text)));
  if (sqlite3* db = OpenEmpty(path_, &failure)) return db;
  return none(fmt::format("{}: {}", Printable(path_), Printable(failure.text)));
}

void UploadState::PrepareStatements() {
  if (db_ == nullptr) return;
  // Prepared once: every run reads its account's rows, and notes most files.
  const char* find =
      "SELECT content, id, created FROM uploaded WHERE account=? AND purpose=? ORDER BY rowid";
  const char* insert =
      "INSERT INTO uploaded (account, purpose, content, id, created) "
      "VALUES (?, ?, ?, ?, ?)";
  if (sqlite3_prepare_v2(db_, find, -1, &find_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, insert, -1, &insert_, nullptr) != SQLITE_OK) {
    WarnOnce(sqlite3_errmsg(db_));
    CloseDatabase();
  }
}

void UploadState::CloseDatabase() {
  sqlite3_finalize(find_);
  sqlite3_finalize(insert_);
  find_ = insert_ = nullptr;
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

UploadState::~UploadState() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();  // it writes what is pending, and closes the database
  // The records go with the members: a lookup may read them without a lock
  // until the state itself ends.
}

std::string UploadState::Account(std::string_view secret_key) {
  std::string input(kAccountDomain);
  input.append(secret_key);
  return Hex(Sha256(input));
}

size_t UploadState::DigestHash::operator()(std::string_view d) const {
  size_t h = 0;
  std::memcpy(&h, d.data(), std::min(sizeof h, d.size()));
  return h;
}

UploadState::Table& UploadState::TableFor(const std::string& account, const std::string& purpose) {
  for (const std::unique_ptr<Table>& t : tables_) {
    if (t->account == account && t->purpose == purpose) return *t;
  }
  tables_.push_back(std::make_unique<Table>(account, purpose, &arena_));
  return *tables_.back();
}

const UploadState::Record& UploadState::Add(std::pmr::memory_resource* arena, const Table& table,
                                            std::string_view content, std::string_view id,
                                            int64_t created) {
  // Never destroyed one by one: they go with the arena.
  Record* r = std::pmr::polymorphic_allocator<>(arena).new_object<Record>(
      Record{&table, {}, std::pmr::string(id, arena), created});
  std::copy(content.begin(), content.end(), r->content.begin());
  return *r;
}

void UploadState::WarnOnce(const std::string& what) {
  if (warned_) return;
  warned_ = true;
  warn_(fmt::format("the record of past uploads: {}", Printable(what)));
}

void UploadState::Prefetch(const std::string& account, const std::string& purpose) {
  std::lock_guard lock(mu_);
  Table& table = TableFor(account, purpose);
  if (table.read.load() || table.wanted) return;
  table.wanted = true;
  cv_.notify_all();
}

const UploadState::Table* UploadState::LastRead(const std::string& account,
                                                const std::string& purpose) const {
  const Table* table = last_read_.load(std::memory_order_acquire);
  if (table == nullptr || table->account != account || table->purpose != purpose) return nullptr;
  return table;
}

std::optional<StoredUpload> UploadState::Find(const std::string& account,
                                              const std::string& purpose,
                                              std::string_view content_digest) {
  if (content_digest.size() != sizeof(Record::content)) return std::nullopt;
  const Table* table = LastRead(account, purpose);
  if (table == nullptr) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return opened_; });
    if (db_ == nullptr) return std::nullopt;
    Table& wanted = TableFor(account, purpose);
    if (!wanted.read.load()) {
      wanted.wanted = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return wanted.read.load() || db_ == nullptr; });
      if (!wanted.read.load()) return std::nullopt;
    }
    last_read_.store(&wanted, std::memory_order_release);
    table = &wanted;
  }
  if (auto it = table->known.find(content_digest); it != table->known.end()) {
    return StoredUpload{std::string(it->second->id), it->second->created};
  }
  return std::nullopt;
}

void UploadState::Remember(int lane, const std::string& account, const std::string& purpose,
                           std::string_view content_digest, const StoredUpload& upload) {
  if (content_digest.size() != sizeof(Record::content) || !remembering_.load()) return;
  const Table* table = LastRead(account, purpose);
  if (table == nullptr) {
    std::lock_guard lock(mu_);
    table = &TableFor(account, purpose);
  }
  Lane& own = *lanes_.at(static_cast<size_t>(lane));
  size_t waiting;
  {
    std::lock_guard lock(own.mu);
    own.pending.push_back(&Add(&own.arena, *table, content_digest, upload.id, upload.created));
    waiting = pending_.fetch_add(1) + 1;
  }
  // Once a batch: the thread checks for a full batch under `mu_`, so taking
  // it here keeps the wake-up from falling between its check and its wait.
  if (waiting == kBatch) {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
}

void UploadState::Close() {
  Flush();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void UploadState::Flush() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return opened_; });
  // A rebuild fills `rewrite_`, once.
  while (db_ != nullptr && (writing_ || pending_.load() > 0 || !rewrite_.empty())) {
    WritePending(lock);
  }
}

void UploadState::Run() {
  sqlite3* db = OpenDatabase();
  std::unique_lock lock(mu_);
  db_ = db;
  PrepareStatements();
  if (db_ == nullptr) remembering_ = false;
  opened_ = true;
  cv_.notify_all();
  std::error_code ec;
  bool checkpoint = db_ != nullptr && fs::file_size(path_ + "-wal", ec) > kLogLimit;
  auto wanted = [&]() -> Table* {
    for (const std::unique_ptr<Table>& t : tables_) {
      if (t->wanted && !t->read.load()) return t.get();
    }
    return nullptr;
  };
  while (db_ != nullptr) {
    // Reads first: a lookup may be waiting for one.
    if (Table* table = wanted()) {
      Read(*table, lock);
    } else if (pending_.load() >= kBatch || !rewrite_.empty() ||
               (stopping_ && pending_.load() > 0)) {
      WritePending(lock);
    } else if (checkpoint && std::any_of(tables_.begin(), tables_.end(),
                                         [](const auto& t) { return t->read.load(); })) {
      // Once the run's records are read, since lookups wait for those; and
      // before the end, which a short run reaches first.
      checkpoint = false;
      Checkpoint(lock);
    } else if (stopping_) {
      break;
    } else if (cv_.wait_for(lock, kEvery) == std::cv_status::timeout && pending_.load() > 0) {
      WritePending(lock);
    }
  }
  CloseDatabase();
  remembering_ = false;
  // Without a database nothing is read: lookups find nothing.
  cv_.notify_all();
}

void UploadState::Checkpoint(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return !writing_; });
  writing_ = true;
  lock.unlock();
  // Passive: what readers of other processes still need is copied by a later
  // run. A failure changes nothing and is not worth a word.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  lock.lock();
  writing_ = false;
  cv_.notify_all();
}

void UploadState::Read(Table& table, std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return !writing_; });
  // The account's uploads for the purpose are read once, in one query: a
  // lookup per file would cost a read transaction each. What another process
  // notes later is not seen; its files are replayed by the service instead.
  sqlite3_reset(find_);
  Bind(find_, 1, table.account);
  Bind(find_, 2, table.purpose);
  int rc;
  std::string raw;
  while ((rc = sqlite3_step(find_)) == SQLITE_ROW) {
    const auto* c = reinterpret_cast<const char*>(sqlite3_column_text(find_, 0));
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(find_, 1));
    if (c == nullptr || id == nullptr || !Unhex(c, &raw) || raw.size() != sizeof(Record::content)) {
      continue;
    }
    const Record& r = Add(&arena_, table, raw, id, sqlite3_column_int64(find_, 2));
    // In the order noted: a later row of the same content replaces an earlier one.
    table.known.insert_or_assign(r.digest(), &r);
  }
  table.read.store(true, std::memory_order_release);
  const std::string why = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  // Ends the read transaction, so that checkpoints of other processes may pass.
  sqlite3_reset(find_);
  if (Damaged(rc) && !rebuilt_) {
    Rebuild(why);
  } else if (rc != SQLITE_DONE) {
    WarnOnce(why);
  }
  cv_.notify_all();
}

void UploadState::WritePending(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return !writing_; });
  if (db_ == nullptr) return;
  std::vector<const Record*> batch;
  batch.swap(rewrite_);
  const size_t again = batch.size();
  for (const std::unique_ptr<Lane>& lane : lanes_) {
    std::lock_guard taking(lane->mu);
    batch.insert(batch.end(), lane->pending.begin(), lane->pending.end());
    pending_.fetch_sub(lane->pending.size());
    lane->pending.clear();
  }
  if (batch.empty()) return;
  // Lookups and notes go on meanwhile: the batch's records do not change.
  writing_ = true;
  lock.unlock();
  std::string why;
  const int rc = Write(batch, &why);
  lock.lock();
  writing_ = false;
  written_.insert(written_.end(), batch.begin() + static_cast<std::ptrdiff_t>(again), batch.end());
  if (Damaged(rc) && !rebuilt_) {
    Rebuild(why);
  } else if (rc != SQLITE_OK) {
    WarnOnce(why);
  }
  cv_.notify_all();
}

int UploadState::Write(const std::vector<const Record*>& batch, std::string* why) {
  // IMMEDIATE takes the write lock at once (waiting out another writer), so
  // that the batch cannot fail part way for want of it.
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  // The texts are bound where they lie, without SQLite's copy of each: the
  // records outlast the batch, and each row's hex lasts until the next row.
  const Table* bound = nullptr;
  std::string hex;
  for (size_t i = 0; rc == SQLITE_OK && i < batch.size(); ++i) {
    const Record& r = *batch[i];
    sqlite3_reset(insert_);
    if (r.table != bound) {
      bound = r.table;
      Bind(insert_, 1, bound->account);
      Bind(insert_, 2, bound->purpose);
    }
    hex = Hex(r.digest());
    Bind(insert_, 3, hex);
    Bind(insert_, 4, r.id);
    sqlite3_bind_int64(insert_, 5, r.created);
    rc = sqlite3_step(insert_);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    rc = sqlite3_extended_errcode(db_);
    *why = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return rc;
}

void UploadState::Rebuild(const std::string& why) {
  rebuilt_ = true;
  CloseDatabase();
  warn_(fmt::format(
      "{}: the record of past uploads is damaged ({}); it is started again with this run's records",
      Printable(path_), Printable(why)));
  Failure failure;
  db_ = OpenEmpty(path_, &failure);
  if (db_ == nullptr) WarnOnce(failure.text);
  PrepareStatements();
  if (db_ == nullptr) {
    remembering_ = false;
    return;
  }
  // What this run read and wrote goes into the new database, and what is
  // still pending follows it.
  rewrite_.clear();
  for (const std::unique_ptr<Table>& table : tables_) {
    for (const auto& [content, record] : table->known) rewrite_.push_back(record);
  }
  rewrite_.insert(rewrite_.end(), written_.begin(), written_.end());
  cv_.notify_all();
}

}  // namespace tolvex::cli
