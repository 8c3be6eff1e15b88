// What the tool remembers of the files it uploaded, so that a rerun sends no
// file twice, however long after: a SQLite database under
// $XDG_STATE_HOME/tolvex/ (default ~/.local/state/tolvex/), in WAL mode, that
// several tool processes may use at once. For each account (a hash of the
// secret key, never the key), purpose and content digest it holds the id
// and creation time of the record that the service made. The database is
// opened, read and written by a thread of the state's own, off the uploads'
// path: records are written in batches, once 128 records wait, within a
// second of being noted, and by `Flush`. A process killed before a batch
// was written loses at most those records; running again sends those files
// again with their idempotency keys, and the service replays them rather
// than storing them twice.
//
// Thread-safety: every member may be called from any thread.

#ifndef TOLVEX_TOOLS_TOLVEX_STATE_H_
#define TOLVEX_TOOLS_TOLVEX_STATE_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvex::cli {

struct StoredUpload {
  std::string id;
  int64_t created = 0;
};

class UploadState {
 public:
  using Warn = std::function<void(const std::string&)>;

  // $XDG_STATE_HOME/tolvex/uploads.db, or ~/.local/state/tolvex/uploads.db
  // when XDG_STATE_HOME is unset or not absolute; empty when neither
  // XDG_STATE_HOME nor HOME gives a folder.
  static std::string DefaultPath();

  // Returns at once, and opens the database at `path` meanwhile, creating
  // it and its folder as needed. A database that cannot be read (damaged,
  // not a database) is replaced by an empty one, and `warn` says so. Never
  // fails: when no database can be had at all, `warn` says why and the state
  // remembers nothing. `warn` is called from the state's thread. `lanes`:
  // how many callers may `Remember` at once, each with a lane of its own.
  static std::unique_ptr<UploadState> Open(const std::string& path, const Warn& warn,
                                           int lanes = 1);

  ~UploadState();
  UploadState(const UploadState&) = delete;
  UploadState& operator=(const UploadState&) = delete;

  // The account's name in the database: a digest of `secret_key`.
  static std::string Account(std::string_view secret_key);

  // Reads the records of `account` and `purpose` once the database is
  // open, so that their first `Find` need not wait for the read.
  void Prefetch(const std::string& account, const std::string& purpose);
  // The record stored for `content_digest` (the raw 32 bytes of a SHA-256)
  // uploaded with `purpose` to `account`, if any, as the database held it
  // when this account and purpose were first looked up: what this state
  // remembers meanwhile is not looked up. Waits for the database to open
  // and for those records to be read; from then on it takes no lock.
  std::optional<StoredUpload> Find(const std::string& account, const std::string& purpose,
                                   std::string_view content_digest);
  // Remembers `upload` for that account, purpose and content: the database
  // has it with the next batch. `lane` (below the `lanes` opened with) is
  // the caller's alone while it calls. A failure is warned about once and
  // otherwise ignored: the upload itself succeeded.
  void Remember(int lane, const std::string& account, const std::string& purpose,
                std::string_view content_digest, const StoredUpload& upload);
  // Writes what `Remember` holds back, and returns once it is written. The
  // destructor does too.
  void Flush();
  // Flushes, then lets the database go on the state's thread while the
  // caller goes on: nothing is remembered after, and nothing is found that
  // was not found before.
  void Close();

