// The file upload record's decoding.

#include "tolvex/fileupload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tolvex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

FileUpload Old() {
  FileUpload u;
  u.ID = "old_id";
  u.Created = 11;
  u.Size = 22;
  u.Purpose = "old_purpose";
  u.URL = "old_url";
  u.Mime = "old/mime";
  return u;
}

struct Fields {
  std::string ID;
  int64_t Created;
  int64_t Size;
  std::string Purpose;
  std::string URL;
  std::string Mime;
  friend bool operator==(const Fields&, const Fields&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Fields& f) {
    return os << "{" << f.ID << ", " << f.Created << ", " << f.Size << ", " << f.Purpose << ", "
              << f.URL << ", " << f.Mime << "}";
  }
};

Fields Of(const FileUpload& u) { return {u.ID, u.Created, u.Size, u.Purpose, u.URL, u.Mime}; }

TEST(FileUploadUnmarshalTest, Table) {
  const Fields old = Of(Old());
  const Fields zero{"", 0, 0, "", "", ""};
  struct Row {
    const char* data;
    bool ok;
    Fields want;
    const char* error = "";  // a part of the error's text
  };
  const Row rows[] = {
      {R"({"id":"file_1","created":1400000000,"size":734,"purpose":"dispute_evidence",)"
       R"("url":"https://x/file_1","mimetype":"application/pdf"})",
       true,
       {"file_1", 1400000000, 734, "dispute_evidence", "https://x/file_1", "application/pdf"}},
      // No "url": the old value does not survive; the whole record is replaced.
      {R"({"id":"file_2","size":5})", true, {"file_2", 0, 5, "", "", ""}},
      // Further members, nested ones too, are dropped.
      {R"({"object":"file_upload","size":1,"x":{"size":"no","id":[1,{"a":2}]},"y":[{}]})",
       true,
       {"", 0, 1, "", "", ""}},
      // A key named like the field fills nothing; Mime stays empty.
      {R"({"Mime":"text/plain","mime":"text/plain"})", true, zero},
      // A key that differs from "mimetype" only in case fills Mime.
      {R"({"MimeType":"application/pdf","ID":"F","SIZE":3})",
       true,
       {"F", 0, 3, "", "", "application/pdf"}},
      // Members are taken in order; a later one for the same field wins.
      {R"({"size":1,"SIZE":2})", true, {"", 0, 2, "", "", ""}},
      {R"({"size":1,"size":3})", true, {"", 0, 3, "", "", ""}},
      // Case folding as the JSON reader does it: U+017F LONG S folds to s.
      {"{\"\xC5\xBFize\":9}", true, {"", 0, 9, "", "", ""}},
      // A member whose value is null leaves its field zero.
      {R"({"id":null,"size":null,"url":"u"})", true, {"", 0, 0, "", "u", ""}},
      // The integer range edges, and -0. A creation time before 1970 is a
      // time; a size below zero is no size (below).
      {R"({"size":9223372036854775807,"created":-9223372036854775808})",
       true,
       {"", INT64_MIN, INT64_MAX, "", "", ""}},
      {R"({"size":-0})", true, zero},
      {R"({})", true, zero},
      // null takes the object path: every field zero.
      {"null", true, zero},
      // A bare identifier: only ID changes.
      {R"("file_abc")", true, {"file_abc", 11, 22, "old_purpose", "old_url", "old/mime"}},
      // Mended: the identifier is JSON-unescaped.
      {R"("file_\u0031\"\\")", true, {"file_1\"\\", 11, 22, "old_purpose", "old_url", "old/mime"}},
      {R"("")", true, {"", 11, 22, "old_purpose", "old_url", "old/mime"}},
      // Mended: every other value that does not decode as the object is an
      // error, and the record is left exactly as it was.
      {R"({"size":"734"})", false, old, "string"},
      {R"({"size":7.5})", false, old, "number 7.5"},
      {R"({"size":7.0})", false, old, "number 7.0"},
      {R"({"size":1e3})", false, old, "number 1e3"},
      {R"({"size":9223372036854775808})", false, old, "number 9223372036854775808"},
      {R"({"size":-9223372036854775809})", false, old, "number"},
      {R"({"id":"file_4","size":-1})", false, old, "\"size\" cannot be negative: -1"},
      {R"({"size":-9223372036854775808})", false, old, "cannot be negative"},
      {R"({"size":true})", false, old, "bool"},
      {R"({"size":{}})", false, old, "object"},
      {R"({"id":5})", false, old, "number 5"},
      {R"({"mimetype":["a"]})", false, old, "array"},
      // A wrongly typed member is an error even when a good one came first.
      {R"({"id":"file_3","size":1,"SIZE":"x"})", false, old, "\"size\""},
      {R"(["file_1"])", false, old, "array"},
      {"42", false, old, "number"},  // a two-byte value
      {"7", false, old, "number"},   // a one-byte value
      {"true", false, old, "bool"},
      {"-1.5e10", false, old, "number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data);
    FileUpload u = Old();
    Status err = u.UnmarshalJSON(row.data);
    EXPECT_EQ(err.ok(), row.ok) << err.Text();
    EXPECT_EQ(Of(u), row.want);
    if (!row.ok) {
      EXPECT_THAT(err.Text(), HasSubstr(row.error));
      EXPECT_THAT(err.Text(), StartsWith("json: "));
      EXPECT_EQ(err.api_error(), nullptr);
    }
  }
}

