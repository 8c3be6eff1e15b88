// The local names of downloads and the path filters, without a server.

#include "tools/tolvex/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::cli {
namespace {

TEST(NamesTest, ARecordsFileNameCannotReachOutsideTheFolderOrTheTerminal) {
  struct Case {
    std::string filename;
    std::string want;  // empty: no usable name
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"/abs/path", "_abs_path"},
      {"a\\b.txt", "a_b.txt"},             // the other platform's separator
      {"bell\x07\x1b[2Jx", "bell__[2Jx"},  // C0 controls, an escape sequence
      {"del\x7f.txt", "del_.txt"},         // DEL
      {"c1\xc2\x9b"
       "2J",
       "c1_2J"},                            // a C1 control (CSI) in UTF-8
      {std::string("nul\0x", 5), "nul_x"},  // a NUL would cut the path short
      {"r\xc3\xa9sum\xc3\xa9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf"},
      {".", ""},
      {"..", ""},
      {"", ""},
      {"...", "..."},  // a name of dots, not a folder's
      // Cut to 200 bytes on a character's start: 'é' is two bytes.
      {std::string("a").append(300, 'x'), std::string("a").append(199, 'x')},
      {[] {
         std::string s = "a";
         for (int i = 0; i < 150; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s = "a";
         for (int i = 0; i < 99; ++i) s += "\xc3\xa9";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.filename));
    EXPECT_EQ(SafeFileName(c.filename), c.want);
  }
}

TEST(NamesTest, TheFirstRuleThatMatchesDecides) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::string>> rules;  // include?, glob
    std::vector<std::string> taken, left;
  };
  const Case cases[] = {
      {"no rules", {}, {"a.pdf", "x/y/z"}, {}},
      {"an include alone leaves out the rest", {{true, "*.pdf"}}, {"a.pdf", "x/b.pdf"}, {"a.txt"}},
      {"an exclude alone keeps the rest", {{false, "*.log"}}, {"a.pdf"}, {"a.log", "x/b.log"}},
      {"exclude before include",
       {{false, "tmp/*"}, {true, "*.pdf"}},
       {"a.pdf"},
       {"tmp/a.pdf", "a.txt"}},
      {"include before exclude",
       {{true, "*.pdf"}, {false, "tmp/*"}},
       {"a.pdf", "tmp/a.pdf"},
       {"tmp/a.txt"}},
      // fnmatch's classes and single characters.
      {"classes",
       {{true, "doc[0-9].bin"}, {true, "?.txt"}},
       {"doc3.bin", "a.txt"},
       {"docx.bin", "ab.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathFilter f;
    for (const auto& [include, glob] : c.rules) include ? f.Include(glob) : f.Exclude(glob);
    for (const std::string& p : c.taken) EXPECT_TRUE(f.Takes(p)) << p;
    for (const std::string& p : c.left) EXPECT_FALSE(f.Takes(p)) << p;
  }
}

}  // namespace
}  // namespace tolvex::cli
