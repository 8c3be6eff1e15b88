#include "format.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <ctime>
#include <cwchar>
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
  // Every record line passes here, so runs of printable bytes, nearly always
  // the whole line, are copied at once rather than byte by byte.
  std::string out;
  out.reserve(text.size());
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) continue;
    // U+0080 to U+009F (C2 80 to C2 9F) are C1 controls, which some
    // terminals obey (U+009B starts an escape sequence as ESC [ does).
    const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (c > 0x7f && !c1) continue;
    out.append(text.substr(run, i - run)).push_back('?');
    if (c1) ++i;
    run = i + 1;
  }
  out.append(text.substr(run));
  return out;
}

namespace {

// Calls `f(offset, length, columns)` for each character of `text` in turn.
template <typename F>
void ForEachCharacter(std::string_view text, F f) {
  // The widths of the C library's UTF-8 locale, whatever the process's own
  // locale is; without it, every character takes one column.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  const locale_t before = utf8 != locale_t{} ? uselocale(utf8) : locale_t{};
  std::mbstate_t state{};
  for (size_t i = 0; i < text.size();) {
    wchar_t c = 0;
    size_t n = std::mbrtowc(&c, text.data() + i, text.size() - i, &state);
    int cols = 1;
    if (n == 0 || n > text.size() - i) {
      n = 1;  // a NUL, or a byte that starts no character: shown as one
      state = std::mbstate_t{};
    } else if (utf8 != locale_t{}) {
      cols = std::max(0, wcwidth(c));
    }
    f(i, n, static_cast<size_t>(cols));
    i += n;
  }
  if (utf8 != locale_t{}) uselocale(before);
}

}  // namespace

size_t Columns(std::string_view text) {
  size_t total = 0;
  ForEachCharacter(text, [&](size_t, size_t, size_t cols) { total += cols; });
  return total;
}

std::string Head(std::string_view text, size_t width) {
  size_t end = 0, total = 0;
  bool full = false;
  ForEachCharacter(text, [&](size_t at, size_t n, size_t cols) {
    if (full || (full = total + cols > width)) return;
    total += cols;
    end = at + n;
  });
  return std::string(text.substr(0, end));
}

std::string FitLabel(std::string_view text, size_t width) {
  const size_t cols = Columns(text);
  if (cols <= width) return std::string(text) + std::string(width - cols, ' ');
  if (width <= 3) return std::string(width, '.');
  // Whole characters off the start until the rest fits behind "...".
  size_t start = text.size(), kept = 0;
  std::vector<std::pair<size_t, size_t>> chars;  // offset, columns
  ForEachCharacter(text, [&](size_t at, size_t, size_t c) { chars.emplace_back(at, c); });
  for (auto it = chars.rbegin(); it != chars.rend() && kept + it->second <= width - 3; ++it) {
    kept += it->second;
    start = it->first;
  }
  return "..." + std::string(text.substr(start)) + std::string(width - 3 - kept, ' ');
}

std::string UtcTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", tm);
}

Json RecordJson(const FileUpload& f) {
  Json j{{"id", f.ID},           {"created", f.Created}, {"size", f.Size},
         {"purpose", f.Purpose}, {"url", f.URL},         {"mimetype", f.Mime}};
  if (!f.filename.empty()) j["filename"] = f.filename;
  return j;
}

std::string JsonLine(const Json& j) {
  std::string text = j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  // The dump escapes C0 controls but leaves DEL and the C1 controls as they
  // are, which `Printable` would then hide: escaped here, a script reads the
  // same string back and a terminal sees no control. Both occur only inside
  // strings, since everything else in JSON is printable ASCII.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0x7f) {
      text.replace(i, 1, "\\u007f");
      i += 5;
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      text.replace(i, 2, fmt::format("\\u{:04x}", next));
      i += 5;
    }
  }
  return text;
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

std::string UploadedJsonLine(std::string_view path, const FileUpload& f, std::string_view status) {
  // One line per uploaded file: written straight, without building the
  // object that `RecordJson` would build first.
  std::string out = "{\"path\":";
  AppendJsonString(&out, path);
  out.append(",\"status\":");
  AppendJsonString(&out, status);
  out.append(",\"id\":");
  AppendJsonString(&out, f.ID);
  fmt::format_to(std::back_inserter(out), ",\"created\":{},\"size\":{},\"purpose\":", f.Created,
                 f.Size);
  AppendJsonString(&out, f.Purpose);
  out.append(",\"url\":");
  AppendJsonString(&out, f.URL);
  out.append(",\"mimetype\":");
  AppendJsonString(&out, f.Mime);
  if (!f.filename.empty()) {
    out.append(",\"filename\":");
    AppendJsonString(&out, f.filename);
  }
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
