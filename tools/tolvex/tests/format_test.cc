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

// Widths as a terminal draws them, so that a bar never wraps its line.
TEST(FormatTest, TextIsMeasuredAndCutInTerminalColumns) {
  struct Case {
    const char* name;
    std::string text;
    size_t columns;
    std::string head4;   // the first 4 columns
    std::string label8;  // in exactly 8 columns
  };
  const Case cases[] = {
      {"ASCII", "evidence.pdf", 12, "evid", "...e.pdf"},
      {"short", "a.pdf", 5, "a.pd", "a.pdf   "},
      // One column each, two bytes each.
      {"accented", "r\xc3\xa9sum\xc3\xa9", 6, "r\xc3\xa9su", "r\xc3\xa9sum\xc3\xa9  "},
      // Two columns each: a character that would straddle the edge is left
      // out, and the label is padded to its width.
      {"CJK", "\xe8\xa8\xbc\xe6\x8b\xa0\xe6\x9b\xb8\xe9\xa1\x9e.pdf", 12,
       "\xe8\xa8\xbc\xe6\x8b\xa0", "....pdf "},
      {"CJK, exactly 8 columns", "\xe8\xa8\xbc\xe6\x8b\xa0\xe6\x9b\xb8\xe9\xa1\x9e", 8,
       "\xe8\xa8\xbc\xe6\x8b\xa0", "\xe8\xa8\xbc\xe6\x8b\xa0\xe6\x9b\xb8\xe9\xa1\x9e"},
      // A combining accent takes no column of its own.
      {"combining",
       "e\xcc\x81"
       "e\xcc\x81"
       ".pdf",
       6,
       "e\xcc\x81"
       "e\xcc\x81"
       ".p",
       "e\xcc\x81"
       "e\xcc\x81"
       ".pdf  "},
      // Bytes that are not UTF-8 show as one column each.
      {"not UTF-8", "bad\xff\xfe.pdf", 9, "bad\xff", "...\xfe.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Columns(c.text), c.columns);
    EXPECT_EQ(Head(c.text, 4), c.head4);
    EXPECT_EQ(FitLabel(c.text, 8), c.label8);
    EXPECT_EQ(Columns(FitLabel(c.text, 8)), 8u);
  }
  // "...CJK": the 8th column falls inside a wide character, which stays out.
  EXPECT_EQ(FitLabel("\xe8\xa8\xbc\xe6\x8b\xa0\xe6\x9b\xb8\xe9\xa1\x9e\xe8\xa8\xbc", 8),
            "...\xe9\xa1\x9e\xe8\xa8\xbc ");
}

// A JSON line reads back as the strings that went in, and holds nothing that
// `Printable` would hide on its way to a terminal.
TEST(FormatTest, JsonLinesKeepEveryCharacterAndCarryNoControl) {
  const std::string cases[] = {
      "evidence.pdf",
      "del\x7fx.bin",
      "c1\xc2\x85x.bin and CSI \xc2\x9b"
      "31m",
      "line\nfeed, escape \x1b[31m, bell \x07",
      "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac",  // not controls: kept as they are
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(::testing::PrintToString(path));
    const std::string line = JsonLine(Json{{"path", path}});
    EXPECT_EQ(Printable(line), line);
    EXPECT_EQ(Json::parse(line)["path"], path);
  }
}

}  // namespace
}  // namespace tolvex::cli
