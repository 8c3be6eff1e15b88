// The file upload client: uploads files, retrieves, lists and downloads them.
//
// Thread-safety: a `Client` is only read by its operations and may be used
// from several threads at once. The package-level functions read the global
// `Key`, which must be written before they run.

#ifndef TOLVEX_FILEUPLOAD_CLIENT_H_
#define TOLVEX_FILEUPLOAD_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tolvex/error.h"
#include "tolvex/fileupload.h"
#include "tolvex/fileupload_list.h"
#include "tolvex/tolvex.h"
#include "tolvex/transfer.h"

namespace tolvex::fileupload {

// The options of one upload. `cancel` and `progress` returning false are the
// two ways to stop it (kCancelled); the defaults: neither, the client's
// `timeout`, a stall limit of 30 s.
struct UploadOptions {
  // Reports the bytes sent; see `ProgressFn`.
  ProgressFn progress = {};
  // Watched from any thread; not owned, and must outlive the call.
  const CancellationToken* cancel = nullptr;
  // A limit on the whole call, retries and waits included
  // (kDeadlineExceeded); no value: the client's `timeout`, else none.
  std::optional<std::chrono::milliseconds> timeout = {};
  // Fails the transfer (kDeadlineExceeded) once no byte moved for this long,
  // measured over the last few seconds; zero: never.
  std::chrono::seconds stall_timeout{30};
  // When set, receives on success whether the service answered with the
  // record of an earlier upload made with the same idempotency key (a
  // replay: nothing new was stored). Not owned; may be null.
  bool* replayed = nullptr;
};

// The options of one download: the same, for the bytes received.
struct DownloadOptions {
  // Reports the bytes received; see `ProgressFn`.
  ProgressFn progress = {};
  // Watched from any thread; not owned, and must outlive the call.
  const CancellationToken* cancel = nullptr;
  // A limit on the whole call, as `UploadOptions::timeout`.
  std::optional<std::chrono::milliseconds> timeout = {};
  // A stall limit, as `UploadOptions::stall_timeout`.
  std::chrono::seconds stall_timeout{30};
  // The record's `Size`, when known: a body of another length fails the
  // download (kDataLoss). No value: any length is taken.
  std::optional<int64_t> expected_size = {};
};

// Where a download's bytes go: `Write` in order, then exactly one of `Close`
// (every byte arrived; its error becomes the download's) or `Abort` (the
// download failed, a refusal included). An error of `Write` stops the
// download with it.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // Takes the next bytes of the body.
  virtual Status Write(std::string_view data) = 0;
  // Every byte arrived. The default does nothing and returns ok.
  virtual Status Close() { return Status(); }
  // The download failed with `why`. The default does nothing.
  virtual void Abort(const Status& why) { (void)why; }
};

class ListIterator;

// A backend, the key sent with every call, and the client's retries and
// limit. An aggregate, made in one statement:
//
//     fileupload::Client client{.B = NewBackend(url), .Key = key,
//                               .max_network_retries = 3, .timeout = 60s};
//
// Copied freely; its operations only read it and may run on several threads
// at once.
struct Client {
  // Null: the shared "uploads" backend (`GetBackend`).
  std::shared_ptr<Backend> B = {};
  // The secret key sent with every call.
  std::string Key = {};
  // Retries of a failed attempt; no value: the global `MaxNetworkRetries`.
  // What is retried: docs/reliability.md.
  std::optional<int> max_network_retries = {};
  // A limit on each whole call, retries and waits included; no value: each
  // attempt has the transport's limit (80 s), and transfers have none.
  std::optional<std::chrono::milliseconds> timeout = {};
  // A cap on attempts per second; no value: the global
  // `MaxRequestsPerSecond`. See `CallOptions`.
  std::optional<double> max_requests_per_second = {};

  // Uploads `params` ("POST" on "/files", multipart, built in memory).
  // Returns the new record, or an empty record with the error; null `params`
  // give no record and kInvalidArgument, sending nothing.
  Result<FileUpload> New(const FileUploadParams* params) const;

  // Retrieves upload `id` ("GET" on "/files/{id}"); the expansions and
  // metadata of `params` (may be null) go into the query string. Returns the
  // record, or an empty record with the error.
  Result<FileUpload> Get(std::string_view id, const FileUploadParams* params = nullptr) const;

