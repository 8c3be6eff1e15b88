// Uploads a file with the package-level calls, then fetches its record back.
//
//   TOLVEX_KEY=sk_test_... upload_then_fetch FILE [PURPOSE]
//
// The package-level calls use the global key and the library's shared
// "uploads" backend; TOLVEX_UPLOADS_URL replaces its base URL. They log one
// line per request to standard error (see tolvex::SetLogSink).

#include <cstdlib>
#include <iostream>

#include "tolvex/fileupload/client.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: upload_then_fetch FILE [PURPOSE]\n";
    return 2;
  }
  tolvex::Init();
  const char* key = std::getenv("TOLVEX_KEY");
  if (key == nullptr || *key == '\0') {
    std::cerr << "upload_then_fetch: set TOLVEX_KEY to your secret key\n";
    return 2;
  }
  tolvex::Key = key;

  auto file = tolvex::File::Open(argv[1]);
  if (!file) {
    std::cerr << "upload_then_fetch: " << file.status().Text() << "\n";
    return 1;
  }
  tolvex::FileUploadParams params;
  params.Purpose = argc == 3 ? argv[2] : "dispute_evidence";
  params.File = &*file;  // borrowed: `file` must outlive the upload

  auto upload = tolvex::fileupload::New(&params);
  if (!upload) {
    std::cerr << "upload_then_fetch: upload failed: " << upload.status().Text() << "\n";
    return 1;
  }
  std::cout << "uploaded " << upload->ID << ": " << upload->Size << " bytes of " << upload->Mime
            << "\n";

  auto fetched = tolvex::fileupload::Get(upload->ID);
  if (!fetched) {
    std::cerr << "upload_then_fetch: fetch failed: " << fetched.status().Text() << "\n";
    return 1;
  }
  std::cout << "fetched " << fetched->ID << ": purpose " << fetched->Purpose << "\n";
  return 0;
}
