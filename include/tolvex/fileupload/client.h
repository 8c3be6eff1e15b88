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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvex/error.h"
#include "tolvex/fileupload.h"
#include "tolvex/tolvex.h"

namespace tolvex::fileupload {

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

  // The options of this client's calls.
  CallOptions Options() const;
};

// `New` of a client made afresh from the uploads backend and the global `Key`.
Result<FileUpload> New(const FileUploadParams* params);

// `Get` of a client made afresh from the uploads backend and the global `Key`.
Result<FileUpload> Get(std::string_view id, const FileUploadParams* params = nullptr);

}  // namespace tolvex::fileupload

#endif  // TOLVEX_FILEUPLOAD_CLIENT_H_
