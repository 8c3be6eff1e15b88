/*
 * Tracks each scope through a small state machine held in one map: Start claims an absent scope as
 * in progress, then Finish or Keep turns it into a stored answer, or Abandon removes it so the
 * next request can claim it afresh. Finish writes the answer to disk before it publishes it in
 * memory, so a replayed answer is one that a restart can restore. At start-up Load rebuilds the
 * map from the directory and from the keyed uploads. One mutex guards the map.
 */
#include "emulator/idempotency.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "emulator/store.h"

namespace tolvex::emulator {
namespace fs = std::filesystem;
namespace {

constexpr int64_t kLifetimeSeconds = 24 * 60 * 60;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// An answer exactly 86400 seconds old is still live; at 86401 it has expired.
bool Expired(const IdempotencyStore::Saved& s) { return Now() - s.created > kLifetimeSeconds; }

}  // namespace

IdempotencyStore::IdempotencyStore(std::optional<fs::path> dir) : dir_(std::move(dir)) {}

std::string IdempotencyStore::Hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::string IdempotencyStore::Scope(std::string_view secret_key, std::string_view key) {
  std::string text(secret_key);
  // Without the separator, ("ab", "c") and ("a", "bc") would hash the same text and share one
  // entry.
  text.push_back('\0');
  text.append(key);
  return Hash(text);
}

bool IdempotencyStore::IsOwnName(std::string_view name) {
  // The size test comes first, so taking 64 characters stays in range. Upper-case digits are
  // refused because Hash writes lower case only.
  return name.size() == 64 + 5 && name.substr(64) == ".json" &&
         std::all_of(name.begin(), name.begin() + 64,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void IdempotencyStore::Restore(const std::string& scope, Saved saved) {
  if (Expired(saved)) return;
  // `saved` is copied here, so it is still intact for the move below. On equal times the later
  // call wins: 100 then 100 replaces, 100 then 90 keeps the first.
  auto [it, added] = entries_.try_emplace(scope, Entry{true, saved});
  if (!added && it->second.saved.created <= saved.created)
    it->second = Entry{true, std::move(saved)};
}

Status IdempotencyStore::Load(const FileStore& uploads) {
  if (!dir_) return Status();
  std::error_code ec;
  fs::create_directories(*dir_, ec);
  if (ec) return Status::Error("cannot create the idempotency folder: " + ec.message());
  std::lock_guard lock(mutex_);
  for (const auto& entry : fs::directory_iterator(*dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // A record whose write was cut short before its rename: never acknowledged, never read.
    if (name.ends_with(".tmp") && IsOwnName(name.substr(0, name.size() - 4))) {
      fs::remove(entry.path(), ec);
      continue;
    }
    if (!IsOwnName(name)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, broken JSON yields a discarded value, which the is_object test rejects.
    nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
    if (!j.is_object() || !j.contains("fingerprint") || !j.contains("status")) continue;
    Entry e;
    e.done = true;
    try {
      // An absent "created" becomes 0, so that record counts as expired below and its file is
      // removed.
      e.saved = {j.value("fingerprint", ""), j.value("status", 0), j.value("body", ""),
                 j.value("request_id", ""), j.value("created", int64_t{0})};
    } catch (const nlohmann::json::type_error&) {
      continue;  // a member of the wrong type: damaged, skipped as a damaged upload is
    }
    if (Expired(e.saved)) {
      fs::remove(entry.path(), ec);
      continue;
    }
    Restore(name.substr(0, 64), std::move(e.saved));
  }
  // Read after the files, so an upload wins when both were created in the same second.
  for (const auto& file : uploads.KeyedUploads()) {
    const UploadKey& key = *file->key;
    Restore(key.scope, {key.fingerprint, 200, uploads.AnswerJson(*file), key.request_id,
                        file->record.created});
  }
  return Status();
}

IdempotencyStore::Begin IdempotencyStore::Start(const std::string& scope, Saved* saved) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(scope);
  // `done` must be tested before the age: an entry in progress has `created` 0 and would look
  // expired, handing the key to a second request.
  if (it != entries_.end() && it->second.done && Expired(it->second.saved)) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    // Lookup and claim share one lock, so of two simultaneous requests only one gets kNew.
    entries_[scope] = Entry{};
    return Begin::kNew;
  }
  if (!it->second.done) return Begin::kInProgress;
  *saved = it->second.saved;
  return Begin::kDone;
}

Status IdempotencyStore::Finish(const std::string& scope, Saved saved) {
  saved.created = Now();
  if (dir_) {
    nlohmann::json j = {{"fingerprint", saved.fingerprint},
                        {"status", saved.status},
                        {"body", saved.body},
                        {"request_id", saved.request_id},
                        {"created", saved.created}};
    const fs::path final_path = *dir_ / (scope + ".json");
    const fs::path tmp_path = *dir_ / (scope + ".json.tmp");
    // The mutex is not held during the write; other keys carry on, and a repeat of this one sees
    // kInProgress.
    Status s = WriteFileAtomically(
        tmp_path, final_path, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // Without the directory fsync a power loss can undo the rename, and the answer would be
    // replayed now but forgotten after a restart.
    if (s.ok()) s = FsyncPath(*dir_, /*directory=*/true);
    if (!s.ok()) {
      // The answer is not sent, so no retry may replay it, now or after a restart.
      std::error_code ec;
      fs::remove(final_path, ec);
      // Comes after the removal: once the key is free, a new request may write the same path, and
      // a later removal would delete its file.
      Abandon(scope);
      return s;
    }
  }
  Keep(scope, std::move(saved));
  return Status();
}

void IdempotencyStore::Keep(const std::string& scope, Saved saved) {
  if (saved.created == 0) saved.created = Now();
  std::lock_guard lock(mutex_);
  entries_[scope] = Entry{true, std::move(saved)};
}

void IdempotencyStore::Abandon(const std::string& scope) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(scope);
  // The `done` test lets a finished answer outlive a late Abandon.
  if (it != entries_.end() && !it->second.done) entries_.erase(it);
}

void IdempotencyStore::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  if (!dir_) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*dir_, ec)) {
    if (IsOwnName(entry.path().filename().string())) fs::remove(entry.path(), ec);
  }
  // Keys must not come back after a power loss once the uploads they answered are gone.
  FsyncPath(*dir_, /*directory=*/true);
}

}  // namespace tolvex::emulator
