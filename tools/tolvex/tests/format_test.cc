// The tool's output formats, without a server.

#include "tools/tolvex/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvex::cli {
namespace {

// The line written straight for an uploaded file is the line that the JSON
// object of the same members dumps to.
TEST(FormatTest, UploadedJsonLineIsTheObjectsLine) {
  struct Case {
    const char* name;
    std::string path;
    FileUpload f;
  };
  FileUpload plain;
  plain.ID = "file_0123456789abcdefghijklmn";
  plain.Created = 1420000000;
  plain.Size = 734;
  plain.Purpose = "dispute_evidence";
  plain.URL = "https://files.example/v1/files/file_0123/contents";
  plain.Mime = "application/pdf";
  FileUpload odd = plain;
  odd.ID = "";
  odd.Created = -1;
  odd.Size = 0;
  odd.Purpose = "with \"quotes\" and \\ backslash";
  odd.URL = "tab\there, DEL\x7f, line\nfeed";
  odd.Mime = "caf\xc3\xa9";
  const Case cases[] = {
      {"plain", "/tmp/evidence/test_data.pdf", plain},
      {"spaces and UTF-8 in the path", "dossier 2026/r\xc3\xa9sum\xc3\xa9.pdf", plain},
      // Bytes that are not UTF-8 show U+FFFD in both.
      {"invalid UTF-8", "bad\xff\xfe.pdf", plain},
      {"quotes, control bytes and empty fields", "a\"b\\c\x01.pdf", odd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j{{"path", c.path}};
    j["status"] = "uploaded";
    j.update(RecordJson(c.f));
    EXPECT_EQ(UploadedJsonLine(c.path, c.f), JsonLine(j));
  }
}

}  // namespace
}  // namespace tolvex::cli
