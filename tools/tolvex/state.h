// What the tool remembers of the files it uploaded, so that a rerun sends no
// file twice, however long after: a SQLite database under
// $XDG_STATE_HOME/tolvex/ (default ~/.local/state/tolvex/), in WAL mode, that
// several tool processes may use at once. For each account (a hash of the
// secret key, never the key), purpose and content digest it holds the id
// and creation time of the record that the service made. Records are
// written by a thread of their own, off the uploads' path, in batches: once
// 128 records wait, a second after the oldest of them, and by `Flush`. A
// process killed before a batch was written loses at most those records;
// running again sends those files again with their idempotency keys, and the
// service replays them rather than storing them twice.
//
// Thread-safety: every member may be called from any thread.

#ifndef TOLVEX_TOOLS_TOLVEX_STATE_H_
#define TOLVEX_TOOLS_TOLVEX_STATE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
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

  // Opens the database at `path`, creating it and its folder as needed. A
  // database that cannot be read (damaged, not a database) is replaced by
  // an empty one, and `warn` says so. Never fails: when no database can be
  // had at all, `warn` says why and the state remembers nothing.
  static std::unique_ptr<UploadState> Open(const std::string& path, const Warn& warn);

  ~UploadState();
  UploadState(const UploadState&) = delete;
  UploadState& operator=(const UploadState&) = delete;

  // The account's name in the database: a digest of `secret_key`.
  static std::string Account(std::string_view secret_key);

  // The record stored for `content_digest` (raw bytes) uploaded with
  // `purpose` to `account`, if any: as the database held it when this
  // account and purpose were first looked up, with what `Remember` added.
  std::optional<StoredUpload> Find(const std::string& account, const std::string& purpose,
                                   std::string_view content_digest);
  // Remembers `upload` for that account, purpose and content; `Find` gives
  // it at once, the database with the next batch. A failure is warned about
  // once and otherwise ignored: the upload itself succeeded.
  void Remember(const std::string& account, const std::string& purpose,
                std::string_view content_digest, const StoredUpload& upload);
  // Writes what `Remember` holds back, and returns once it is written. The
  // destructor does too.
  void Flush();

 private:
  // Raw digests, found by a string_view without a copy.
  struct DigestHash {
    using is_transparent = void;
    size_t operator()(std::string_view d) const { return std::hash<std::string_view>()(d); }
  };
  using Known = std::unordered_map<std::string, StoredUpload, DigestHash, std::equal_to<>>;
  // The records of one account and purpose, by raw content digest: the rows
  // the database held when they were first looked up, and what Remember
  // added. A run has one, or one a purpose.
  struct Table {
    std::string account, purpose;
    bool loaded = false;
    Known known;
  };
  struct Row {
    const Table* table;
    std::string content;  // raw
    StoredUpload upload;
  };
  // The table of `account` and `purpose`, made on first use; `mu_` held.
  Table& TableFor(const std::string& account, const std::string& purpose);
  UploadState(std::string path, sqlite3* db, Warn warn);
  // Prepares the statements on `db_`; closes it when they cannot be had.
  void PrepareStatements();
  void CloseDatabase();
  // Takes what is pending and writes it in one transaction, the caller
  // holding `lock` on `mu_`; one batch is written at a time.
  void WritePending(std::unique_lock<std::mutex>& lock);
  // Writes `batch` in one transaction: SQLite's result code, and its text
  // in `why` on failure.
  int Write(const std::vector<Row>& batch, std::string* why);
  // Replaces the damaged database with an empty one that holds what `known_`
  // holds; `mu_` held, no batch being written.
  void Rebuild(const std::string& why);
  void Writer();
  void WarnOnce(const std::string& what);
  const std::string path_;
  std::mutex mu_;               // guards what follows but the database's use
  std::condition_variable cv_;  // pending rows, a batch written, stopping
  sqlite3* db_;                 // null: nothing is remembered; serialized by SQLite itself
  sqlite3_stmt* find_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  Warn warn_;
  bool warned_ = false;
  bool writing_ = false;  // a batch is being written, outside `mu_`
  bool stopping_ = false;
  bool rebuilt_ = false;
  std::vector<Row> pending_;
  std::chrono::steady_clock::time_point oldest_pending_;
  // What Find gives; each table stays where it is, for the rows that point to it.
  std::vector<std::unique_ptr<Table>> tables_;
  std::thread writer_;  // started last, joined first
};

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_STATE_H_