// "filename" fills its field from a string; any other value passes as an
// unknown member does, so that no record that decoded without the field
// fails with it. It takes part in the rest of the record's rules.
TEST(FileUploadUnmarshalTest, FilenameIsTakenFromAStringOnly) {
  struct Row {
    const char* data;
    std::string want;
  };
  const Row rows[] = {
      {R"({"id":"f","filename":"report.pdf"})", "report.pdf"},
      {R"({"FileName":"upper.pdf"})", "upper.pdf"},  // without regard to case, as the others
      {R"({"filename":null})", ""},
      {R"({"filename":5,"size":3})", ""},
      {R"({"filename":{"a":[1,"x"]},"size":3})", ""},
      {R"({"filename":["x"],"size":3})", ""},
      {R"({"filename":true})", ""},
      {R"({"filename":"a","filename":"b"})", "b"},
      {R"({"size":1})", ""},  // the whole record is replaced: the old name goes
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data);
    FileUpload u = Old();
    u.filename = "old.pdf";
    const Status err = u.UnmarshalJSON(row.data);
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(u.filename, row.want);
  }
  // The bare identifier changes the id only.
  FileUpload u = Old();
  u.filename = "old.pdf";
  ASSERT_TRUE(u.UnmarshalJSON(R"("file_x")").ok());
  EXPECT_EQ(u.filename, "old.pdf");
  // A filename never hides an error elsewhere.
  u = Old();
  EXPECT_FALSE(u.UnmarshalJSON(R"({"filename":"a.pdf","size":"x"})").ok());
  EXPECT_EQ(Of(u), Of(Old()));
}

// The JSON reader takes a NUL byte for the end of the text; a value followed
// by one and anything at all is no JSON value.
TEST(FileUploadUnmarshalTest, ANulByteIsNoJson) {
  for (const std::string& data :
       {std::string("{\"id\":\"file_1\"}\0{garbage", 24), std::string("\"file_1\"\0", 9)}) {
    SCOPED_TRACE(::testing::PrintToString(data));
    FileUpload u = Old();
    const Status err = u.UnmarshalJSON(data);
    EXPECT_THAT(err.Text(), StartsWith("json: parse error"));
    EXPECT_EQ(Of(u), Of(Old()));
  }
}

TEST(FileUploadUnmarshalTest, ErrorTextNamesTheMemberAndTheType) {
  FileUpload u;
  EXPECT_EQ(u.UnmarshalJSON(R"({"size":"734"})").Text(),
            "json: cannot unmarshal string into the file upload field \"size\" of type int64");
  EXPECT_EQ(u.UnmarshalJSON(R"({"id":12})").Text(),
            "json: cannot unmarshal number 12 into the file upload field \"id\" of type string");
  EXPECT_EQ(u.UnmarshalJSON("[]").Text(),
            "json: cannot unmarshal array into a file upload (want an object, a string or null)");
}

TEST(FileUploadUnmarshalTest, DeeplyNestedExtraMemberIsDropped) {
  std::string data = R"({"size":4,"deep":)";
  data += std::string(100000, '[') + std::string(100000, ']') + "}";
  FileUpload u;
  ASSERT_TRUE(u.UnmarshalJSON(data).ok());
  EXPECT_EQ(u.Size, 4);
}

}  // namespace
}  // namespace tolvex
