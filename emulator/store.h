// Storage of uploaded files: an in-memory index over either in-memory bytes or a durable
// directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "emulator/result.h"

namespace tolvex::emulator {

// The attributes of an upload that the API reports.
struct FileRecord {
  std::string id;       // "file_" followed by 24 alphanumerics
  int64_t created = 0;  // Unix seconds
  uint64_t size = 0;    // bytes received in the file part
  std::string purpose;
  std::string filename;  // empty when the part named none; reported as null
  std::string mimetype;  // sniffed from the content
};

// The idempotency key of a keyed upload. It is part of the upload's record, so the upload and
// its key become durable in the same rename, and a restart rebuilds the key from the record.
struct UploadKey {
  std::string scope;        // IdempotencyStore::Scope of the secret key and the key
  std::string fingerprint;  // of the request the key first came with
  std::string request_id;   // of the first answer
  std::string url_base;     // scheme://host[:port] that the first answer's "url" named
};

// One stored upload. Immutable once published by the store; shared with readers, so a reader
// may keep serving it after the store forgot it.
struct StoredFile {
  FileRecord record;
  uint64_t seq = 0;  // commit order; larger is newer
  // The record as the API's JSON object, serialised once at commit.
  std::string json;
  // The content: `bytes` in memory mode, the file `blob` in data-dir mode.
  std::shared_ptr<const std::string> bytes;
  std::filesystem::path blob;
  std::optional<UploadKey> key;  // set for an upload sent with an idempotency key
};

// Receives the bytes of one file part while it streams in. Destroying a sink that was not
// committed discards what it received.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  // Appends bytes; false when they cannot be stored (disk full, I/O error).
  virtual bool Append(const char* data, size_t n) = 0;
  // Bytes appended so far.
  uint64_t size() const { return size_; }
  // The first bytes of the content, enough for MIME sniffing.
  virtual std::string_view head() const = 0;

 protected:
  uint64_t size_ = 0;
};

// Makes a file's content, or (with `directory`) the names in a directory, survive a power
// loss.
Status FsyncPath(const std::filesystem::path& path, bool directory);

// Writes `content` to `final_path` so that a crash leaves either the old state or the whole new
// file (temp file, fsync, rename). The rename lasts only once the caller fsyncs the directory.
Status WriteFileAtomically(const std::filesystem::path& tmp_path,
                           const std::filesystem::path& final_path, std::string_view content);

// Whether a name in files/ (or tmp/) is one that the store gives its own files.
bool IsOwnFileName(std::string_view name);
bool IsOwnTmpName(std::string_view name);

class FileStore {
 public:
  struct Page {
    std::vector<std::shared_ptr<const StoredFile>> files;  // newest first
    bool has_more = false;
  };

  // Opens a store whose records point their "url" at `base_url` (scheme://host:port). With
  // `data_dir`, creates the directory when missing and loads every upload that was
  // acknowledged before; leftovers of unacknowledged uploads are removed. Refuses a directory
  // that holds files the emulator did not create, and never deletes such files.
  static Result<std::unique_ptr<FileStore>> Open(
      const std::optional<std::filesystem::path>& data_dir, std::string base_url);

  // Starts receiving a file; `size_hint` (may be 0) sizes the in-memory buffer.
  Result<std::unique_ptr<UploadSink>> BeginUpload(uint64_t size_hint);

  // Gives the received file an id, sniffs its MIME type and publishes it, with `key` in its
  // record. In data-dir mode the bytes and the record are on stable storage (written,
  // fsync'ed, renamed, directory fsync'ed) before this returns success; on failure nothing of
  // the upload is left.
  Result<std::shared_ptr<const StoredFile>> Commit(std::unique_ptr<UploadSink> sink,
                                                   std::string purpose, std::string filename,
                                                   std::optional<UploadKey> key = std::nullopt);

  // The first answer's body of a keyed upload: its record with the key's `url_base`.
  std::string AnswerJson(const StoredFile& file) const;

  // The uploads that carry an idempotency key.
  std::vector<std::shared_ptr<const StoredFile>> KeyedUploads() const;

  // The upload with this id, or null.
  std::shared_ptr<const StoredFile> Find(const std::string& id) const;

  struct ListQuery {
    size_t limit = 10;
    std::string starting_after;  // only uploads older than this one
    std::string ending_before;   // only uploads newer than this one (the oldest `limit` of them)
    std::string purpose;         // only uploads with this purpose; empty: any
  };
  // Up to `limit` uploads, newest first. `has_more` tells whether more match beyond the page
  // in the direction of the cursor (older for starting_after or none, newer for
  // ending_before). Fails, naming the parameter, when a cursor names no stored upload.
  Result<Page> List(const ListQuery& query) const;

  // Forgets every upload, and deletes them (only them) from the data directory.
  Status Clear();

  size_t size() const;

 private:
  FileStore(std::optional<std::filesystem::path> data_dir, std::string base_url);
  // Makes sure the data directory is the emulator's: new, empty, marked by an earlier run, or
  // holding only what an earlier run left; then marks it and creates its folders.
  Status Claim();
  Status Load();
  void Publish(std::shared_ptr<const StoredFile> file);
  std::string RecordJson(const FileRecord& record, std::string_view base_url) const;
  std::filesystem::path FilesDir() const;
  std::filesystem::path TmpDir() const;

  const std::optional<std::filesystem::path> data_dir_;
  const std::string base_url_;

  // Serialises id allocation, the durable renames and Clear, so a reset never races a commit.
  std::mutex commit_mutex_;
  uint64_t next_seq_ = 1;  // guarded by commit_mutex_

  mutable std::shared_mutex index_mutex_;
  std::unordered_map<std::string, std::shared_ptr<const StoredFile>> by_id_;
  std::map<uint64_t, std::shared_ptr<const StoredFile>> by_seq_;
};

}  // namespace tolvex::emulator
