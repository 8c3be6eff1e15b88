// The text helpers behind log lines and URLs.

#include "internal/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex {
namespace {

TEST(FormatTest, QuoteAndDuration) {
  struct QuoteCase {
    std::string in, out;
  };
  const QuoteCase quotes[] = {
      {"/v1/files", R"("/v1/files")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},  // printable beyond ASCII stays
      {"\xFF", R"("\xff")"},         // not UTF-8
      {"\xC2\xA0", R"("\u00a0")"},   // no-break space does not print
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const QuoteCase& c : quotes) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::Quote(c.in), c.out);
  }
  using std::chrono::nanoseconds;
  struct DurationCase {
    int64_t ns;
    std::string out;
  };
  const DurationCase durations[] = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {812300000, "812.3ms"},
      {1520000000, "1.52s"},
      {123500000000, "2m3.5s"},
      {3600000000000, "1h0m0s"},
  };
  for (const DurationCase& c : durations) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(internal::FormatDuration(nanoseconds(c.ns)), c.out);
  }
}

TEST(FormatTest, FindFirstOfAgreesWithTheStandardOne) {
  struct Case {
    std::string_view s, set;
    size_t pos;
  };
  const Case cases[] = {
      {"", "\r\n", 0},
      {"multipart/form-data; boundary=ab", "\r\n", 0},  // none
      {"a\nb\rc", "\r\n", 0},                           // the set's later byte comes first
      {"a\nb\rc", "\r\n", 2},                           // pos skips a match
      {"\r", "\r\n", 0},
      {"abc", "", 0},   // an empty set matches nothing
      {"abc", "c", 7},  // pos beyond the end
      {"http://h:1/v1/files?x#y", "/?#", 7},
      {"/v1/files#y?x", "?#", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s) + " / " + std::string(c.set));
    EXPECT_EQ(internal::FindFirstOf(c.s, c.set, c.pos), c.s.find_first_of(c.set, c.pos));
  }
}

}  // namespace
}  // namespace tolvex
