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
tolvex::TransferOptions Watched(const char* what) {
  tolvex::TransferOptions options;
  options.cancel = &cancel;
  options.progress = [what](const tolvex::Progress& p) {
    if (p.total > 0) {
      std::fprintf(stderr, "\r%s %lld of %lld bytes (%lld%%)", what,
                   static_cast<long long>(p.bytes), static_cast<long long>(p.total),
                   static_cast<long long>(p.bytes * 100 / p.total));
    } else {
      std::fprintf(stderr, "\r%s %lld bytes", what, static_cast<long long>(p.bytes));
    }
    return true;  // false would cancel, as Ctrl-C does
  };
  return options;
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

  tolvex::Result<tolvex::File> file = tolvex::File::Open(argv[1]);
  if (!file.err.ok()) return Fail("open", file.err);
  tolvex::FileUploadParams params;
  params.Purpose = argc == 4 ? argv[3] : "dispute_evidence";
  params.File = &*file.value;

  auto [upload, err] = tolvex::fileupload::Upload(&params, {Watched("uploading")});
  if (!err.ok()) return Fail("upload", err);
  std::cout << "\nuploaded " << upload->ID << ": " << upload->Size << " bytes\n";

  // With the record's size, a body of another length fails the download.
  auto [copied, down_err] = tolvex::fileupload::DownloadToFile(
      upload->ID, argv[2], {Watched("downloading"), upload->Size});
  if (!down_err.ok()) return Fail("download", down_err);
  std::cout << "\ndownloaded " << *copied << " bytes to " << argv[2] << "\n";

  tolvex::FileUploadListParams newest;
  newest.limit = 3;
  auto [page, list_err] = tolvex::fileupload::List(&newest);
  if (!list_err.ok()) return Fail("list", list_err);
  for (const tolvex::FileUpload& record : page->data) {
    std::cout << "newest: " << record.ID << " " << record.Size << " bytes of " << record.Mime
              << "\n";
  }
  return 0;
}
