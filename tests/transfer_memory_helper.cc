// A child process for the memory tests of long transfers: one transfer
// through the public API, then its own peak resident memory (VmHWM, which
// covers this program alone, not the process it was started from).
//
//   transfer_memory_helper upload|new URL FILE    upload FILE
//   transfer_memory_helper download URL ID        download ID, bytes dropped
//
// Prints "PEAK_KIB BYTES" and exits 0, or prints the error and exits 1.

#include <cstdio>
#include <fstream>
#include <string>

#include "tolvex/fileupload/client.h"
#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace {

long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class Drop final : public tolvex::fileupload::DownloadSink {
 public:
  tolvex::Status Write(std::string_view) override { return tolvex::Status(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s upload|new|download URL FILE|ID\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  tolvex::SetLogSink([](std::string_view) {});
  const tolvex::fileupload::Client client{
      std::make_shared<tolvex::BackendConfiguration>("uploads", std::string(argv[2]) + "/v1",
                                                     tolvex::NewCurlTransport()),
      "sk_test_memory"};
  tolvex::Status err;
  long long bytes = 0;
  if (mode == "download") {
    Drop drop;
    tolvex::Result<int64_t> got = client.Download(argv[3], drop);
    err = got.err;
    bytes = got.value.value_or(0);
  } else {
    tolvex::Result<tolvex::File> file = tolvex::File::Open(argv[3]);
    if (!file.ok()) {
      std::fprintf(stderr, "%s\n", file.err.Text().c_str());
      return 1;
    }
    bytes = file.value->Remaining().value_or(0);
    tolvex::FileUploadParams params;
    params.Purpose = "dispute_evidence";
    params.File = &*file.value;
    err = (mode == "new" ? client.New(&params) : client.Upload(params)).err;
  }
  if (!err.ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%ld %lld\n", PeakKiB(), bytes);
  return 0;
}
