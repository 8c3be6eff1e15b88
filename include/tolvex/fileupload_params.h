// The parameters of a file upload and the multipart body that carries them.
//
// Thread-safety: a `FileUploadParams` is a plain value, filled and read by one
// thread at a time; it borrows its file, which is read as the body is built.

#ifndef TOLVEX_FILEUPLOAD_PARAMS_H_
#define TOLVEX_FILEUPLOAD_PARAMS_H_

#include <string>

#include "tolvex/error.h"
#include "tolvex/file.h"
#include "tolvex/params.h"

namespace tolvex {

// What an uploaded file is for, such as "dispute_evidence". The client keeps
// no list of valid values and sends the text unchanged.
using FileUploadPurpose = std::string;

// The parameters of a file upload. The common parameters are not sent with
// the upload itself.
struct FileUploadParams : Params {
  // The purpose; empty means none is given.
  FileUploadPurpose Purpose;
  // The file to upload, or null. Borrowed: never closed by the parameters.
  tolvex::File* File = nullptr;

  // Appends the multipart/form-data body to `body`: the "purpose" field when
  // a purpose is given, then the "file" part (declared as
  // application/octet-stream, named by the last element of the file's path,
  // backslashes and double quotes escaped by a backslash, CR and LF as "%0D"
  // and "%0A") when a file is given, then the closing delimiter. Reads the
  // file from its current position to its end, straight into `body`, and
  // leaves it open.
  //
  // Returns the fresh boundary (60 lowercase hex digits from the system's
  // secure random source), or an error when the random source fails (nothing
  // is written), the file cannot be read or the body does not fit in memory;
  // `body` then keeps what was written before the failure.
  Result<std::string> AppendDetails(std::string* body) const;
};

}  // namespace tolvex

#endif  // TOLVEX_FILEUPLOAD_PARAMS_H_