 private:
  struct Table;
  // One record as noted or read, never changed afterwards: a batch being
  // written reads it without a lock.
  struct Record {
    const Table* table;
    std::array<char, 32> content;  // raw
    std::pmr::string id;
    int64_t created;
    std::string_view digest() const { return {content.data(), content.size()}; }
  };
  // Content digests are uniformly spread already: their first bytes are a hash.
  struct DigestHash {
    size_t operator()(std::string_view d) const;
  };
  // The records of one account and purpose that the database held when
  // they were read, by content, the latest of each. A run has one, or one a
  // purpose. Once `read`, nothing changes them.
  struct Table {
    Table(std::string account, std::string purpose, std::pmr::memory_resource* arena)
        : account(std::move(account)), purpose(std::move(purpose)), known(arena) {}
    const std::string account, purpose;
    bool wanted = false;            // to be read by the state's thread; `mu_` held
    std::atomic<bool> read{false};  // set once `known` is filled, `mu_` held
    std::pmr::unordered_map<std::string_view, const Record*, DigestHash> known;
  };
  // What one caller of `Remember` noted: its own records, and those not yet
  // taken into a batch. Its lock is shared with the writer of batches only.
  struct Lane {
    std::mutex mu;
    std::pmr::monotonic_buffer_resource arena;
    std::vector<const Record*> pending;  // guarded by `mu`
  };
  UploadState(std::string path, Warn warn, int lanes);
  // The table that `Find` looked up last, when it is that of `account` and
  // `purpose`: read already, and found without the lock.
  const Table* LastRead(const std::string& account, const std::string& purpose) const;
  // The table of `account` and `purpose`, made on first use; `mu_` held.
  Table& TableFor(const std::string& account, const std::string& purpose);
  // A record of `table` in `arena`, for the caller to link in.
  static const Record& Add(std::pmr::memory_resource* arena, const Table& table,
                           std::string_view content, std::string_view id, int64_t created);
  // Opens the database, or warns why there is none; on the state's thread,
  // `mu_` not held.
  sqlite3* OpenDatabase();
  // Prepares the statements on `db_`; closes it when they cannot be had.
  void PrepareStatements();
  void CloseDatabase();
  // Reads `table`'s rows from the database once no batch is being written,
  // the caller holding `lock` on `mu_`.
  void Read(Table& table, std::unique_lock<std::mutex>& lock);
  // Copies the log into the database, the caller holding `lock` on `mu_`.
  void Checkpoint(std::unique_lock<std::mutex>& lock);
  // Takes what is pending and writes it in one transaction, the caller
  // holding `lock` on `mu_`; one batch is written at a time.
  void WritePending(std::unique_lock<std::mutex>& lock);
  // Writes `batch` in one transaction: SQLite's result code, and its text
  // in `why` on failure.
  int Write(const std::vector<const Record*>& batch, std::string* why);
  // Replaces the damaged database with an empty one that holds what the
  // tables hold and what this run wrote; `mu_` held, no batch being written.
  void Rebuild(const std::string& why);
  void Run();
  void WarnOnce(const std::string& what);
  const std::string path_;
  std::mutex mu_;               // guards what follows but the database's use
  std::condition_variable cv_;  // opened, a batch full, rows read, a batch written, stopping
  bool opened_ = false;         // `db_` is what the opening gave
  sqlite3* db_ = nullptr;       // null: nothing is remembered; serialized by SQLite itself
  sqlite3_stmt* find_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  Warn warn_;
  bool warned_ = false;
  bool writing_ = false;  // a batch is being written, outside `mu_`
  bool stopping_ = false;
  bool rebuilt_ = false;
  // The rows read, and the tables' entries: they last as long as the state.
  std::pmr::monotonic_buffer_resource arena_;
  // Each table stays where it is, for the records that point to it.
  std::vector<std::unique_ptr<Table>> tables_;
  // The table that `Find` looked up last, once read: found again without the lock.
  std::atomic<const Table*> last_read_{nullptr};
  std::vector<std::unique_ptr<Lane>> lanes_;  // never changes once made
  // Records in the lanes not yet taken into a batch.
  std::atomic<size_t> pending_{0};
  // False once there is no database to write to: notes are not kept then.
  std::atomic<bool> remembering_{true};
  // This run's records already written, and those a rebuild is to write again.
  std::vector<const Record*> written_, rewrite_;
  std::thread thread_;  // started last, joined first
};

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_STATE_H_
