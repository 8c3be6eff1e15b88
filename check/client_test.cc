#include "check/client_test.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "check/key.h"
#include "internal/format.h"
#include "internal/redact.h"
#include "tolvex/fileupload.h"
#include "tolvex/fileupload/client.h"
#include "tolvex/tolvex.h"

namespace tolvex::check {

namespace {
constexpr std::string_view kTestFile = "test_data.pdf";
constexpr std::string_view kPurpose = "dispute_evidence";
constexpr int64_t kExpectedSize = 734;
constexpr std::string_view kExpectedMime = "application/pdf";

// A value of the service's answer as reported: an answer that echoes the key
// must not put it on the output.
std::string Shown(std::string_view value) {
  return tolvex::internal::Redact(std::string(value), {Key});
}
}  // namespace

void InitClientTest() { Key = GetTestKey(); }

void TestFileUploadNewThenGet(T* t) {
  Result<File> opened = File::Open(std::string(kTestFile));
  if (!opened.err.ok()) {
    // The upload still goes out, without a document: what the service makes
    // of that is part of what this check reports.
    t->Errorf("Unable to open test file upload file {}\n", opened.err.Text());
  }

  FileUploadParams params;
  params.Purpose = std::string(kPurpose);
  params.File = opened.value ? &*opened.value : nullptr;

  const Result<FileUpload> uploaded = fileupload::New(&params);
  if (!uploaded.err.ok()) t->Error(uploaded.err);
  // No record at all means the body could not be built and nothing was
  // sent: there is nothing to compare or fetch.
  if (!uploaded.value) return;
  const FileUpload& up = *uploaded.value;

  if (up.Size != kExpectedSize) {
    t->Errorf("(POST) Size {} does not match expected size {}\n", up.Size, kExpectedSize);
  }
  if (up.Purpose != params.Purpose) {
    t->Errorf("(POST) Purpose {} does not match expected purpose {}\n", Shown(up.Purpose),
              params.Purpose);
  }
  if (up.Mime != kExpectedMime) {
    t->Errorf("(POST) Mime {} does not match expected mime {}\n", Shown(up.Mime), kExpectedMime);
  }
  // Without an identifier the fetch below names the collection, whose answer
  // would compare equal to the empty one.
  if (uploaded.err.ok() && up.ID.empty()) t->Errorf("(POST) File upload id is empty\n");

  const Result<FileUpload> fetched = fileupload::Get(up.ID, nullptr);
  if (!fetched.err.ok()) t->Error(fetched.err);
  const std::string fetched_id = fetched.value ? fetched.value->ID : std::string();
  if (fetched_id != up.ID) {
    t->Errorf("(GET) File upload id {} does not match expected id {}\n",
              tolvex::internal::Quote(Shown(fetched_id)), tolvex::internal::Quote(Shown(up.ID)));
  }
}

}  // namespace tolvex::check
