// Streams a file of any size up with a progress line, reads it back into a
// second file, then lists the newest uploads.
//
//   TOLVEX_KEY=sk_test_... large_file FILE COPY [PURPOSE]
//
// The file is read while it is sent, so memory stays flat whatever its size.
// Ctrl-C cancels the transfer in flight: the upload stores nothing, and the
// download leaves no COPY behind. TOLVEX_UPLOADS_URL replaces the service's
// base URL.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tolvex/fileupload/client.h"
#include "tolvex/log.h"

namespace {

tolvex::CancellationToken cancel;

extern "C" void OnInterrupt(int) { cancel.Cancel(); }

// Progress on one line of standard error, redrawn in place.
tolvex::ProgressFn Watched(const char* what) {
  return [what](const tolvex::Progress& p) {
    if (p.total > 0) {
      std::fprintf(stderr, "\r%s %lld of %lld bytes (%lld%%)", what,
                   static_cast<long long>(p.bytes), static_cast<long long>(p.total),
                   static_cast<long long>(p.bytes * 100 / p.total));
    } else {
      std::fprintf(stderr, "\r%s %lld bytes", what, static_cast<long long>(p.bytes));
    }
    return true;  // false would cancel, as Ctrl-C does
  };
}

int Fail(const char* what, const tolvex::Status& err) {
  std::cerr << "\nlarge_file: " << what << " failed: " << err.Text() << "\n";
  return err.code() == tolvex::StatusCode::kCancelled ? 130 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: large_file FILE COPY [PURPOSE]\n";
    return 2;
  }
  const char* key = std::getenv("TOLVEX_KEY");
  if (key == nullptr || *key == '\0') {
    std::cerr << "large_file: set TOLVEX_KEY to your secret key\n";
    return 2;
  }
  tolvex::Init();
  tolvex::Key = key;
  tolvex::DiscardLogLines();  // they would break into the progress line
  std::signal(SIGINT, OnInterrupt);

  auto upload =
      tolvex::fileupload::UploadFile(argv[1], argc == 4 ? argv[3] : "dispute_evidence",
                                     {.progress = Watched("uploading"), .cancel = &cancel});
  if (!upload) return Fail("upload", upload.status());
  std::cout << "\nuploaded " << upload->ID << ": " << upload->Size << " bytes\n";

  // With the record's size, a body of another length fails the download.
  auto copied = tolvex::fileupload::DownloadToFile(
      upload->ID, argv[2],
      {.progress = Watched("downloading"), .cancel = &cancel, .expected_size = upload->Size});
  if (!copied) return Fail("download", copied.status());
  std::cout << "\ndownloaded " << *copied << " bytes to " << argv[2] << "\n";

  tolvex::FileUploadListParams newest;
  newest.limit = 3;
  auto page = tolvex::fileupload::List(newest);
  if (!page) return Fail("list", page.status());
  for (const tolvex::FileUpload& record : page->data) {
    std::cout << "newest: " << record.ID << " " << record.Size << " bytes of " << record.Mime
              << "\n";
  }
  return 0;
}
