#include "format.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tolvex::cli {

std::string HumanBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{:.0f} B", bytes);
  return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

std::string HumanDuration(std::chrono::seconds s) {
  const int64_t t = s.count() < 0 ? 0 : s.count();
  if (t >= 3600) return fmt::format("{}:{:02}:{:02}", t / 3600, t / 60 % 60, t % 60);
  return fmt::format("{}:{:02}", t / 60, t % 60);
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out.push_back('?');
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // U+0080 to U+009F: C1 controls, which some terminals obey (U+009B
      // starts an escape sequence as ESC [ does).
      out.push_back('?');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string UtcTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", tm);
}

Json RecordJson(const FileUpload& f) {
  return Json{{"id", f.ID},           {"created", f.Created}, {"size", f.Size},
              {"purpose", f.Purpose}, {"url", f.URL},         {"mimetype", f.Mime}};
}

std::string JsonLine(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace {

// Appends `s` as a JSON string, as `JsonLine` writes it.
void AppendJsonString(std::string* out, std::string_view s) {
  // Paths, identifiers and URLs are almost always printable ASCII without a
  // quote or a backslash: those go between quotes as they are.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
    out->append("\"").append(s).append("\"");
  } else {
    out->append(JsonLine(Json(std::string(s))));
  }
}

}  // namespace

std::string UploadedJsonLine(std::string_view path, const FileUpload& f) {
  // One line per uploaded file: written straight, without building the
  // object that `RecordJson` would build first.
  std::string out = "{\"path\":";
  AppendJsonString(&out, path);
  out.append(",\"status\":\"uploaded\",\"id\":");
  AppendJsonString(&out, f.ID);
  fmt::format_to(std::back_inserter(out), ",\"created\":{},\"size\":{},\"purpose\":", f.Created,
                 f.Size);
  AppendJsonString(&out, f.Purpose);
  out.append(",\"url\":");
  AppendJsonString(&out, f.URL);
  out.append(",\"mimetype\":");
  AppendJsonString(&out, f.Mime);
  out.push_back('}');
  return out;
}

std::string DescribeError(const Status& err) {
  std::vector<std::string> about;
  if (err.http_status() != 0) about.push_back(fmt::format("HTTP {}", err.http_status()));
  if (!err.request_id().empty()) about.push_back("request " + err.request_id());
  std::string out(StatusCodeToString(err.code()));
  if (!about.empty()) out += fmt::format(" ({})", fmt::join(about, ", "));
  out += ": ";
  if (const Error* api = err.api_error()) {
    out += api->Msg.empty() ? "(no message)" : api->Msg;
    std::vector<std::string> what;
    if (!api->Type.empty()) what.push_back(api->Type);
    if (!api->Code.empty()) what.push_back(api->Code);
    if (!api->Param.empty()) what.push_back("param " + api->Param);
    if (!what.empty()) out += fmt::format(" [{}]", fmt::join(what, ", "));
  } else {
    out += err.Text();
  }
  return out;
}

Json ErrorJson(const Status& err) {
  Json j{{"kind", StatusCodeToString(err.code())}};
  if (const Error* api = err.api_error()) {
    j["message"] = api->Msg;
    if (!api->Type.empty()) j["type"] = api->Type;
    if (!api->Code.empty()) j["code"] = api->Code;
    if (!api->Param.empty()) j["param"] = api->Param;
  } else {
    j["message"] = err.Text();
  }
  if (err.http_status() != 0) j["http_status"] = err.http_status();
  if (!err.request_id().empty()) j["request_id"] = err.request_id();
  return j;
}

}  // namespace tolvex::cli
