/*
 * Turns a method, a path and optional form values into an authenticated HTTP request, sends it and
 * turns the answer into a decoded record or an error. `GetBackend` builds one configuration per
 * backend kind on first use and keeps it in a map, its address taken from a fixed host or from an
 * environment variable that passes `CheckOverride`. `Call` and `CallMultipart` both go through
 * `NewRequest`, which refuses a bad address or escape before anything is sent, and then `Do`,
 * which sends failures to `Refusal` and other bodies to `Decode`.
 */
#include "tolvex/tolvex.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/format.h"
#include "internal/log.h"
#include "internal/registry.h"

namespace tolvex {

std::string Key;

namespace internal {

// Null until `Init` runs. `MakeBackend` copies this pointer into each configuration, so replacing
// it later leaves the backends already in the map on the earlier transport.
std::shared_ptr<Transport> httpClient;
// Read and written without a lock: `GetBackend` runs on one thread at a time.
std::unordered_map<std::string, std::shared_ptr<Backend>> backends;

}  // namespace internal

namespace {

using internal::Logf;

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

std::string BaseURL(std::string_view host) { return fmt::format("https://{}/v1", host); }

bool IsLoopbackHost(std::string_view host) {
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  if (host == "[::1]") return true;
  in_addr addr{};
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &addr) == 1 &&
         (ntohl(addr.s_addr) >> 24) == 127;
}

// Checks a base URL taken from the environment. Returns the URL without a
// trailing slash, or sets `reason`. The value itself is never repeated in
// the reason: it may carry credentials.
std::string CheckOverride(const char* value, std::string* reason) {
  // The strings start as null, and `part` is filled at most once because a successful read of the
  // user, query or fragment ends the chain. One cleanup at the end therefore serves every branch.
  CURLU* url = curl_url();
  std::string result;
  char* scheme = nullptr;
  char* host = nullptr;
  char* part = nullptr;
  if (curl_url_set(url, CURLUPART_URL, value, 0) != CURLUE_OK) {
    *reason = "not a valid absolute URL";
  } else if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             (strcmp(scheme, "https") != 0 && strcmp(scheme, "http") != 0)) {
    *reason = "the scheme must be https (or http for a loopback host)";
  } else if (curl_url_get(url, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    *reason = "the URL has no host";
  } else if (strcmp(scheme, "http") == 0 && !IsLoopbackHost(host)) {
    *reason = "plain http is allowed only for loopback hosts (localhost, 127.0.0.0/8, [::1])";
  } else if (curl_url_get(url, CURLUPART_USER, &part, 0) == CURLUE_OK) {
    *reason = "the URL must not carry credentials";
  } else if (curl_url_get(url, CURLUPART_QUERY, &part, 0) == CURLUE_OK ||
             curl_url_get(url, CURLUPART_FRAGMENT, &part, 0) == CURLUE_OK) {
    *reason = "the URL must not carry a query or a fragment";
  } else {
    // The caller's own text is kept rather than a form rebuilt by libcurl. `NewRequest` makes sure
    // of a slash before the path, so one left here would give "v1//files".
    result = value;
    while (!result.empty() && result.back() == '/') result.pop_back();
  }
  curl_free(part);
  curl_free(host);
  curl_free(scheme);
  curl_url_cleanup(url);
  return result;
}

std::string BasicAuth(std::string_view key) {
  std::string credentials(key);
  credentials.push_back(':');
  std::string out = "Basic ";
  const size_t prefix = out.size();
  // Base64 gives four characters for each group of three bytes begun: 4 bytes need 4 * ((4 + 2) /
  // 3) = 8. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own
  // terminator.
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
  // Cutting comes before decoding, so an escaped %3F inside the path stays part of it instead of
  // ending it.
  url = url.substr(0, internal::FindFirstOf(url, "?#"));
  return internal::PercentDecode(url);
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

// Only a body shaped like {"error": {...}} gives a structured error. With exceptions off,
// malformed JSON parses to a discarded value that is not an object, so it takes the same way out
// as {"error": "text"}: the whole body becomes the error text.
Status Refusal(long status, const std::string& body) {
  const nlohmann::json map = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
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

// A record that validates its own input is spared the extra pass and must itself reject trailing
// data. Both ways hand over the value without surrounding white space.
Status Decode(std::string_view body, JSONUnmarshaler* v) {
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

void FormValues::Add(std::string_view key, std::string_view value) {
  (*this)[key].emplace_back(value);
}

std::vector<std::string>& FormValues::operator[](std::string_view key) {
  auto it = values_.find(key);
  if (it == values_.end()) it = values_.emplace(std::string(key), std::vector<std::string>()).first;
  return it->second;
}

// A key with several values is repeated: 1 and 2 under `a` give a=1&a=2. Every pair leaves at
// least its equals sign behind, so a non-empty `out` means that a separator is due.
std::string FormValues::Encode() const {
  std::string out;
  for (const auto& [key, list] : values_) {
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      internal::AppendQueryEscaped(&out, key);
      out.push_back('=');
      internal::AppendQueryEscaped(&out, value);
    }
  }
  return out;
}

// A kind other than the two known ones gets an empty URL and looks at no variable. A refused
// override is not reported here but stored in `URLErr`, which makes each later `NewRequest` fail.
std::shared_ptr<BackendConfiguration> internal::MakeBackend(std::string_view kind) {
  auto config = std::make_shared<BackendConfiguration>();
  config->Type = std::string(kind);
  config->HTTPClient = internal::httpClient;
  const char* variable = nullptr;
  if (kind == SupportedBackendAPI) {
    config->URL = BaseURL(APIHost);
    variable = "TOLVEX_API_URL";
  } else if (kind == SupportedBackendUploads) {
    config->URL = BaseURL(UploadsHost);
    variable = "TOLVEX_UPLOADS_URL";
  }
  const char* value = variable == nullptr ? nullptr : std::getenv(variable);
  if (value != nullptr && *value != '\0') {
    std::string reason;
    std::string url = CheckOverride(value, &reason);
    if (reason.empty()) {
      // The override replaces the whole base, so it has to bring any version prefix such as /v1
      // itself.
      config->URL = std::move(url);
    } else {
      // Never fall back to the real service: the override says the caller
      // meant another one.
      config->URL.clear();
      config->URLErr = Status::FromText(fmt::format("{} is refused: {}", variable, reason));
    }
  }
  return config;
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Making the shared client starts libcurl too.
    internal::httpClient = DefaultTransport();
    internal::backends.reserve(2);
  });
}

// The environment is read when a kind is first asked for; a variable changed later does not affect
// the configuration already in the map.
std::shared_ptr<Backend> GetBackend(std::string_view backend) {
  Init();
  const std::string kind(backend);
  auto it = internal::backends.find(kind);
  if (it == internal::backends.end()) it = internal::backends.emplace(kind, internal::MakeBackend(kind)).first;
  return it->second;
}

Result<Request> BackendConfiguration::NewRequest(std::string_view method, std::string_view path,
                                                 std::string_view key,
                                                 std::string_view contentType,
                                                 std::optional<std::string_view> body) const {
  if (!URLErr.ok()) {
    Logf("Cannot create Tolvex request: {}\n", URLErr.Text());
    return {std::nullopt, URLErr};
  }
  Request req;
  req.URL.reserve(URL.size() + path.size() + 1);
  req.URL = URL;
  // Base and path meet with a slash whether or not the path brings one: "files" and "/files" both
  // end up as "/v1/files" on a default base.
  if (path.empty() || path.front() != '/') req.URL.push_back('/');
  req.URL.append(path);
  std::string_view bad;
  if (!internal::ValidPercentEscapes(req.URL, &bad)) {
    Status err = Status::FromText(
        fmt::format("parse {}: invalid URL escape {}", internal::Quote(req.URL), internal::Quote(bad)));
    Logf("Cannot create Tolvex request: {}\n", err.Text());
    return {std::nullopt, std::move(err)};
  }
  req.Method = std::string(method);
  req.Body = body;
  req.Header.reserve(4);
  req.Header.emplace_back("Authorization", BasicAuth(key));
  req.Header.emplace_back("Tolvex-Version", std::string(APIVersion));
  req.Header.emplace_back("User-Agent", fmt::format("Tolvex/v1 {}/{}", BindingsName, ClientVersion));
  req.Header.emplace_back("Content-Type", std::string(contentType));
  return {std::move(req), Status()};
}

Status BackendConfiguration::Call(std::string_view method, std::string_view path,
                                  std::string_view key, const FormValues* form,
                                  JSONUnmarshaler* v) const {
  // `body` and the new `path` are only views into these two strings, so both are declared out here
  // to live until `Do` returns.
  std::string data;
  std::string query_path;
  std::optional<std::string_view> body;
  if (form != nullptr && !form->empty()) {
    data = form->Encode();
    // The length test is needed because strncasecmp stops after three characters and would also
    // match a longer method starting with GET. For GET the form becomes the query, so `path` must
    // not bring one of its own.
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
  Logf("Requesting {} {}\n", req.Method, internal::Quote(LoggedPath(req.URL)));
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
  // This comes before the status test, so a 500 that arrives with a body error returns that error
  // and not a refusal.
  if (!resp.BodyErr.ok()) {
    Logf("Cannot parse Tolvex response: {}\n", resp.BodyErr.Text());
    return resp.BodyErr;
  }
  if (resp.StatusCode >= 400) return Refusal(resp.StatusCode, resp.Body);
  if (internal::debug) Logf("Tolvex Response: {}\n", internal::Quote(resp.Body));
  if (v == nullptr) return Status();
  return Decode(resp.Body, v);
}

}  // namespace tolvex
