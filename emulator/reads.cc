// The read routes: the list, one record, and its content (with byte ranges).
#include <fcntl.h>
#include <fmt/format.h>
#include <strings.h>

#include <cctype>
#include <charconv>
#include <map>

#include "emulator/server_impl.h"

namespace tolvex::emulator {
namespace {

constexpr int kDefaultListLimit = 10;
constexpr int kMaxListLimit = 100;
// Counts the non-empty specs of one header, including those that select nothing; one more than
// this and the whole request is answered as unsatisfiable.
constexpr size_t kMaxRanges = 16;

// A Host header that can stand in a URL: host name or address and an optional port.
bool UsableHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  // RecordJson splices the host into JSON text without escaping, so quotes, backslashes and
  // control characters must not pass here. Brackets and colons are let through for IPv6 literals
  // and ports.
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

// The ranges that a Range header asks of a body of `size` bytes.
struct Ranges {
  // With kParts there is at least one entry in `parts`; with the other two kinds the list is
  // empty.
  enum Kind { kWhole, kUnsatisfiable, kParts } kind = kWhole;
  std::vector<std::pair<uint64_t, uint64_t>> parts;  // first and last byte, inclusive
};

// Syntax errors and unsatisfiable ranges end differently: one malformed spec discards the whole
// header and gives kWhole, while a well-formed spec outside the body is only skipped, and
// kUnsatisfiable results when no spec is left. Parts keep the order of the header and are neither
// sorted nor merged.
Ranges ParseRanges(std::string_view header, uint64_t size) {
  Ranges whole;  // a header that is not understood is ignored
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  header = trim(header);
  // A string_view need not end in a NUL, so the length is checked before strncasecmp reads six
  // bytes.
  if (header.size() < 6 || strncasecmp(header.data(), "bytes=", 6) != 0) return whole;
  header.remove_prefix(6);
  // Digits only, to the end of the text: a sign, a trailing character or a value beyond 64 bits
  // makes it fail, and with it the header.
  auto number = [](std::string_view s, uint64_t* out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  Ranges r;
  r.kind = Ranges::kParts;
  size_t range_count = 0;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view range_spec = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (range_spec.empty()) continue;
    if (++range_count > kMaxRanges) return Ranges{Ranges::kUnsatisfiable, {}};
    size_t dash = range_spec.find('-');
    if (dash == std::string_view::npos) return whole;
    uint64_t first = 0, last = 0;
    if (dash == 0) {  // the last N bytes
      if (!number(range_spec.substr(1), &last)) return whole;
      // "-0", or any suffix of an empty body, selects nothing but has been counted, so alone it
      // leads to a 416 and not to the whole content. The check also keeps size - 1 from wrapping.
      if (last == 0 || size == 0) continue;
      // Of 1000 bytes, "-200" gives 800 to 999; "-5000" is cut to the size and gives 0 to 999.
      r.parts.emplace_back(size - std::min(last, size), size - 1);
      continue;
    }
    if (!number(range_spec.substr(0, dash), &first)) return whole;
    if (dash + 1 == range_spec.size()) {
      // An open end such as "500-"; the clamp to size - 1 below turns it into the last byte.
      last = UINT64_MAX;
    } else if (!number(range_spec.substr(dash + 1), &last) || last < first) {
      return whole;
    }
    // Also catches size 0, for which size - 1 in the next statement would wrap.
    if (first >= size) continue;
    r.parts.emplace_back(first, std::min(last, size - 1));
  }
  // Nothing but commas or blanks after "bytes=": treated as no range at all.
  if (range_count == 0) return whole;
  if (r.parts.empty()) r.kind = Ranges::kUnsatisfiable;
  return r;
}

// A query's parameters, decoded; of a name given more than once, the first value.
std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Decoded only after the split, so an escaped '&' or '=' stays part of its name or value.
    // Without '=', the whole pair is the name and the value is empty.
    std::string name = DecodeUrl(pair.substr(0, eq), true);
    if (name.empty()) continue;
    params.emplace(std::move(name), eq == std::string_view::npos
                                        ? std::string()
                                        : DecodeUrl(pair.substr(eq + 1), true));
  }
  return params;
}

}  // namespace

std::string Impl::UrlBase(const Request& req) const {
  // On every address without a public URL, the records point where the client reached us.
  if (!options.public_url.empty() || !WildcardHost(options.host)) return base_url;
  std::string host = req.Get("Host");
  if (!UsableHost(host)) return base_url;
  return fmt::format("{}://{}", tls ? "https" : "http", host);
}

