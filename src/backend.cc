#include "tolvex/backend.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/format.h"
#include "internal/log.h"

namespace tolvex {
namespace {

using internal::Logf;

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

std::string BasicAuth(std::string_view key) {
  std::string credentials(key);
  credentials.push_back(':');
  std::string out = "Basic ";
  const size_t prefix = out.size();
  out.resize(prefix + 4 * ((credentials.size() + 2) / 3));
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix),
                                reinterpret_cast<const unsigned char*>(credentials.data()),
                                static_cast<int>(credentials.size()));
  out.resize(prefix + static_cast<size_t>(n));
  OPENSSL_cleanse(credentials.data(), credentials.size());
  return out;
}

// The path of a URL as the log shows it: no scheme, host, query or fragment,
// and percent-escapes decoded.
std::string LoggedPath(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    const size_t path = internal::FindFirstOf(url, "/?#", scheme + 3);
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  url = url.substr(0, internal::FindFirstOf(url, "?#"));
  return internal::PercentDecode(url);
}

// An HTTP token (RFC 9110), the form a method must have.
bool IsToken(std::string_view s) {
  constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kTokenPunctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// NUL, CR, LF and the other ASCII control bytes would end or split a request
// line or a header line; a header value may hold a horizontal tab.
bool HasControlByte(std::string_view s, bool tab_allowed) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && !(tab_allowed && b == '\t')) || b == 0x7F) return true;
  }
  return false;
}

std::string_view TrimJSONSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// A JSON member read as text; anything else reads as empty.
std::string TextMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Status Refusal(long status, const std::string& body) {
  std::string scratch;
  const nlohmann::json map = nlohmann::json::parse(internal::ReplaceInvalidJSONText(body, &scratch),
                                                   nullptr, /*allow_exceptions=*/false);
  const auto error = map.is_object() ? map.find("error") : map.end();
  if (!map.is_object() || error == map.end() || !error->is_object()) {
    Status err = Status::FromText(body);
    Logf("Unparsable error returned from Tolvex: {}\n", body);
    return err;
  }
  Error refusal;
  refusal.Type = TextMember(*error, "type");
  refusal.Msg = TextMember(*error, "message");
  refusal.Code = TextMember(*error, "code");
  refusal.Param = TextMember(*error, "param");
  refusal.HTTPStatusCode = status;
  Logf("Error encountered from Tolvex: {}\n", refusal.Text());
  return refusal;
}

Status Decode(std::string_view body, JSONUnmarshaler* v) {
  std::string scratch;
  body = internal::ReplaceInvalidJSONText(body, &scratch);
  if (v->ValidatesInput()) return v->UnmarshalJSON(TrimJSONSpace(body));
  // The whole body must be one JSON value before the record sees any of it;
  // the parse below runs only to word the error.
  if (!nlohmann::json::accept(body)) {
    try {
      const nlohmann::json ignored = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
      return Status::FromText(e.what());
    }
    return Status::FromText("invalid JSON");
  }
  return v->UnmarshalJSON(TrimJSONSpace(body));
}

}  // namespace

Result<Request> BackendConfiguration::NewRequest(std::string_view method, std::string_view path,
                                                 std::string_view key, std::string_view contentType,
                                                 std::optional<std::string_view> body) const {
  if (!url_err.ok()) {
    Logf("Cannot create Tolvex request: {}\n", url_err.Text());
    return {std::nullopt, url_err};
  }
  auto refuse = [](std::string text) -> Result<Request> {
    Status err = Status::FromText(std::move(text));
    Logf("Cannot create Tolvex request: {}\n", err.Text());
    return {std::nullopt, std::move(err)};
  };
  // An empty method is a GET, as HTTP clients commonly take it.
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return refuse(fmt::format("invalid method {}", internal::Quote(method)));
  Request req;
  req.url.reserve(URL.size() + path.size() + 1);
  req.url = URL;
  if (path.empty() || path.front() != '/') req.url.push_back('/');
  req.url.append(path);
  if (HasControlByte(req.url, /*tab_allowed=*/false)) {
    return refuse(
        fmt::format("parse {}: invalid control character in URL", internal::Quote(req.url)));
  }
  std::string_view bad;
  if (!internal::ValidPercentEscapes(req.url, &bad)) {
    return refuse(fmt::format("parse {}: invalid URL escape {}", internal::Quote(req.url),
                              internal::Quote(bad)));
  }
  if (HasControlByte(contentType, /*tab_allowed=*/true)) {
    return refuse(fmt::format("invalid header field value {} for \"Content-Type\"",
                              internal::Quote(contentType)));
  }
  req.method = std::string(method);
  req.body = body;
  req.header.reserve(4);
  req.header.emplace_back("Authorization", BasicAuth(key));
  req.header.emplace_back("Tolvex-Version", std::string(kAPIVersion));
  req.header.emplace_back("User-Agent",
                          fmt::format("Tolvex/v1 {}/{}", kBindingsName, kClientVersion));
  req.header.emplace_back("Content-Type", std::string(contentType));
  return {std::move(req), Status()};
}

Status BackendConfiguration::Call(std::string_view method, std::string_view path,
                                  std::string_view key, const FormValues* form,
                                  JSONUnmarshaler* v) const {
  std::string data;
  std::string query_path;
  std::optional<std::string_view> body;
  if (form != nullptr && !form->empty()) {
    data = form->Encode();
    if (method.size() == 3 && strncasecmp(method.data(), "GET", 3) == 0) {
      query_path = fmt::format("{}?{}", path, data);
      path = query_path;
    } else {
      body = data;
    }
  }
  Result<Request> req = NewRequest(method, path, key, kFormContentType, body);
  if (!req.err.ok()) return req.err;
  return Do(*req.value, v);
}

Status BackendConfiguration::CallMultipart(std::string_view method, std::string_view path,
                                           std::string_view key, std::string_view boundary,
                                           std::string_view body, JSONUnmarshaler* v) const {
  Result<Request> req = NewRequest(method, path, key,
                                   fmt::format("multipart/form-data; boundary={}", boundary), body);
  if (!req.err.ok()) return req.err;
  return Do(*req.value, v);
}

Status BackendConfiguration::Do(const Request& req, JSONUnmarshaler* v) const {
  Logf("Requesting {} {}\n", req.method, internal::Quote(LoggedPath(req.url)));
  const auto start = std::chrono::steady_clock::now();
  Response resp;
  Status err = HTTPClient != nullptr ? HTTPClient->RoundTrip(req, &resp)
                                     : Status::FromText("no HTTP client configured");
  if (internal::debug) {
    Logf("Completed in {}\n", internal::FormatDuration(std::chrono::steady_clock::now() - start));
  }
  if (!err.ok()) {
    Logf("Request to Tolvex failed: {}\n", err.Text());
    return err;
  }
  if (!resp.body_err.ok()) {
    Logf("Cannot parse Tolvex response: {}\n", resp.body_err.Text());
    return resp.body_err;
  }
  if (resp.status_code >= 400) return Refusal(resp.status_code, resp.body);
  if (internal::debug) Logf("Tolvex Response: {}\n", internal::Quote(resp.body));
  if (v == nullptr) return Status();
  return Decode(resp.body, v);
}

}  // namespace tolvex
