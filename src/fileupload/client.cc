#include "tolvex/fileupload/client.h"

#include <utility>

#include "internal/default_client.h"
#include "internal/format.h"

namespace tolvex::fileupload {

Result<FileUpload> Client::New(const FileUploadParams* params) const {
  if (params == nullptr) {
    return {
        std::nullopt,
        Status(StatusCode::kInvalidArgument,
               "params cannot be nil, and params.Purpose and params.File must be set")};
  }
  std::string body;
  Result<std::string> boundary = params->AppendDetails(&body);
  if (!boundary.err.ok()) return {std::nullopt, boundary.err};

  FileUpload upload;
  CallOptions options = Options();
  options.idempotency_key = params->idempotency_key;
  Status err = B->CallMultipart("POST", "/files", Key, *boundary.value, body, &upload, options);
  // The record comes back empty with any error.
  if (!err.ok()) upload = FileUpload();
  return {std::move(upload), std::move(err)};
}

Result<FileUpload> Client::Get(std::string_view id, const FileUploadParams* params) const {
  std::optional<FormValues> form;
  if (params != nullptr) {
    form.emplace();
    params->AppendTo(&*form);
  }
  std::string path = "/files/";
  path += tolvex::internal::PathSegmentEscape(id);

  FileUpload upload;
  Status err = B->Call("GET", path, Key, form ? &*form : nullptr, &upload, Options());
  if (!err.ok()) upload = FileUpload();
  return {std::move(upload), std::move(err)};
}

CallOptions Client::Options() const {
  CallOptions options;
  options.max_network_retries = max_network_retries;
  options.timeout = timeout;
  return options;
}

Result<FileUpload> New(const FileUploadParams* params) {
  return tolvex::internal::getC().New(params);
}

Result<FileUpload> Get(std::string_view id, const FileUploadParams* params) {
  return tolvex::internal::getC().Get(id, params);
}

}  // namespace tolvex::fileupload
