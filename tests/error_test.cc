/*
 * Pins down the text form of an error and the accessors of the value-or-error type. A table of
 * errors is rendered both directly and wrapped in a Status, and each must give the same JSON; the
 * second test then reads an unset, a filled and a failed Result.
 */
#include "tolvex/error.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

TEST(ErrorTest, TextIsCompactEscapedJSON) {
  struct Case {
    const char* name;
    // Filled by position: type, message, code, param, HTTP status. The status is not part of the
    // text: the rows with 400 expect JSON without it.
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {"empty type and message still written", Error{}, R"({"type":"","message":""})"},
      {"code and param when set", Error{"t", "m", "c", "p", 400},
       R"({"type":"t","message":"m","code":"c","param":"p"})"},
      {"param without code", Error{"t", "m", "", "p", 400},
       R"({"type":"t","message":"m","param":"p"})"},
      {"HTML-sensitive characters", Error{"<a>", "x & y", "", "", 0},
       R"({"type":"\u003ca\u003e","message":"x \u0026 y"})"},
      {"quotes, backslash, line breaks", Error{"\"q\"\\", "a\nb\rc\td", "", "", 0},
       R"({"type":"\"q\"\\","message":"a\nb\rc\u0009d"})"},
      {"line and paragraph separators", Error{"\xE2\x80\xA8", "\xE2\x80\xA9", "", "", 0},
       R"({"type":"\u2028","message":"\u2029"})"},
      // Each byte that is not UTF-8 becomes one replacement escape.
      {"invalid UTF-8",
       Error{"a\xFF"
             "b",
             "\xC3", "", "", 0},
       R"({"type":"a\ufffdb","message":"\ufffd"})"},
      {"valid UTF-8 stays", Error{"\xC3\xA9\xF0\x9F\x98\x80", "\x7F", "", "", 0},
       "{\"type\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"message\":\"\x7F\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.Text(), c.text);
    // Wrapping the error must add no prefix and lose no field.
    EXPECT_EQ(Status(c.error).Text(), c.text);
  }
}

// A value-or-error type: a default-made one is no success, and the
// accessors reach the value or the error.
TEST(ResultTest, HoldsAValueOrAnError) {
  const Result<std::string> unset;
  EXPECT_FALSE(unset);
  EXPECT_FALSE(unset.ok());
  EXPECT_EQ(unset.status().code(), StatusCode::kUnknown);

  Result<std::string> made{"file_1", Status()};
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, "file_1");
  EXPECT_EQ(made->size(), 6u);
  EXPECT_TRUE(made.status().ok());
  // Dereferencing the moved Result lets the string be moved out, so `made` is not read after this.
  std::string moved = *std::move(made);
  EXPECT_EQ(moved, "file_1");

  const Result<std::string> failed{std::nullopt, Status(StatusCode::kUnavailable, "down")};
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.status().code(), StatusCode::kUnavailable);
  // Binds by position, value first and error second, so reordering the members or adding a third
  // breaks this line.
  auto [value, err] = failed;
  EXPECT_FALSE(value.has_value());
  EXPECT_EQ(err.Text(), "down");
}

}  // namespace
}  // namespace tolvex
