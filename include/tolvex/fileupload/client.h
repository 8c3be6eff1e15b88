// The file upload client: creates file uploads and retrieves them by
// identifier through the uploads backend.
//
// Thread-safety: a `Client` is only read by its operations and may be used
// from several threads at once. The package-level `New` and `Get` may be
// called from several threads at once too; they read the global `Key`, which
// must be written before they run.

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

// The options of a streamed upload.
struct UploadOptions : TransferOptions {};

// The options of a download.
struct DownloadOptions : TransferOptions {
  // The size that the record gives (`FileUpload::Size`), when the caller
  // knows it: a body of another length fails the download (kDataLoss), one
  // that runs longer as soon as it does. No value: any length is taken.
  std::optional<int64_t> expected_size;
};

// Where a download's bytes go. A download calls `Write` with the bytes in
// order, then exactly one of `Close` (every byte arrived) or `Abort` (the
// transfer failed part way: what was written is not the whole).
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // Takes the next bytes; an error stops the download, which then fails
  // with it.
  virtual Status Write(std::string_view data) = 0;
  // Called once when every byte arrived; its error becomes the download's.
  virtual Status Close() { return Status(); }
  // Called once when the download failed after `Write` may have been called.
  virtual void Abort(const Status& why) { (void)why; }
};

class ListIterator;

// A backend and the secret key that goes with every call. Copied freely.
struct Client {
  std::shared_ptr<Backend> B;
  std::string Key;
  // How many times a failed attempt may be retried; no value: the global
  // `MaxNetworkRetries` at the time of each call. See `CallOptions`.
  std::optional<int> max_network_retries = {};
  // A limit for each whole call, retries included; no value: each attempt
  // has the transport's limit.
  std::optional<std::chrono::milliseconds> timeout = {};
  // A cap on attempts per second; no value: the global
  // `MaxRequestsPerSecond`. See `CallOptions`.
  std::optional<double> max_requests_per_second = {};

  // Uploads the file and purpose of `params` ("POST" on "/files", multipart).
  // Null `params` gives no record and the error "params cannot be nil, and
  // params.Purpose and params.File must be set", and nothing is sent; so does
  // a body that cannot be built, with its error. Otherwise returns a new
  // record, empty when the request failed or was refused, with the error.
  Result<FileUpload> New(const FileUploadParams* params) const;

  // Retrieves the file upload `id` ("GET" on "/files/{id}", the id
  // percent-encoded as one path segment). The expansions and metadata of
  // `params` (may be null) go into the query string. Returns a new record,
  // empty on failure, with the error.
  Result<FileUpload> Get(std::string_view id, const FileUploadParams* params = nullptr) const;

  // Uploads like `New`, with the same body on the wire, but reads the file
  // in pieces while the body is sent instead of building the body in memory
  // first: memory stays bounded whatever the size of the file. Every upload
  // carries an idempotency key, the one of `params` or else a fresh one, even
  // with retries off: a body that can be read again may be sent again on a
  // fresh connection when a kept-alive one dies before any answer, and the
  // key makes that second copy a replay, never a second file. The body's
  // length is known up front from the file's size; a file whose size cannot
  // be known (a pipe) is sent from memory, as `New` sends it. The file is
  // read again from where it started for each retry. A read error part way
  // fails the upload (kDataLoss) and the service stores nothing; so does a
  // file that grows or shrinks while it is sent (kDataLoss, saying so).
  // Progress, cancellation (kCancelled) and time limits as `options` says;
  // the client's own `timeout` does not apply. The read position of a file
  // of known size is left where it was; a file of unknown size is read to
  // its end, as `New` reads it.
  Result<FileUpload> Upload(const FileUploadParams* params,
                            const UploadOptions& options = {}) const;

  // Writes the contents of upload `id` ("GET" on "/files/{id}/contents") to
  // `sink`, as they arrive, without holding them in memory. Returns the
  // number of bytes written (no value on failure). A refusal gives the same
  // `Error` as other calls; a transfer that fails part way calls
  // `sink->Abort` and fails. The sink gets exactly one of `Close` and
  // `Abort`, a refusal included. A retried request writes no byte twice.
  // Only a 200 answer with the bytes as stored is taken: another accepted
  // status (a 206, part of the file) or a content coding (gzip) fails with
  // kDataLoss before a byte reaches the sink, and so does a body whose
  // length is not `options.expected_size`.
  // Progress, cancellation and time limits as for `Upload`.
  Result<int64_t> Download(std::string_view id, DownloadSink* sink,
                           const DownloadOptions& options = {}) const;

  // Writes the contents of upload `id` to the file `path`, through a
  // temporary file beside it renamed into place only when every byte
  // arrived: `path` never holds a partial download, whenever the process
  // stops. Until then the temporary file has no name where the file system
  // allows it (Linux's O_TMPFILE, with /proc mounted), so a process killed
  // part way leaves nothing behind; elsewhere it is a hidden
  // ".NAME.RANDOM.part", which a killed process leaves. The file is not
  // synced to the disk (no fsync), so what survives a power loss right after
  // is the file system's to say. A file that `path` replaces passes its
  // permissions on; a symbolic link is followed (the link stays, the file it
  // names is replaced); a device at `path` (/dev/null, a terminal) is written
  // into directly. An empty path, a folder, a link to no file, and a pipe or
  // a socket (a FIFO, /dev/stdout in a pipeline: `Download` with a sink of
  // the caller's writes into those) are refused (kInvalidArgument) before
  // anything is sent.
  Result<int64_t> DownloadToFile(std::string_view id, const std::string& path,
                                 const DownloadOptions& options = {}) const;

  // One page of file uploads ("GET" on "/files"), newest first. `params`
  // may be null: the first page, of the service's default size.
  Result<FileUploadList> List(const FileUploadListParams* params = nullptr) const;

  // Every file upload from the page that `params` names on, fetching the
  // next page as the iteration reaches it: toward older records, newest
  // first; with `ending_before`, toward newer records, oldest first.
  ListIterator ListAll(const FileUploadListParams* params = nullptr) const;

  // The options of this client's calls.
  CallOptions Options() const;
};

// Iterates over file uploads page by page:
//
//   for (ListIterator it = client.ListAll(&params); it.Next();) Use(it.FileUpload());
//   if (!it.err().ok()) ...
//
// Stops at the first error, which `err()` then holds; kDataLoss when a page
// that says more follow gives nothing to go on from (it holds no record, or
// its last record has no identifier), and when a record comes a second time
// (the cursor the listing started from included): pages that repeat would
// never end. Keeps about 40 bytes for each record seen.
class ListIterator {
 public:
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

// `New` of a client made afresh from the uploads backend and the global `Key`.
Result<FileUpload> New(const FileUploadParams* params);

// `Get` of a client made afresh from the uploads backend and the global `Key`.
Result<FileUpload> Get(std::string_view id, const FileUploadParams* params = nullptr);

// The same operations of a client made afresh from the uploads backend and
// the global `Key`.
Result<FileUpload> Upload(const FileUploadParams* params, const UploadOptions& options = {});
Result<int64_t> Download(std::string_view id, DownloadSink* sink,
                         const DownloadOptions& options = {});
Result<int64_t> DownloadToFile(std::string_view id, const std::string& path,
                               const DownloadOptions& options = {});
Result<FileUploadList> List(const FileUploadListParams* params = nullptr);
ListIterator ListAll(const FileUploadListParams* params = nullptr);

}  // namespace tolvex::fileupload

#endif  // TOLVEX_FILEUPLOAD_CLIENT_H_
