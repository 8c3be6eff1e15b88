// The libcurl transport. Easy handles are pooled and reused: each keeps its
// connections, its DNS cache and its loaded CA store, so a warm call costs no
// handshake and no CA parsing. A call takes a handle from the pool for the
// length of one exchange, so any number of threads may call at once.

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/format.h"
#include "internal/redact.h"
#include "tolvex/tolvex.h"

namespace tolvex {
namespace {

// The first of two environment variables that is set and not empty. Read
// once, when the transport is made.
std::string FirstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return std::string();
}

// Where an answer's body goes while it is read.
struct BodyBuffer {
  std::string* body;
  int64_t limit;
  bool over = false;  // the answer went past `limit`, and reading stopped there
};

size_t AppendBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* buffer = static_cast<BodyBuffer*>(user);
  const size_t n = size * nmemb;
  if (static_cast<int64_t>(buffer->body->size() + n) > buffer->limit) {
    buffer->over = true;
    return CURL_WRITEFUNC_ERROR;
  }
  buffer->body->append(data, n);
  return n;
}

// The kind of failure behind each libcurl result, in one place.
StatusCode CodeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OK:
      return StatusCode::kOk;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return StatusCode::kInvalidArgument;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
      return StatusCode::kUnavailable;
    case CURLE_OPERATION_TIMEDOUT:
      return StatusCode::kDeadlineExceeded;
    case CURLE_ABORTED_BY_CALLBACK:
      return StatusCode::kCancelled;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
      return StatusCode::kFailedPrecondition;
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_OUT_OF_MEMORY:
      return StatusCode::kResourceExhausted;
    case CURLE_READ_ERROR:
      return StatusCode::kDataLoss;
    default:
      return StatusCode::kUnknown;
  }
}

// The password of a proxy URL, raw and as written in it; empty when none.
std::pair<std::string, std::string> ProxyPassword(const std::string& proxy) {
  std::pair<std::string, std::string> out;
  if (proxy.empty()) return out;
  CURLU* url = curl_url();
  char* part = nullptr;
  // Without a scheme libcurl takes the proxy as http, and so does this.
  if (curl_url_set(url, CURLUPART_URL, proxy.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK) {
    if (curl_url_get(url, CURLUPART_PASSWORD, &part, CURLU_URLDECODE) == CURLUE_OK) out.first = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(url, CURLUPART_PASSWORD, &part, 0) == CURLUE_OK) out.second = part;
    curl_free(part);
  }
  curl_url_cleanup(url);
  return out;
}

bool HasScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() + 3 &&
         strncasecmp(url.data(), scheme.data(), scheme.size()) == 0 &&
         url.substr(scheme.size(), 3) == "://";
}

