// Decoding of the file upload record from arbitrary bytes. Whatever the
// input, the decoder must not crash, and its outcome must agree with a plain
// JSON parse of the same text: an error leaves the record exactly as it was;
// a success fills exactly the fields the object names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "tolvex/fileupload.h"

namespace {

using tolvex::FileUpload;

FileUpload Sentinel() {
  FileUpload f;
  f.ID = "file_sentinel";
  f.Created = -7;
  f.Size = 99;
  f.Purpose = "sentinel_purpose";
  f.URL = "https://sentinel.invalid/";
  f.Mime = "sentinel/mime";
  return f;
}

bool Same(const FileUpload& a, const FileUpload& b) {
  return a.ID == b.ID && a.Created == b.Created && a.Size == b.Size && a.Purpose == b.Purpose &&
         a.URL == b.URL && a.Mime == b.Mime;
}

// The field a member name fills, matched exactly or without regard to ASCII
// case; empty when none. Only called for ASCII names.
std::string FieldOf(std::string_view key) {
  std::string folded(key);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* name : {"id", "created", "size", "purpose", "url", "mimetype"}) {
    if (folded == name) return folded;
  }
  return {};
}

bool IsASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// What the decoder should make of an object whose member names are ASCII and
// fill distinct fields. Returns false when some member has the wrong type, or
// a size is negative.
bool ExpectedFromObject(const nlohmann::json& object, FileUpload* out) {
  *out = FileUpload();
  for (const auto& [key, value] : object.items()) {
    const std::string field = FieldOf(key);
    if (field.empty() || value.is_null()) continue;
    if (field == "created" || field == "size") {
      int64_t n;
      if (value.is_number_integer() && !value.is_number_unsigned()) {
        n = value.get<int64_t>();
      } else if (value.is_number_unsigned() && value.get<uint64_t>() <= INT64_MAX) {
        n = static_cast<int64_t>(value.get<uint64_t>());
      } else {
        return false;
      }
      if (field == "size" && n < 0) return false;  // no file has a negative size
      (field == "created" ? out->Created : out->Size) = n;
      continue;
    }
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    if (field == "id") out->ID = text;
    if (field == "purpose") out->Purpose = text;
    if (field == "url") out->URL = text;
    if (field == "mimetype") out->Mime = text;
  }
  return true;
}

// True when every member name is ASCII and no two of them fill one field, so
// the order in which members are applied cannot matter.
bool PlainMembers(const nlohmann::json& object) {
  std::string seen[6];
  size_t n = 0;
  for (const auto& [key, value] : object.items()) {
    if (!IsASCII(key)) return false;
    const std::string field = FieldOf(key);
    if (field.empty()) continue;
    for (size_t i = 0; i < n; ++i) {
      if (seen[i] == field) return false;
    }
    seen[n++] = field;
  }
  return true;
}

// Counts members as they appear in the text, duplicates included, so that a
// text with a repeated name is told apart from one the parse collapsed.
class MemberCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
  size_t top_members = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool key(string_t&) override {
    if (depth_ == 1) ++top_members;
    return true;
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FileUpload record = Sentinel();
  const tolvex::Status err = record.UnmarshalJSON(text);

  // The JSON reader takes a NUL byte for the end of the text; no JSON text holds one.
  const nlohmann::json parsed =
      text.find('\0') != std::string_view::npos
          ? nlohmann::json(nlohmann::json::value_t::discarded)
          : nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    FUZZ_CHECK(!err.ok(), "malformed JSON was accepted");
    FUZZ_CHECK(Same(record, Sentinel()), "a failed decode changed the record");
    return 0;
  }
  if (!err.ok()) {
    FUZZ_CHECK(Same(record, Sentinel()), "a failed decode changed the record: %s",
               err.Text().c_str());
    FUZZ_CHECK(!err.Text().empty(), "an error without text");
  }
  if (parsed.is_string()) {
    FUZZ_CHECK(err.ok(), "a bare identifier was refused: %s", err.Text().c_str());
    FileUpload expected = Sentinel();
    expected.ID = parsed.get<std::string>();
    FUZZ_CHECK(Same(record, expected), "a bare identifier changed more than the ID");
  } else if (parsed.is_null()) {
    FUZZ_CHECK(err.ok(), "null was refused: %s", err.Text().c_str());
    FUZZ_CHECK(Same(record, FileUpload()), "null did not give an all-zero record");
  } else if (!parsed.is_object()) {
    FUZZ_CHECK(!err.ok(), "a top-level %s was accepted", parsed.type_name());
  } else {
    MemberCounter counter;
    nlohmann::json::sax_parse(text, &counter);
    if (counter.top_members == parsed.size() && PlainMembers(parsed)) {
      FileUpload expected;
      const bool decodable = ExpectedFromObject(parsed, &expected);
      FUZZ_CHECK(decodable == err.ok(), "decodable=%d but the decoder said %s", decodable,
                 err.ok() ? "ok" : err.Text().c_str());
      if (decodable) FUZZ_CHECK(Same(record, expected), "the record differs from the object");
    }
  }
  return 0;
}