  // Uploads like `New`, with the same bytes, reading the file while it is
  // sent: memory stays bounded. Always sends an idempotency key (the one of
  // `params`, else a fresh one). A file that fails to read or changes size
  // part way fails the upload (kDataLoss). Returns the record or the error.
  Result<FileUpload> Upload(const FileUploadParams& params,
                            const UploadOptions& options = {}) const;

  // Opens `path`, uploads it with `purpose` as `Upload` does, and closes it.
  // A file that cannot be opened fails as `File::Open` does (kNotFound,
  // kPermissionDenied, else kInvalidArgument), and nothing is sent.
  Result<FileUpload> UploadFile(std::string_view path, std::string_view purpose,
                                const UploadOptions& options = {}) const;

  // Writes the contents of upload `id` ("GET" on "/files/{id}/contents") to
  // `sink` as they arrive; a retry writes no byte twice. Only a 200 answer
  // with the bytes as stored is taken: another status, a content coding or a
  // length other than `options.expected_size` fails with kDataLoss. Returns
  // the number of bytes, or the error.
  Result<int64_t> Download(std::string_view id, DownloadSink& sink,
                           const DownloadOptions& options = {}) const;

  // Downloads into the file `path` through a temporary file renamed into
  // place only when whole (details: docs/transfers.md); a device is written
  // into directly. An empty path, a folder, a pipe or a socket (use
  // `Download` with a sink of your own) is refused (kInvalidArgument) before
  // anything is sent. Returns the number of bytes, or the error.
  Result<int64_t> DownloadToFile(std::string_view id, const std::string& path,
                                 const DownloadOptions& options = {}) const;

  // One page of uploads ("GET" on "/files"), newest first. Returns the page
  // or the error.
  Result<FileUploadList> List(const FileUploadListParams& params = {}) const;

  // Every upload from the page `params` names on, fetching pages as the
  // iteration reaches them: older ones, newest first; with `ending_before`,
  // newer ones, oldest first.
  ListIterator ListAll(const FileUploadListParams& params = {}) const;

  // The options of this client's calls.
  CallOptions Options() const;
};

// Iterates over file uploads page by page:
//
//     for (ListIterator it = client.ListAll(params); it.Next();) Use(it.FileUpload());
//     if (!it.err().ok()) ...
//
// Stops at the first error, which `err()` then holds: kDataLoss for a page
// that says more follow but gives nothing to go on from, and for a record
// that comes a second time (pages that repeat would never end).
class ListIterator {
 public:
  // Lists with `client` from the page `params` names on, as
  // `Client::ListAll` does; fetches nothing before `Next`.
  ListIterator(Client client, FileUploadListParams params);

  // Moves to the next file upload, fetching a page when needed. False at
  // the end of the list, or on an error.
  bool Next();
  // The current file upload; valid after `Next` returned true.
  const tolvex::FileUpload& FileUpload() const;
  // The error that ended the iteration; ok at the end of the list.
  const Status& err() const noexcept { return err_; }

 private:
  // Whether `id` came before in this listing; notes it when not.
  bool Seen(std::string_view id);

  Client client_;
  FileUploadListParams params_;
  FileUploadList page_;
  std::unordered_set<uint64_t> seen_;  // hashes of the identifiers so far
  size_t index_ = 0;
  bool fetched_ = false;
  Status err_;
};

// The operations of `Client{}`: the shared uploads backend and the global
// `Key` as it is at the call.
//
// `Client::New` of that client.
Result<FileUpload> New(const FileUploadParams* params);
// `Client::Get` of that client.
Result<FileUpload> Get(std::string_view id, const FileUploadParams* params = nullptr);
// `Client::Upload` of that client.
Result<FileUpload> Upload(const FileUploadParams& params, const UploadOptions& options = {});
// `Client::UploadFile` of that client.
Result<FileUpload> UploadFile(std::string_view path, std::string_view purpose,
                              const UploadOptions& options = {});
// `Client::Download` of that client.
Result<int64_t> Download(std::string_view id, DownloadSink& sink,
                         const DownloadOptions& options = {});
// `Client::DownloadToFile` of that client.
Result<int64_t> DownloadToFile(std::string_view id, const std::string& path,
                               const DownloadOptions& options = {});
// `Client::List` of that client.
Result<FileUploadList> List(const FileUploadListParams& params = {});
// `Client::ListAll` of that client.
ListIterator ListAll(const FileUploadListParams& params = {});

}  // namespace tolvex::fileupload

#endif  // TOLVEX_FILEUPLOAD_CLIENT_H_