// "POST" reads "Post" in error texts, as in `Post "https://...": ...`.
std::string MethodWord(std::string_view method) {
  std::string word(method.empty() ? "GET" : method);
  for (size_t i = 1; i < word.size(); ++i) word[i] = static_cast<char>(tolower(word[i]));
  return word;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    proxy_ = FirstEnv("HTTP_PROXY", "http_proxy");
    no_proxy_ = FirstEnv("NO_PROXY", "no_proxy");
    proxy_password_ = ProxyPassword(proxy_);
    if (options_.ca_bundle.empty())
      options_.ca_bundle = FirstEnv("TOLVEX_CA_BUNDLE", "TOLVEX_CA_BUNDLE");
  }

  ~CurlTransport() override {
    for (Handle* handle : idle_) {
      curl_easy_cleanup(handle->curl);
      delete handle;
    }
  }

  Status RoundTrip(const Request& req, Response* resp) override {
    const std::string_view method = req.method.empty() ? "GET" : std::string_view(req.method);
    auto fail = [&](StatusCode code, std::string_view reason) {
      return Status(code, internal::Redact(fmt::format("{} {}: {}", MethodWord(method),
                                                       internal::Quote(req.url), reason),
                                           {proxy_password_.first, proxy_password_.second}));
    };
    if (!HasScheme(req.url, "http") && !HasScheme(req.url, "https")) {
      const size_t colon = req.url.find("://");
      return fail(StatusCode::kInvalidArgument,
                  fmt::format("unsupported protocol scheme {}",
                              internal::Quote(colon == std::string::npos
                                                  ? std::string_view()
                                                  : std::string_view(req.url).substr(0, colon))));
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : req.header) {
      if (internal::FindFirstOf(value, "\r\n") != std::string::npos ||
          internal::FindFirstOf(name, "\r\n:") != std::string::npos) {
        curl_slist_free_all(headers);
        return fail(StatusCode::kInvalidArgument,
                    fmt::format("invalid header field for {}", internal::Quote(name)));
      }
      // "Name;" is libcurl's way to send a header with an empty value.
      headers =
          curl_slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
    }
    // No Expect: 100-continue wait on large bodies, and no Accept of our own.
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Accept:");

    Handle* handle = Acquire();
    CURL* curl = handle->curl;
    handle->error[0] = '\0';
    BodyBuffer buffer{&resp->body, options_.max_response_bytes};
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::min(req.timeout.value_or(options_.timeout),
                                                options_.timeout)
                                           .count()));
    // As other HTTP clients do, a POST, PUT or PATCH without a body still
    // declares "Content-Length: 0", so the server does not wait for one.
    std::optional<std::string_view> body = req.body;
    if (!body && (method == "POST" || method == "PUT" || method == "PATCH"))
      body = std::string_view("");
    if (body.has_value()) {
      // Sent straight from the caller's memory: POSTFIELDS does not copy.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                       method == "POST" ? nullptr : req.method.c_str());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : req.method.c_str());
      if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    Status err;
    if (buffer.over || rc == CURLE_FILESIZE_EXCEEDED) {
      err = fail(StatusCode::kResourceExhausted,
                 fmt::format("answer larger than {} bytes, not read further",
                             options_.max_response_bytes));
    } else if (rc != CURLE_OK) {
      err = fail(CodeOf(rc), handle->error[0] != '\0' ? handle->error : curl_easy_strerror(rc));
    }
    if (status > 0) {
      // The header fields of the last answer: not those of a proxy's CONNECT
      // or of an interim 1xx answer.
      for (curl_header* h = nullptr; (h = curl_easy_nextheader(curl, CURLH_HEADER, -1, h));) {
        resp->header.emplace_back(h->name, h->value);
      }
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    Release(handle);
    curl_slist_free_all(headers);

    resp->status_code = status;
    if (!err.ok() && status > 0) {
      // The status line arrived; what failed was the body.
      resp->body_err = std::move(err);
      return Status();
    }
    return err;
  }

 private:
  struct Handle {
    CURL* curl = nullptr;
    char error[CURL_ERROR_SIZE];
  };

  Handle* Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        Handle* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    auto* handle = new Handle;
    CURL* curl = handle->curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error);
    // No signals: SIGALRM-based timeouts and SIGPIPE juggling cost about
    // ten system calls per request. libcurl sends with MSG_NOSIGNAL, so a
    // peer that hangs up cannot raise SIGPIPE.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An announced length past the limit fails before the body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(options_.max_response_bytes));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // The path goes out as built: no dot-segment folding.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // An explicit (possibly empty) proxy keeps libcurl from consulting
    // variables of its own choosing, such as HTTPS_PROXY or ALL_PROXY.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy_.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_bundle.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_bundle.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 86400L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    return handle;
  }

  void Release(Handle* handle) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(handle);
  }

  TransportOptions options_;
  std::string proxy_;
  std::string no_proxy_;
  std::pair<std::string, std::string> proxy_password_;
  std::mutex mu_;
  std::vector<Handle*> idle_;  // most recently used last, so warm connections go first
};

}  // namespace

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (auto it = header.rbegin(); it != header.rend(); ++it) {
    if (it->first.size() == name.size() &&
        strncasecmp(it->first.data(), name.data(), name.size()) == 0) {
      return std::string_view(it->second);
    }
  }
  return std::nullopt;
}

std::shared_ptr<Transport> NewCurlTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> shared = NewCurlTransport();
  return shared;
}

}  // namespace tolvex
