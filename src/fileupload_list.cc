/*
 * Builds the query for a page of file uploads and decodes the page that comes back. Decoding
 * refuses NUL bytes first, then parses the text with a depth limit, checks the outer fields, and
 * hands each record as text to the record type's own decoder. Failures come back as a Status,
 * parser exceptions included, and the target changes only after the whole page has decoded.
 */
#include "tolvex/fileupload_list.h"

#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/format.h"

namespace tolvex {
namespace {

using nlohmann::json;

// The JSON kind of `v` as an error text names it.
const char* KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    // nlohmann keeps signed, unsigned and floating numbers as separate kinds; all three end up
    // here.
    default:
      return "number";
  }
}

Status TypeError(const json& v, std::string_view where, std::string_view type) {
  return Status::FromText(
      fmt::format("json: cannot unmarshal {} into {} of type {}", KindOf(v), where, type));
}

}  // namespace

void FileUploadListParams::AppendTo(FormValues* body) const {
  // A limit of 0 that was set is still sent, while an empty string below counts as not set and is
  // left out.
  if (limit) body->Add("limit", std::to_string(*limit));
  if (!starting_after.empty()) body->Add("starting_after", starting_after);
  if (!ending_before.empty()) body->Add("ending_before", ending_before);
  if (!purpose.empty()) body->Add("purpose", purpose);
  Params::AppendTo(body);
}

Status FileUploadList::UnmarshalJSON(std::string_view text) {
  // This has to come before the parse: nlohmann's lexer takes a NUL byte between tokens as the end
  // of the input, so whatever followed it would be ignored.
  if (std::optional<std::string> nul = internal::NulByteError(text)) {
    return Status::FromText("json: " + *nul);
  }
  // Each record is written back to text for its own decoding, and writing
  // recurses once per level: an answer nested deeper than any record could be
  // is refused while it is parsed, before it can exhaust the stack.
  constexpr int kMostDepth = 512;
  struct TooDeep {};
  json doc;
  try {
    doc = json::parse(text, [](int depth, json::parse_event_t, json&) {
      // Returning false would only discard the value and parse on; the throw is what ends the
      // parse.
      if (depth > kMostDepth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    return Status::FromText(
        fmt::format("json: the list is nested more than {} levels deep", kMostDepth));
  } catch (const std::exception& e) {
    return Status::FromText(std::string("json: ") + e.what());
  }
  if (!doc.is_object()) {
    return Status::FromText(fmt::format(
        "json: cannot unmarshal {} into a list of file uploads (want an object)", KindOf(doc)));
  }
  // A missing or null "object" passes. Anything else must equal the string "list", so the number 5
  // is refused too.
  if (const auto object = doc.find("object");
      object != doc.end() && !object->is_null() && *object != "list") {
    return Status::FromText(fmt::format("json: the object {} is not a list", object->dump()));
  }
  // Fields are gathered here so that an early return leaves *this untouched. A field that is
  // missing or null keeps its default in `out`, which then replaces any older value.
  FileUploadList out;
  if (const auto has_more = doc.find("has_more"); has_more != doc.end() && !has_more->is_null()) {
    if (!has_more->is_boolean()) return TypeError(*has_more, "the list field \"has_more\"", "bool");
    out.has_more = has_more->get<bool>();
  }
  if (const auto url = doc.find("url"); url != doc.end() && !url->is_null()) {
    if (!url->is_string()) return TypeError(*url, "the list field \"url\"", "string");
    out.url = url->get<std::string>();
  }
  if (const auto records = doc.find("data"); records != doc.end() && !records->is_null()) {
    if (!records->is_array()) return TypeError(*records, "the list field \"data\"", "array");
    out.data.reserve(records->size());
    for (const json& record : *records) {
      // Each record decodes as a file upload object would on its own.
      if (!record.is_object()) {
        // A null record is refused here as well, unlike a null "data" field, which leaves the list
        // empty.
        return TypeError(record, "a file upload in the list", "object");
      }
      FileUpload upload;
      Status err =
          upload.UnmarshalJSON(record.dump(-1, ' ', false, json::error_handler_t::replace));
      if (!err.ok()) return err;
      out.data.push_back(std::move(upload));
    }
  }
  // Nothing below can return an error, so the three fields change together.
  data = std::move(out.data);
  has_more = out.has_more;
  url = std::move(out.url);
  return Status();
}

// typeid compares exact types, so a class derived from either of these gives false.
bool internal::ValidatesInput(const JSONUnmarshaler& v) {
  return typeid(v) == typeid(FileUpload) || typeid(v) == typeid(FileUploadList);
}

}  // namespace tolvex
