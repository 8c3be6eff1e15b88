#include "tolvex/fileupload.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/format.h"

namespace tolvex {

namespace {

// The fields of a file upload as the object form carries them, without a
// decoding operation of its own.
struct file {
  std::string ID;
  int64_t Created = 0;
  int64_t Size = 0;
  FileUploadPurpose Purpose;
  std::string URL;
  std::string Mime;
  std::string filename;
};

enum class Field { kNone, kID, kCreated, kSize, kPurpose, kURL, kMime, kFilename };

struct FieldKey {
  std::string_view key;
  Field field;
};
constexpr FieldKey kFields[] = {
    {"id", Field::kID},
    {"created", Field::kCreated},
    {"size", Field::kSize},
    {"purpose", Field::kPurpose},
    {"url", Field::kURL},
    {"mimetype", Field::kMime},
    {"filename", Field::kFilename},
};

// `key` folded for a match without regard to letter case: ASCII letters in
// lower case, and the two characters outside ASCII whose case folds onto an
// ASCII letter (U+017F LONG S, U+212A KELVIN SIGN) as that letter.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

FieldKey Lookup(std::string_view key) {
  for (const FieldKey& f : kFields) {
    if (key == f.key) return f;
  }
  // Only a key with a capital letter or a byte outside ASCII can match once
  // folded.
  if (std::none_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
      })) {
    return {"", Field::kNone};
  }
  const std::string folded = FoldKey(key);
  for (const FieldKey& f : kFields) {
    if (folded == f.key) return f;
  }
  return {"", Field::kNone};
}

bool IsIntegerField(Field f) { return f == Field::kCreated || f == Field::kSize; }

// Decodes one JSON value, member by member and in document order, into a
// `file`: the object form, a bare identifier or null.
class Decoder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Form { kUnknown, kNull, kString, kObject };

  Form form = Form::kUnknown;
  file record;
  std::string id;  // the bare identifier
  std::string error;

  bool null() override {
    if (depth_ == 0) form = Form::kNull;
    return true;  // inside the object: leaves its field as it is
  }
  bool boolean(bool) override { return Scalar("bool", nullptr, nullptr); }
  bool number_integer(number_integer_t val) override {
    const int64_t v = val;
    return Scalar("number", &v, nullptr, std::to_string(val));
  }
  bool number_unsigned(number_unsigned_t val) override {
    if (val <= static_cast<number_unsigned_t>(INT64_MAX)) {
      const int64_t v = static_cast<int64_t>(val);
      return Scalar("number", &v, nullptr, std::to_string(val));
    }
    return Scalar("number", nullptr, nullptr, std::to_string(val));
  }
  bool number_float(number_float_t, const string_t& raw) override {
    return Scalar("number", nullptr, nullptr, raw);
  }
  bool string(string_t& val) override {
    if (depth_ == 0) {
      form = Form::kString;
      id = std::move(val);
      return true;
    }
    return Scalar("string", nullptr, &val);
  }
  bool binary(binary_t&) override { return Scalar("binary", nullptr, nullptr); }

  bool start_object(std::size_t) override { return Open("object"); }
  bool key(string_t& val) override {
    if (depth_ == 1) current_ = Lookup(val);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = std::string("json: ") + ex.what();
    return false;
  }

 private:
  // True when the value at hand lies inside a member that fills no field.
  // "filename" fills its field only from a string: any other value is
  // passed over as an unknown member would be, so that a record decoded
  // before the field was read still decodes.
  bool Skip(bool is_string) const {
    return depth_ > 1 || current_.field == Field::kNone ||
           (current_.field == Field::kFilename && !is_string);
  }

  bool Open(const char* what) {
    if (depth_ == 0) {
      if (std::string_view(what) != "object") return TopLevel(what);
      form = Form::kObject;
    } else if (!Skip(/*is_string=*/false)) {
      return Apply(what, nullptr, nullptr);
    }
    ++depth_;
    return true;
  }

  bool TopLevel(const char* what) {
    error = std::string("json: cannot unmarshal ") + what +
            " into a file upload (want an object, a string or null)";
    return false;
  }

  bool Scalar(const char* what, const int64_t* integer, string_t* text,
              const std::string& raw = "") {
    if (depth_ == 0) return TopLevel(what);
    if (Skip(/*is_string=*/text != nullptr)) return true;
    return Apply(what, integer, text, raw);
  }

  // Fills the current field from a value of kind `what`: `integer` when it
  // is a JSON integer within range, `text` when it is a string.
  bool Apply(const char* what, const int64_t* integer, string_t* text,
             const std::string& raw = "") {
    const std::string_view kind(what);
    if (IsIntegerField(current_.field)) {
      if (integer == nullptr) return TypeError(kind, raw, "int64");
      // A negative size counts no bytes: a download checked against it, or
      // a progress total made from it, would go wrong.
      if (current_.field == Field::kSize && *integer < 0) {
        error = "json: the file upload field \"size\" cannot be negative: " + raw;
        return false;
      }
      (current_.field == Field::kCreated ? record.Created : record.Size) = *integer;
      return true;
    }
    if (text == nullptr) return TypeError(kind, raw, "string");
    switch (current_.field) {
      case Field::kID:
        record.ID = std::move(*text);
        break;
      case Field::kPurpose:
        record.Purpose = std::move(*text);
        break;
      case Field::kURL:
        record.URL = std::move(*text);
        break;
      case Field::kMime:
        record.Mime = std::move(*text);
        break;
      case Field::kFilename:
        record.filename = std::move(*text);
        break;
      default:
        break;
    }
    return true;
  }

  // A value of kind `kind` (`raw` is a number's text) where the field wants `type`.
  bool TypeError(std::string_view kind, const std::string& raw, const char* type) {
    const std::string what = kind == "number" ? "number " + raw : std::string(kind);
    error = "json: cannot unmarshal " + what + " into the file upload field \"" +
            std::string(current_.key) + "\" of type " + type;
    return false;
  }

  int depth_ = 0;
  FieldKey current_{"", Field::kNone};
};

}  // namespace

Status FileUpload::UnmarshalJSON(std::string_view data) {
  if (std::optional<std::string> nul = internal::NulByteError(data)) {
    return Status::FromText("json: " + *nul);
  }
  Decoder decoder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(data, &decoder);
  } catch (const std::exception& e) {  // not expected: the decoder reports by returning false
    if (decoder.error.empty()) decoder.error = std::string("json: ") + e.what();
  }
  if (!ok || decoder.form == Decoder::Form::kUnknown) {
    return Status::FromText(decoder.error.empty() ? "json: no value" : decoder.error);
  }
  switch (decoder.form) {
    case Decoder::Form::kString:
      ID = std::move(decoder.id);
      break;
    case Decoder::Form::kNull:
    case Decoder::Form::kObject:
    case Decoder::Form::kUnknown:
      ID = std::move(decoder.record.ID);
      Created = decoder.record.Created;
      Size = decoder.record.Size;
      Purpose = std::move(decoder.record.Purpose);
      URL = std::move(decoder.record.URL);
      Mime = std::move(decoder.record.Mime);
      filename = std::move(decoder.record.filename);
      break;
  }
  return Status();
}

}  // namespace tolvex
