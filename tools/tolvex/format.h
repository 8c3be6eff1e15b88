// How the tool shows records, sizes, times and errors: text for people,
// one JSON object per line for scripts.

#ifndef TOLVEX_TOOLS_TOLVEX_FORMAT_H_
#define TOLVEX_TOOLS_TOLVEX_FORMAT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolvex/error.h"
#include "tolvex/fileupload.h"

namespace tolvex::cli {

// Members in the order they are added.
using Json = nlohmann::ordered_json;

// "734 B", "1.2 KiB", "3.4 MiB", "1.1 GiB".
std::string HumanBytes(double bytes);
// "0:07", "12:30", "1:02:03".
std::string HumanDuration(std::chrono::seconds s);
// `text` with every control character (C0, DEL, and C1 in UTF-8) shown as
// '?': a file name or a server's message cannot move the cursor or split a
// line. Other bytes, valid UTF-8 or not, are left as they are.
std::string Printable(std::string_view text);

// The columns that a terminal gives UTF-8 text: two for a wide character
// (CJK), none for a combining one, one for a byte that is not UTF-8.
size_t Columns(std::string_view text);
// The start of `text` that fits in `width` columns.
std::string Head(std::string_view text, size_t width);
// `text` in exactly `width` columns: padded, or its end kept behind "...",
// since the end of a path names the file.
std::string FitLabel(std::string_view text, size_t width);

// "2026-12-15 12:00:00 UTC".
std::string UtcTime(int64_t unix_seconds);

// The record's fields as the service names them ("filename" only when the
// record has one).
Json RecordJson(const FileUpload& f);

// One line (no line feed) of JSON; text that is not UTF-8 shows U+FFFD.
std::string JsonLine(const Json& j);

// The JSON line of an uploaded file: the same as `JsonLine` of
// {"path": path, "status": status} followed by `RecordJson(f)`'s members.
std::string UploadedJsonLine(std::string_view path, const FileUpload& f,
                             std::string_view status = "uploaded");

// An error's kind, HTTP status and request id when it has them, and its
// text; for a refusal by the service, its message with its type, code and
// parameter. Never holds the secret key (the library's texts never do).
// "API_ERROR (HTTP 401, request req_123): Invalid API Key provided [invalid_request_error]"
std::string DescribeError(const Status& err);

// The same as JSON members: kind, message, http_status, request_id, and
// type, code, param for a refusal; only those that are set.
Json ErrorJson(const Status& err);

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_FORMAT_H_
