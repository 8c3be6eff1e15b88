// Idempotency keys: the first answer to a request sent with a key, kept for 24 hours so that
// a retry with the same key gets it again instead of a second upload.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "emulator/result.h"

namespace tolvex::emulator {

class FileStore;

// An upload's answer is kept durably in the upload's own record (FileStore::Commit with its
// UploadKey), so the two cannot come apart in a crash; this store keeps it in memory and
// rebuilds it from the records at start-up. Other answers kept for a key (refusals) have a
// file of their own in the directory.
class IdempotencyStore {
 public:
  // The answer kept for a key, and what the request it answered was.
  struct Saved {
    std::string fingerprint;  // method, path and parameters, hashed
    int status = 0;
    std::string body;
    std::string request_id;
    int64_t created = 0;  // Unix seconds
  };
  enum class Begin { kNew, kInProgress, kDone };

  // With `dir`, answers are also kept there (one file a key) and survive a restart.
  explicit IdempotencyStore(std::optional<std::filesystem::path> dir);
  // Reads the directory's answers, then the keyed uploads of `uploads`; of two answers for one
  // key, the newer wins.
  Status Load(const FileStore& uploads);

  // The scope of a key: the secret key and the idempotency key together, hashed, so that two
  // secret keys never share an idempotency key and no secret key is ever written down.
  static std::string Scope(std::string_view secret_key, std::string_view idempotency_key);
  // SHA-256 of `text`, in hex.
  static std::string Hash(std::string_view text);

  // kNew: the caller owns the key until Finish or Abandon. kInProgress: another request with
  // the key is under way. kDone: `saved` holds the first answer.
  Begin Start(const std::string& scope, Saved* saved);
  // Keeps the answer, and with a directory writes it down first. When it cannot be written,
  // the key is forgotten as by Abandon, nothing of it is left, and the error names the file.
  Status Finish(const std::string& scope, Saved saved);
  // Keeps an answer that is already durable elsewhere (an upload's record), in memory only.
  void Keep(const std::string& scope, Saved saved);
  // Forgets a key whose request ended without an answer worth replaying.
  void Abandon(const std::string& scope);
  void Clear();

  static bool IsOwnName(std::string_view name);

 private:
  struct Entry {
    bool done = false;
    Saved saved;
  };
  // Keeps `saved` for `scope` unless it expired or a newer answer is kept already; the caller
  // holds mutex_.
  void Restore(const std::string& scope, Saved saved);
  std::optional<std::filesystem::path> dir_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

}  // namespace tolvex::emulator
