// Tells the kinds of failure apart. A request either
//   - is refused by the service, which explains why: `Status::api_error()`
//     gives the service's error object (its type, code, parameter, message
//     and the HTTP status); or
//   - fails for another reason: the request could not be built, sent or
//     read, or the answer could not be decoded. The error is plain text.
//
//   TOLVEX_KEY=sk_test_... failure_kinds
//
// TOLVEX_UPLOADS_URL, when set, replaces the service's base URL.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "tolvex/fileupload/client.h"

namespace {

void Report(std::string_view what, const tolvex::Status& err) {
  std::cout << what << ": ";
  if (err.ok()) {
    std::cout << "ok\n";
  } else if (const tolvex::Error* refusal = err.api_error(); refusal != nullptr) {
    std::cout << "refused (HTTP " << refusal->HTTPStatusCode << ", " << refusal->Type;
    if (!refusal->Code.empty()) std::cout << ", " << refusal->Code;
    if (!refusal->Param.empty()) std::cout << ", parameter " << refusal->Param;
    std::cout << "): " << refusal->Msg << "\n";
  } else {
    std::cout << "failed: " << err.Text() << "\n";
  }
}

}  // namespace

int main() {
  tolvex::Init();
  const char* key = std::getenv("TOLVEX_KEY");
  if (key == nullptr || *key == '\0') {
    std::cerr << "failure_kinds: set TOLVEX_KEY to your secret key\n";
    return 2;
  }
  tolvex::Key = key;

  // The service answers, and refuses: there is no such file upload.
  Report("fetch a missing file", tolvex::fileupload::Get("file_missing").status());

  // The request is never sent: the parameters are missing.
  Report("upload without parameters", tolvex::fileupload::New(nullptr).status());

  // No answer at all: nothing serves HTTP on the discard port of this host,
  // so the connection fails (or, should something accept it, the client's
  // 5-second limit on the whole call ends the wait).
  const tolvex::fileupload::Client unreachable{.B = tolvex::NewBackend("http://127.0.0.1:9/v1"),
                                               .Key = key,
                                               .timeout = std::chrono::seconds(5)};
  Report("fetch from an unreachable host", unreachable.Get("file_missing").status());
  return 0;
}
