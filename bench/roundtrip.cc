// The library's side of bench/compare: uploads, retrievals and downloads
// through the public API, a `Client` on the uploads backend (pointed at the
// emulator by TOLVEX_UPLOADS_URL), exactly as an application would make
// them. The command line and the result line are described in
// bench/measure.h.

#include <string>

#include "bench/measure.h"
#include "tolvex/fileupload.h"
#include "tolvex/fileupload/client.h"
#include "tolvex/tolvex.h"

namespace {

using tolvex::bench::Fail;

// `New` (the body built in memory), or `Upload` (read while it is sent).
tolvex::FileUpload Upload(const tolvex::fileupload::Client& client, const std::string& path,
                          long long want_size, bool streamed) {
  tolvex::Result<tolvex::File> file = tolvex::File::Open(path);
  if (!file.err.ok()) Fail(file.err.Text());
  tolvex::FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &*file.value;
  tolvex::Result<tolvex::FileUpload> upload =
      streamed ? client.Upload(params) : client.New(&params);
  if (!upload.err.ok()) Fail("upload: " + upload.err.Text());
  if (upload.value->Size != want_size || upload.value->ID.empty()) {
    Fail("upload: unexpected record " + upload.value->ID);
  }
  return std::move(*upload.value);
}

}  // namespace

int main(int argc, char** argv) {
  using Mode = tolvex::bench::Args::Mode;
  const tolvex::bench::Args args = tolvex::bench::ParseArgs(argc, argv);
  const tolvex::fileupload::Client client{tolvex::GetBackend(tolvex::SupportedBackendUploads),
                                          args.key};
  const tolvex::bench::Stopwatch watch;
  if (args.mode == Mode::kDownload) {
    tolvex::Result<int64_t> got = client.DownloadToFile(args.id, args.file);
    if (!got.err.ok()) Fail("download: " + got.err.Text());
    watch.Report(1, *got.value);
    return 0;
  }
  if (args.upload_only) {
    Upload(client, args.file, args.file_size, args.mode == Mode::kStream);
    watch.Report(1, args.file_size);
    return 0;
  }
  for (long i = 0; i < args.count; ++i) {
    const tolvex::FileUpload uploaded = Upload(client, args.file, args.file_size, false);
    tolvex::Result<tolvex::FileUpload> fetched = client.Get(uploaded.ID);
    if (!fetched.err.ok()) Fail("get: " + fetched.err.Text());
    if (fetched.value->ID != uploaded.ID) Fail("get: identifiers differ");
  }
  watch.Report(args.count, args.count * args.file_size);
  return 0;
}
