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

TEST(FormatTest, PrintableShowsEveryControlCharacterAsAQuestionMark) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", "evidence 2026.pdf", "evidence 2026.pdf"},
      {"an escape sequence and a bell", "\x1b]0;title\x07\x1b[31mred", "?]0;title??[31mred"},
      {"line breaks, tab, DEL", "a\r\nb\tc\x7f", "a??b?c?"},
      // U+009B (C2 9B) is a one-character CSI on terminals that obey C1.
      {"C1 controls in UTF-8",
       "x\xc2\x9b"
       "31my\xc2\x80z",
       "x?31my?z"},
      // The neighbours of the C1 range, and a 0x82 inside a three-byte
      // character (the euro sign), are not controls.
      {"UTF-8 around the C1 range", "\xc2\xa0\xc3\xa9\xe2\x82\xac", "\xc2\xa0\xc3\xa9\xe2\x82\xac"},
      // A lone C2 at the end, and bytes that are not UTF-8, pass unchanged.
      {"not UTF-8", "bad\xff\xc2", "bad\xff\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(c.in), c.out);
  }
}

}  // namespace
}  // namespace tolvex::cli
