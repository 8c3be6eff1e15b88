// The library's side of bench/compare: uploads and retrievals through the
// public API, a `Client` on the uploads backend (pointed at the emulator by
// TOLVEX_UPLOADS_URL), exactly as an application would make them. The
// command line and the result line are described in bench/measure.h.

#include <string>

#include "bench/measure.h"
#include "tolvex/fileupload.h"
#include "tolvex/fileupload/client.h"
#include "tolvex/tolvex.h"

namespace {

using tolvex::bench::Fail;

tolvex::FileUpload Upload(const tolvex::fileupload::Client& client, const std::string& path,
                          long long want_size) {
  tolvex::Result<tolvex::File> file = tolvex::File::Open(path);
  if (!file.err.ok()) Fail(file.err.Text());
  tolvex::FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &*file.value;
  tolvex::Result<tolvex::FileUpload> upload = client.New(&params);
  if (!upload.err.ok()) Fail("upload: " + upload.err.Text());
  if (upload.value->Size != want_size || upload.value->ID.empty()) {
    Fail("upload: unexpected record " + upload.value->ID);
  }
  return std::move(*upload.value);
}

}  // namespace

int main(int argc, char** argv) {
  const tolvex::bench::Args args = tolvex::bench::ParseArgs(argc, argv);
  const tolvex::fileupload::Client client{tolvex::GetBackend(tolvex::SupportedBackendUploads),
                                          args.key};
  const tolvex::bench::Stopwatch watch;
  if (args.upload_only) {
    Upload(client, args.file, args.file_size);
    watch.Report(1, args.file_size);
    return 0;
  }
  for (long i = 0; i < args.count; ++i) {
    const tolvex::FileUpload uploaded = Upload(client, args.file, args.file_size);
    tolvex::Result<tolvex::FileUpload> fetched = client.Get(uploaded.ID);
    if (!fetched.err.ok()) Fail("get: " + fetched.err.Text());
    if (fetched.value->ID != uploaded.ID) Fail("get: identifiers differ");
  }
  watch.Report(args.count, args.count * args.file_size);
  return 0;
}
