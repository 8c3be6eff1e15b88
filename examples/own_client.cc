// Uploads a file through a client configured by the program: its own HTTP
// transport with a shorter time limit, its own key, and log lines kept
// instead of written to standard error.
//
//   TOLVEX_KEY=sk_test_... own_client FILE
//
// TOLVEX_UPLOADS_URL, when set, replaces the service's base URL.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tolvex/fileupload/client.h"
#include "tolvex/transport.h"

namespace {

// The uploads endpoint: the service's, or the one TOLVEX_UPLOADS_URL names.
std::string UploadsURL() {
  std::string url = "https://" + std::string(tolvex::kUploadsHost) + "/v1";
  if (const char* value = std::getenv("TOLVEX_UPLOADS_URL"); value != nullptr && *value != '\0') {
    url = value;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: own_client FILE\n";
    return 2;
  }
  tolvex::Init();
  const char* key = std::getenv("TOLVEX_KEY");
  if (key == nullptr || *key == '\0') {
    std::cerr << "own_client: set TOLVEX_KEY to your secret key\n";
    return 2;
  }

  // Keep the log lines (one per request) instead of writing them to
  // standard error. The sink may be called from any thread that makes a
  // request; this program makes them from one.
  std::vector<std::string> log;
  tolvex::SetLogSink([&log](std::string_view line) { log.emplace_back(line); });

  // A transport of the client's own: its own pool of connections and a time
  // limit of 10 seconds for each exchange, instead of the shared default.
  const tolvex::fileupload::Client client{
      .B = tolvex::NewBackend(UploadsURL(),
                              tolvex::NewCurlTransport({.timeout = std::chrono::seconds(10)})),
      .Key = key};

  auto upload = client.UploadFile(argv[1], "dispute_evidence");
  tolvex::SetLogSink(nullptr);  // back to standard error
  std::cout << "the client logged " << log.size() << " line(s)\n";
  if (!upload) {
    std::cerr << "own_client: upload failed: " << upload.status().Text() << "\n";
    return 1;
  }
  std::cout << "uploaded " << upload->ID << ": " << upload->Size << " bytes\n";
  return 0;
}
