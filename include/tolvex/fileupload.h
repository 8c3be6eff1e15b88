// The file upload record, as the service describes an uploaded file.
//
// This header also brings in what an upload is made from: the file handle
// (tolvex/file.h) and the upload parameters (tolvex/fileupload_params.h).
//
// Thread-safety: a `FileUpload` is a plain value.

#ifndef TOLVEX_FILEUPLOAD_H_
#define TOLVEX_FILEUPLOAD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "tolvex/backend.h"
#include "tolvex/error.h"
#include "tolvex/file.h"
#include "tolvex/fileupload_params.h"

namespace tolvex {

// The file upload record, as the service describes an uploaded file.
struct FileUpload : JSONUnmarshaler {
  std::string ID;             // "id"
  int64_t Created = 0;        // "created", as the service reports it
  int64_t Size = 0;           // "size", in bytes
  FileUploadPurpose Purpose;  // "purpose"
  std::string URL;            // "url"
  std::string Mime;           // "mimetype"
  // "filename": the name the file was uploaded under, when the record
  // carries one (empty otherwise, or when the service sent null).
  std::string filename;

  // Decodes either a JSON object (keys matched exactly, else without regard
  // to case; other members ignored; null gives an all-zero record) or a bare
  // JSON string holding the identifier (only `ID` changes). On success the
  // whole record is replaced. Any other value, or a member of the wrong
  // type, is an error, and the record is left exactly as it was.
  Status UnmarshalJSON(std::string_view data) override;
};

}  // namespace tolvex

#endif  // TOLVEX_FILEUPLOAD_H_
