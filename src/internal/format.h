// Text formatting and look-ups shared by the transport core and the parameters.

#ifndef TOLVEX_INTERNAL_FORMAT_H_
#define TOLVEX_INTERNAL_FORMAT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvex/backend.h"

namespace tolvex::internal {

// `s` between double quotes with backslash escapes: \" and \\, \a \b \f \n
// \r \t \v, other control bytes and bytes that are not valid UTF-8 as \xhh,
// characters that do not print as \uhhhh (\Uhhhhhhhh beyond U+FFFF).
// Printable characters, those beyond ASCII included, stay as they are.
std::string Quote(std::string_view s);

// Appends `s` as a JSON string, escaped so that it is safe to embed in HTML:
// \" \\ \n \r; <, >, & and other bytes below 0x20 as \u00hh; U+2028 and
// U+2029 as \u2028 and \u2029; bytes that are not valid UTF-8 as \ufffd.
void AppendJSONString(std::string* out, std::string_view s);

// `text` (a JSON document) with each byte that is not valid UTF-8 replaced
// by U+FFFD, and each \u escape of a lone surrogate inside a string replaced
// by \ufffd, so that a JSON reader that insists on well-formed Unicode reads
// the rest normally. Returns `text` itself when nothing needs replacing, else
// a view of `*scratch`.
std::string_view ReplaceInvalidJSONText(std::string_view text, std::string* scratch);

// "parse error at byte N: a NUL byte is not JSON text" when `text` holds a
// NUL byte, else nothing. The JSON reader takes one for the end of the text,
// and would accept a value followed by it and anything at all, so every
// decoder asks this first.
std::optional<std::string> NulByteError(std::string_view text);

// True when `v` is exactly one of the library's records (not a type derived
// from one), whose `UnmarshalJSON` refuses, leaving the record unchanged, any
// text that is not one well-formed JSON value: the backend then spares the
// body its own validating pass. Defined in fileupload_list.cc.
bool ValidatesInput(const JSONUnmarshaler& v);

// A duration as "1.52s", "2m3.5s", "812.3ms", "1h0m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// application/x-www-form-urlencoded escaping of one key or value.
void AppendQueryEscaped(std::string* out, std::string_view s);

// Percent-encodes `s` as one URL path segment: only unreserved characters
// (letters, digits, "-._~") stay.
std::string PathSegmentEscape(std::string_view s);

// True when every "%" in `s` starts a two-hex-digit escape; otherwise sets
// `bad` to the first malformed escape (at most three bytes).
bool ValidPercentEscapes(std::string_view s, std::string_view* bad);

// Decodes %hh escapes; `s` must have valid escapes.
std::string PercentDecode(std::string_view s);

// The value of the last field named `name` among `fields`, the name compared
// without regard to case as HTTP compares field names, or no value.
std::optional<std::string_view> FindHeader(
    const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name);

// The position of the first byte of `s` at or after `pos` that is one of
// `set`, or npos: std::string_view::find_first_of, which looks `set` up once
// per byte of `s`, done as one search of `s` per byte of `set` instead. For
// the few-byte sets that headers and URLs are checked against.
size_t FindFirstOf(std::string_view s, std::string_view set, size_t pos = 0);

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_FORMAT_H_