// The stored JSON carries URLs under base_url. When this request needs another base, the prefix is
// replaced in a copy, since the stored file is shared and const.
std::string Impl::RecordJson(const Request& req, const StoredFile& file) const {
  const std::string base = UrlBase(req);
  if (base == base_url) return file.json;
  std::string own = fmt::format("\"url\":\"{}/", base_url);
  size_t at = file.json.find(own);
  if (at == std::string::npos) return file.json;
  std::string json = file.json;
  json.replace(at, own.size(), fmt::format("\"url\":\"{}/", base));
  return json;
}

void Impl::List(const Request& req, Answer& a) const {
  const std::map<std::string, std::string> params = ParseQuery(req.raw_query());
  auto param = [&](const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  int limit = kDefaultListLimit;
  // Presence is tested apart from the value: a missing limit means the default, while "limit=" is
  // refused.
  if (params.count("limit")) {
    std::string text = param("limit");
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || limit < 1 ||
        limit > kMaxListLimit) {
      return InvalidRequest(
          a, 400, fmt::format("Invalid limit: must be an integer from 1 to {}.", kMaxListLimit),
          "parameter_invalid_integer", "limit");
    }
  }
  FileStore::ListQuery query{static_cast<size_t>(limit), param("starting_after"),
                             param("ending_before"), param("purpose")};
  if (!query.starting_after.empty() && !query.ending_before.empty()) {
    return InvalidRequest(a, 400, "Give at most one of starting_after and ending_before.",
                          "parameter_invalid", "ending_before");
  }
  Result<FileStore::Page> page = store->List(query);
  if (!page.ok()) {
    // The store's error text serves as the name of the offending parameter, both in the message
    // and as the parameter field.
    return InvalidRequest(a, 400, fmt::format("No such file upload for {}.", page.error()),
                          "resource_missing", page.error());
  }
  std::string body = R"({"object":"list","data":[)";
  for (size_t i = 0; i < page.value().files.size(); ++i) {
    if (i > 0) body += ',';
    body += RecordJson(req, *page.value().files[i]);
  }
  body += R"(],"has_more":)";
  body += page.value().has_more ? "true" : "false";
  body += R"(,"url":"/v1/files"})";
  SetJson(a, 200, std::move(body));
}

void Impl::Retrieve(const Request& req, const std::string& id, Answer& a) const {
  std::shared_ptr<const StoredFile> file = store->Find(id);
  if (!file) {
    return InvalidRequest(a, 404, fmt::format("No such file upload: '{}'", SanitizeForLog(id)),
                          "resource_missing", "id");
  }
  SetJson(a, 200, RecordJson(req, *file));
}

void Impl::Contents(const Request& req, const std::string& id, Answer& a) const {
  std::shared_ptr<const StoredFile> file = store->Find(id);
  if (!file) {
    return InvalidRequest(a, 404, fmt::format("No such file upload: '{}'", SanitizeForLog(id)),
                          "resource_missing", "id");
  }
  const uint64_t size = file->record.size;
  Ranges ranges;
  // Without validators to compare, a conditional range request gets the whole content.
  if (const std::string* range = req.Find("Range"); range && !req.Find("If-Range")) {
    ranges = ParseRanges(*range, size);
  }
  a.Set("Accept-Ranges", "bytes");
  if (ranges.kind == Ranges::kUnsatisfiable) {
    a.Set("Content-Range", fmt::format("bytes */{}", size));
    return InvalidRequest(a, 416, "The requested range is not satisfiable.", "", "");
  }
  auto source = std::make_shared<Source>();
  if (file->bytes) {
    source->bytes = file->bytes;
  } else {
    // Opened now so that a reset deleting the file cannot fail a download that has begun.
    source->fd = ::open(file->blob.c_str(), O_RDONLY | O_CLOEXEC);
    if (source->fd < 0) return SetError(a, 500, "api_error", "The stored file cannot be read.");
  }
  a.status = 200;
  a.source = std::move(source);
  a.content_type = file->record.mimetype;
  if (ranges.kind == Ranges::kWhole) {
    // A segment is literal text, or an offset and a length in the source.
    a.segments.push_back({"", 0, size, false});
    return;
  }
  a.status = 206;
  if (ranges.parts.size() == 1) {
    auto [first, last] = ranges.parts[0];
    a.Set("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    // Both ends are inclusive, hence the + 1: bytes 0 to 99 make a length of 100.
    a.segments.push_back({"", first, last - first + 1, false});
    return;
  }
  const std::string boundary = RandomAlphanumeric(24);
  for (auto [first, last] : ranges.parts) {
    // The leading CRLF belongs to the delimiter and ends the content of the part before it.
    a.segments.push_back(
        {fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                     boundary, file->record.mimetype, first, last, size)});
    a.segments.push_back({"", first, last - first + 1, false});
  }
  a.segments.push_back({fmt::format("\r\n--{}--\r\n", boundary)});
  // Replaces the file's own type, which each part's header now carries.
  a.content_type = "multipart/byteranges; boundary=" + boundary;
}

}  // namespace tolvex::emulator
