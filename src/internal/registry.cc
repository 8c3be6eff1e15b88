#include "internal/registry.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace tolvex::internal {

// OpenSSL frees its state at exit, after the objects whose destructors were
// registered later than its own cleanup: set up before the shared client and
// the backends, it outlasts their connections and a reading of trusted roots
// still in progress, which their destructors wait for.
const bool kOpenSslSetUp = OPENSSL_init_ssl(0, nullptr) == 1;

// Empty until `Init` fills it; `GetBackend` calls `Init` before it asks for a configuration, which
// takes the pointer as it is then.
std::shared_ptr<Transport> httpClient;
std::mutex backends_mutex;
std::unordered_map<std::string, std::shared_ptr<Backend>> backends;

namespace {

std::string BaseURL(std::string_view host) { return fmt::format("https://{}/v1", host); }

bool IsLoopbackHost(std::string_view host) {
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  if (host == "[::1]") return true;
  in_addr addr{};
  // `inet_pton` needs a terminated string, which a view does not promise.
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// Checks a base URL taken from the environment. Returns the URL without a
// trailing slash, or sets `reason`. The value itself is never repeated in
// the reason: it may carry credentials.
std::string CheckOverride(const char* value, std::string* reason) {
  CURLU* url = curl_url();
  std::string result;
  char* scheme = nullptr;
  char* host = nullptr;
  char* part = nullptr;
  // With flags 0 libcurl guesses no scheme, so "example.com/v1" is refused here. Later branches
  // rely on earlier ones: `scheme` and `host` are set by the time they are compared.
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
    result = value;
    while (!result.empty() && result.back() == '/') result.pop_back();
  }
  // The chain stops at the first part found, so `part` holds at most one string; `curl_free`
  // accepts the null of those never filled.
  curl_free(part);
  curl_free(host);
  curl_free(scheme);
  curl_url_cleanup(url);
  return result;
}

}  // namespace

std::shared_ptr<Backend> NewBackendFor(std::string_view url, std::shared_ptr<Transport> transport) {
  auto config = std::make_shared<BackendConfiguration>();
  config->Type = std::string(SupportedBackendUploads);
  config->HTTPClient = transport != nullptr ? std::move(transport) : httpClient;
  std::string reason;
  config->URL = CheckOverride(std::string(url).c_str(), &reason);
  if (!reason.empty()) {
    config->url_err =
        Status(StatusCode::kInvalidArgument, fmt::format("the base URL is refused: {}", reason));
  }
  return config;
}

std::shared_ptr<BackendConfiguration> MakeBackend(std::string_view kind) {
  auto config = std::make_shared<BackendConfiguration>();
  config->Type = std::string(kind);
  config->HTTPClient = httpClient;
  const char* variable = nullptr;
  if (kind == SupportedBackendAPI) {
    config->URL = BaseURL(kAPIHost);
    variable = "TOLVEX_API_URL";
  } else if (kind == SupportedBackendUploads) {
    config->URL = BaseURL(kUploadsHost);
    variable = "TOLVEX_UPLOADS_URL";
  }
  // An unknown kind has no variable and skips the override; a variable set to nothing counts as
  // unset.
  const char* value = variable == nullptr ? nullptr : std::getenv(variable);
  if (value != nullptr && *value != '\0') {
    std::string reason;
    std::string url = CheckOverride(value, &reason);
    if (reason.empty()) {
      config->URL = std::move(url);
    } else {
      // Never fall back to the real service: the override says the caller
      // meant another one.
      config->URL.clear();
      config->url_err =
          Status(StatusCode::kInvalidArgument, fmt::format("{} is refused: {}", variable, reason));
    }
  }
  return config;
}

}  // namespace tolvex::internal
