/*
 * Appends the upload's body to a string and returns the boundary that goes with it, or an empty
 * boundary and the error if either step fails.
 */
#include "tolvex/fileupload_params.h"

#include <utility>

#include "internal/upload_body.h"

namespace tolvex {

Result<std::string> FileUploadParams::AppendDetails(std::string* body) const {
  Result<internal::UploadBody> made =
      internal::UploadBody::Make(*this, internal::UploadBody::Read::kToEnd);
  if (!made.ok()) return {std::string(), std::move(made.err)};
  if (Status err = made.value->AppendTo(body); !err.ok()) return {std::string(), std::move(err)};
  return {made.value->boundary(), Status()};
}

}  // namespace tolvex
