// What the tool remembers of the files it uploaded, so that a rerun sends no
// file twice, however long after: a SQLite database under
// $XDG_STATE_HOME/tolvex/ (default ~/.local/state/tolvex/), in WAL mode, that
// several tool processes may use at once. For each account (a hash of the
// secret key, never the key), purpose and content digest it holds the id
// and creation time of the record that the service made. Records are
// written in batches, at most every second or 1,024 records, and by `Flush`:
// one transaction for many files costs what one costs for a single file. A
// process killed before a batch was written loses at most those records;
// running again sends those files again with their idempotency keys, and the
// service replays them rather than storing them twice.
//
// Thread-safety: every member may be called from any thread.

#ifndef TOLVEX_TOOLS_TOLVEX_STATE_H_
#define TOLVEX_TOOLS_TOLVEX_STATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
  // Writes what `Remember` holds back. The destructor does too.
  void Flush();

 private:
  struct Row {
    std::string account, purpose, content;  // content: hex
    StoredUpload upload;
  };
  UploadState(sqlite3* db, Warn warn);
  // Writes `batch` in one transaction.
  void Write(const std::vector<Row>& batch);
  void WarnOnce(const std::string& what);
  static std::string PendingKey(const std::string& account, const std::string& purpose,
                                const std::string& content);

  std::mutex mu_;        // guards what follows but the database's use
  std::mutex write_mu_;  // one batch at a time
  sqlite3* db_;          // null: nothing is remembered; serialized by SQLite itself
  sqlite3_stmt* find_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  Warn warn_;
  bool warned_ = false;
  std::vector<Row> pending_;
  // What Find gives: the rows read for each account and purpose in
  // `loaded_`, and what Remember added.
  std::unordered_map<std::string, StoredUpload> known_;
  std::unordered_set<std::string> loaded_;
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
};

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_STATE_H_
