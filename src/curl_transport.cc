// The libcurl transport. Easy handles are pooled and reused: each keeps its
// connections and its DNS cache, so a warm call costs no handshake. The
// trusted roots are read once for the transport, not once for each handle's
// first connection. A call takes a handle from the pool for the length of
// one exchange, so any number of threads may call at once.

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/format.h"
#include "internal/redact.h"
#include "internal/trusted_roots.h"
#include "tolvex/transport.h"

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

// The state of one exchange that libcurl's callbacks see.
struct Exchange {
  CURL* curl = nullptr;
  // The answer's body: to `sink` when one is given and the status is below
  // 300, else to `body`, up to `limit` bytes.
  std::string* body = nullptr;
  int64_t limit = 0;
  bool over = false;  // the answer went past `limit`, and reading stopped there
  BodySink* sink = nullptr;
  int64_t sink_offset = 0;
  Status sink_err;
  // The request's body when it is read while sent.
  const BodySource* source = nullptr;
  int64_t source_offset = 0;
  Status source_err;
  // libcurl's text of the exchange's first error.
  char* error = nullptr;
  // The limit on the whole exchange in milliseconds (0: none), and when the
  // exchange began: a second send must fit in what is left of it.
  long timeout_ms = 0;
  std::chrono::steady_clock::time_point started;
  // Whether libcurl may send the request again on its own, as it does when a
  // reused connection dies after the request went out; `sends` counts the
  // times it set out to, and `resend_refused` tells that a second was refused.
  bool replayable = true;
  int sends = 0;
  bool resend_refused = false;
  const TransferWatch* watch = nullptr;
  bool cancelled = false;  // the watch asked to stop
  // The header fields of the answer, as they arrive; `in_head` tells that
  // the lines now arriving belong to an answer's head.
  std::vector<std::pair<std::string, std::string>>* header = nullptr;
  bool in_head = false;
  bool sink_checked = false;  // the answer's head was found fit for `sink`
};

// Why an answer with `status` and the fields `header` cannot go to a body
// sink, or OK. A sink takes the stored bytes themselves, as a 200 answer
// without a content coding carries them: a 206 holds only part of them, and
// a coded body (gzip...) is not decoded here, so either would be taken for
// the whole. Every Content-Encoding field counts, not only the last.
Status UnfitForSink(long status, const std::vector<std::pair<std::string, std::string>>& header) {
  if (status != 200) {
    return Status(
        StatusCode::kDataLoss,
        fmt::format("the answer's status is {}, where a download takes only 200", status));
  }
  for (const auto& [name, value] : header) {
    if (strcasecmp(name.c_str(), "Content-Encoding") == 0 && !value.empty() &&
        strcasecmp(value.c_str(), "identity") != 0) {
      return Status(StatusCode::kDataLoss,
                    fmt::format("the answer's body is coded {}, where a download takes it only "
                                "as stored (identity)",
                                internal::Quote(value)));
    }
  }
  return Status();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Keeps the header fields of the last answer: a status line starts an answer
// afresh (after an interim 1xx answer, or a proxy's answer to CONNECT), and
// the lines after its head's blank line are trailers, which are left out.
size_t HeaderLine(char* data, size_t size, size_t nitems, void* user) {
  const size_t n = size * nitems;
  auto* x = static_cast<Exchange*>(user);
  if (x == nullptr) return n;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    x->header->clear();
    x->in_head = true;
    return n;
  }
  if (!x->in_head) return n;
  if (line == "\r\n" || line == "\n") {
    x->in_head = false;
  } else if ((line.front() == ' ' || line.front() == '\t') && !x->header->empty()) {
    // An obsolete folded line goes on the field before it.
    x->header->back().second.append(" ").append(TrimSpace(line));
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    x->header->emplace_back(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

size_t WriteBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  if (x->sink != nullptr) {
    long status = 0;
    curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300) {
      if (!x->sink_checked) {
        // Refused before a byte reaches the sink; as with the sink's own
        // errors, sending the request again would not mend it.
        x->sink_checked = true;
        x->sink_err = UnfitForSink(status, *x->header);
        if (!x->sink_err.ok()) return CURL_WRITEFUNC_ERROR;
      }
      x->sink_err = x->sink->WriteAt(x->sink_offset, std::string_view(data, n));
      if (!x->sink_err.ok()) return CURL_WRITEFUNC_ERROR;
      x->sink_offset += static_cast<int64_t>(n);
      return n;
    }
  }
  if (static_cast<int64_t>(x->body->size() + n) > x->limit) {
    x->over = true;
    return CURL_WRITEFUNC_ERROR;
  }
  x->body->append(data, n);
  return n;
}

size_t ReadBody(char* buf, size_t size, size_t nitems, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const int64_t left = x->source->size() - x->source_offset;
  if (left <= 0) return 0;
  const size_t want = static_cast<size_t>(std::min<int64_t>(left, size * nitems));
  Result<size_t> got = x->source->ReadAt(x->source_offset, buf, want);
  if (got.err.ok() && (*got.value == 0 || *got.value > want)) {
    got.err = Status(StatusCode::kDataLoss,
                     fmt::format("the request body gave {} bytes at offset {} where {} were asked",
                                 *got.value, x->source_offset, want));
  }
  if (!got.err.ok()) {
    x->source_err = std::move(got.err);
    return CURL_READFUNC_ABORT;
  }
  x->source_offset += static_cast<int64_t>(*got.value);
  return *got.value;
}

// libcurl rewinds the body when it sends it again on a fresh connection.
int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > x->source->size()) return CURL_SEEKFUNC_FAIL;
  x->source_offset = offset;
  // The error that led libcurl to send again does not tell how the
  // exchange ends; libcurl keeps its first text otherwise.
  x->error[0] = '\0';
  return CURL_SEEKFUNC_OK;
}

// Called by libcurl each time it is about to send the request, on the
// connection it will use. A second time within one exchange is libcurl
// sending the request again on its own after a reused connection died. The
// service may have acted on the first copy already: without an idempotency
// key a second could act twice, so the exchange fails instead and the caller
// decides.
int BeforeSend(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  if (x == nullptr || x->sends++ == 0 || x->replayable) return CURL_PREREQFUNC_OK;
  x->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// Whether sending `req` twice does no more than sending it once: the methods
// that are so by definition, and any request with an idempotency key.
bool Replayable(const Request& req) {
  for (const std::string_view safe : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (req.method == safe) return true;
  }
  return internal::FindHeader(req.header, "Idempotency-Key").has_value();
}

int WatchTransfer(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(user);
  Progress progress;
  if (x->sink != nullptr) {
    progress.bytes = dlnow;
    curl_off_t length = -1;
    curl_easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    progress.total = length;
  } else {
    progress.bytes = ulnow;
    curl_off_t length = -1;
    curl_easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &length);
    progress.total = length;
  }
  if ((*x->watch)(progress)) return 0;
  x->cancelled = true;
  return 1;
}

// A request's header lines as libcurl reads them: every line in one buffer,
// each ended by a NUL, and the list's nodes pointing into it, so that a
// request costs two allocations rather than two per line. libcurl reads the
// list only during the exchange.
class HeaderLines {
 public:
  // Makes the lines of `fields`, then "Expect:" and "Accept:" (no wait for
  // 100-continue on large bodies, and no Accept of our own). Returns the name
  // of the first field with a byte that would end or split its line (CR, LF
  // or NUL; a colon in a name), and makes nothing then.
  const std::string* Make(const std::vector<std::pair<std::string, std::string>>& fields) {
    size_t size = sizeof kClosing;
    for (const auto& [name, value] : fields) {
      if (Breaks(value, false) || Breaks(name, true)) return &name;
      size += name.size() + 2 + value.size() + 1;
    }
    // Reserved whole up front, so that the nodes' pointers stay valid.
    text_.reserve(size);
    nodes_.resize(fields.size() + 2);
    size_t i = 0;
    for (const auto& [name, value] : fields) {
      nodes_[i++].data = text_.data() + text_.size();
      // "Name;" is libcurl's way to send a header with an empty value.
      text_.append(name).append(value.empty() ? ";" : ": ").append(value).push_back('\0');
    }
    const size_t closing = text_.size();
    text_.append(kClosing, sizeof kClosing);
    nodes_[i++].data = text_.data() + closing;
    nodes_[i].data = text_.data() + closing + sizeof "Expect:";
    for (size_t k = 0; k + 1 < nodes_.size(); ++k) nodes_[k].next = &nodes_[k + 1];
    nodes_.back().next = nullptr;
    return nullptr;
  }

  curl_slist* list() { return nodes_.data(); }

 private:
  // Whether `s` holds CR, LF or NUL (or, with `colon`, a colon), looked for
  // eight bytes at a time: every request's fields pass through here.
  static bool Breaks(std::string_view s, bool colon) {
    constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    auto has = [](uint64_t word, uint8_t byte) {
      const uint64_t x = word ^ (kOnes * byte);
      return ((x - kOnes) & ~x & kHigh) != 0;
    };
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (has(word, '\r') || has(word, '\n') || has(word, 0) || (colon && has(word, ':')))
        return true;
    }
    for (; i < s.size(); ++i) {
      if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0' || (colon && s[i] == ':')) return true;
    }
    return false;
  }

  static constexpr char kClosing[] = "Expect:\0Accept:";  // and the array's own NUL

  std::string text_;
  std::vector<curl_slist> nodes_;
};

// The kind of failure behind each libcurl result, in one place.
StatusCode CodeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OK:
      return StatusCode::kOk;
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
    if (curl_url_get(url, CURLUPART_PASSWORD, &part, CURLU_URLDECODE) == CURLUE_OK)
      out.first = part;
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
    // Loopback is never proxied, as in other HTTP clients: plain http is
    // allowed only there, so that the key stays on the machine, and a proxy
    // elsewhere would receive it in the clear (and reach its own loopback).
    if (no_proxy_ != "*") {
      no_proxy_ += no_proxy_.empty() ? "" : ",";
      no_proxy_ += "localhost,127.0.0.0/8,::1";
    }
    proxy_password_ = ProxyPassword(proxy_);
    if (options_.ca_bundle.empty())
      options_.ca_bundle = FirstEnv("TOLVEX_CA_BUNDLE", "TOLVEX_CA_BUNDLE");
    // A connection through an HTTPS proxy makes two TLS sessions, each with
    // roots of its own, and libcurl's callback cannot tell them apart: such
    // handles read their roots as libcurl does by itself.
    if (!HasScheme(proxy_, "https")) {
      std::string file = options_.ca_bundle;
      std::string dir;
      if (file.empty()) {
        // libcurl's own defaults, as it was built.
        CURL* probe = curl_easy_init();
        char* value = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value) file = value;
        value = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value) dir = value;
        curl_easy_cleanup(probe);
      }
      roots_ = std::make_unique<internal::TrustedRoots>(std::move(file), std::move(dir));
    }
  }

  ~CurlTransport() override {
    for (Handle* handle : idle_) {
      curl_easy_cleanup(handle->curl);
      curl_multi_cleanup(handle->multi);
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
    if (roots_ != nullptr && HasScheme(req.url, "https")) roots_->Prefetch();

    // The bytes that reach a body sink are the stored ones, never decoded
    // here: no content coding is asked for (and one given is refused).
    const std::vector<std::pair<std::string, std::string>>* fields = &req.header;
    std::vector<std::pair<std::string, std::string>> identity;
    if (req.transfer.body_sink != nullptr) {
      identity = req.header;
      identity.emplace_back("Accept-Encoding", "identity");
      fields = &identity;
    }
    HeaderLines lines;
    if (const std::string* bad = lines.Make(*fields)) {
      return fail(StatusCode::kInvalidArgument,
                  fmt::format("invalid header field for {}", internal::Quote(*bad)));
    }
    curl_slist* headers = lines.list();

    Handle* handle = Acquire();
    CURL* curl = handle->curl;
    handle->error[0] = '\0';
    Exchange x;
    x.curl = curl;
    x.error = handle->error;
    x.body = &resp->body;
    x.limit = options_.max_response_bytes;
    x.header = &resp->header;
    resp->header.reserve(16);
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    x.replayable = Replayable(req);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &x);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
    if (req.transfer.any()) {
      SetTransfer(handle, req, &x);
    } else {
      if (handle->transfer) ClearTransfer(handle);
      curl_easy_setopt(
          curl, CURLOPT_TIMEOUT_MS,
          static_cast<long>(
              std::min(req.timeout.value_or(options_.timeout), options_.timeout).count()));
    }
    // As other HTTP clients do, a POST, PUT or PATCH without a body still
    // declares "Content-Length: 0", so the server does not wait for one.
    std::optional<std::string_view> body = req.body;
    if (!body && (method == "POST" || method == "PUT" || method == "PATCH"))
      body = std::string_view("");
    if (const BodySource* source = req.transfer.body_source) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source->size()));
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                       method == "POST" ? nullptr : req.method.c_str());
    } else if (body.has_value()) {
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

    // A watched transfer wakes at least every 50 ms, so that a cancellation
    // from another thread is seen promptly even while no byte moves; libcurl
    // alone would look only about once a second then.
    x.started = std::chrono::steady_clock::now();
    CURLcode rc = Perform(handle, req.transfer.watch ? 50 : 1000);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    long connects = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    if (rc == CURLE_SEND_ERROR && req.transfer.body_source != nullptr && connects == 0 &&
        status == 0 && x.source_err.ok() && !x.cancelled) {
      // A kept-alive connection that the server had closed: libcurl sends a
      // body from memory again on a fresh connection by itself, but not one
      // whose sending from a read callback had begun. The request never
      // reached the server whole, so it goes once more here, the same way.
      // The limit on the whole exchange still counts from its start.
      const long spent = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - x.started)
                                               .count());
      handle->error[0] = '\0';
      if (x.timeout_ms > 0 && spent >= x.timeout_ms) {
        rc = CURLE_OPERATION_TIMEDOUT;
      } else {
        if (x.timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, x.timeout_ms - spent);
        x.source_offset = 0;
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        rc = Perform(handle, req.transfer.watch ? 50 : 1000);
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      }
    }
    // An accepted answer without a body never met the sink's check.
    if (x.sink != nullptr && !x.sink_checked && rc == CURLE_OK && status >= 200 && status < 300) {
      x.sink_err = UnfitForSink(status, resp->header);
    }
    // A source's or a sink's error keeps its kind, but for the one that
    // promises the service's error object, which it cannot carry.
    auto own = [](const Status& s) {
      return s.code() == StatusCode::kApiError ? StatusCode::kUnknown : s.code();
    };
    Status err;
    if (!x.source_err.ok()) {
      err = fail(own(x.source_err), x.source_err.Text());
    } else if (!x.sink_err.ok()) {
      err = fail(own(x.sink_err), x.sink_err.Text());
    } else if (x.cancelled) {
      err = fail(StatusCode::kCancelled, "the transfer was cancelled");
    } else if (x.over || rc == CURLE_FILESIZE_EXCEEDED) {
      err = fail(StatusCode::kResourceExhausted,
                 fmt::format("answer larger than {} bytes, not read further",
                             options_.max_response_bytes));
    } else if (x.resend_refused) {
      err = fail(StatusCode::kUnavailable,
                 "the connection was lost after the request went out; without an idempotency key "
                 "it is not sent again");
    } else if (rc != CURLE_OK) {
      std::string reason = handle->error[0] != '\0' ? handle->error : curl_easy_strerror(rc);
      // libcurl says only that the callback failed; the roots say why.
      if (rc == CURLE_SSL_CACERT_BADFILE && roots_ != nullptr) {
        if (std::string why = roots_->Failure(); !why.empty()) reason = std::move(why);
      }
      err = fail(CodeOf(rc), reason);
    }
    if (status == 0) resp->header.clear();
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    Release(handle);

    if (!x.source_err.ok() || x.cancelled) {
      // The request itself did not go out whole, whatever came back.
      resp->status_code = status;
      return err;
    }
    resp->status_code = status;
    if (!err.ok() && status > 0) {
      // The status line arrived; what failed was the body.
      resp->body_err = std::move(err);
      resp->body_err_from_sink = !x.sink_err.ok();
      return Status();
    }
    return err;
  }

 private:
  struct Handle {
    CURL* curl = nullptr;
    // Drives `curl`, and keeps its connections between exchanges.
    CURLM* multi = nullptr;
    char error[CURL_ERROR_SIZE];
    bool transfer = false;  // the options of a long transfer are set
  };

  // What curl_easy_perform does, with a wake-up at least every `poll_ms`.
  static CURLcode Perform(Handle* handle, int poll_ms) {
    if (curl_multi_add_handle(handle->multi, handle->curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    // Work first, then wait: a request on a kept-alive connection goes out
    // at once, without a wait that would find nothing to wait for.
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(handle->multi, &running);
      if (mc == CURLM_OK && running == 0) {
        int queued = 0;
        if (const CURLMsg* msg = curl_multi_info_read(handle->multi, &queued)) {
          rc = msg->data.result;
          break;
        }
      }
      if (mc == CURLM_OK) mc = curl_multi_poll(handle->multi, nullptr, 0, poll_ms, nullptr);
      if (mc != CURLM_OK) {
        rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
        break;
      }
    }
    curl_multi_remove_handle(handle->multi, handle->curl);
    return rc;
  }

  // The options of a long transfer: the streamed body, the watch, the stall
  // limit in place of the limit on the whole exchange, and no size limit on
  // an answer that goes to a sink.
  void SetTransfer(Handle* handle, const Request& req, Exchange* x) const {
    CURL* curl = handle->curl;
    handle->transfer = true;
    x->source = req.transfer.body_source;
    x->sink = req.transfer.body_sink;
    x->watch = req.transfer.watch ? &req.transfer.watch : nullptr;
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, x->source ? ReadBody : nullptr);
    curl_easy_setopt(curl, CURLOPT_READDATA, x->source ? x : nullptr);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, x->source ? SeekBody : nullptr);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, x->source ? x : nullptr);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, x->watch ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, x->watch ? WatchTransfer : nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, x->watch ? x : nullptr);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(x->sink ? 0 : options_.max_response_bytes));
    // libcurl allocates its receive buffer for each exchange: a large one
    // speeds a download, and costs an answer held in memory its page faults
    // and the allocator's consolidation for nothing.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, x->sink ? 256L * 1024 : long{CURL_MAX_WRITE_SIZE});
    long timeout_ms = static_cast<long>(
        std::min(req.timeout.value_or(options_.timeout), options_.timeout).count());
    long stall_s = 0;
    if (req.transfer.stall_timeout) {
      timeout_ms = req.timeout ? static_cast<long>(req.timeout->count()) : 0L;
      stall_s = std::max(0L, static_cast<long>(req.transfer.stall_timeout->count()));
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    x->timeout_ms = timeout_ms;
    // Less than a byte a second for the stall limit: no byte moved.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, stall_s > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_s);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stall_s);
  }

  // Back to the options of a plain exchange.
  void ClearTransfer(Handle* handle) const {
    CURL* curl = handle->curl;
    handle->transfer = false;
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(options_.max_response_bytes));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long{CURL_MAX_WRITE_SIZE});
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 0L);
  }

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
    handle->multi = curl_multi_init();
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
    if (roots_ != nullptr) {
      roots_->Use(curl);
    } else if (!options_.ca_bundle.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_bundle.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, BeforeSend);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderLine);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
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
  std::unique_ptr<internal::TrustedRoots> roots_;  // null: each handle reads its own
  std::mutex mu_;
  std::vector<Handle*> idle_;  // most recently used last, so warm connections go first
};

}  // namespace

std::optional<std::string_view> Response::Header(std::string_view name) const {
  return internal::FindHeader(header, name);
}

std::shared_ptr<Transport> NewCurlTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> shared = NewCurlTransport();
  return shared;
}

}  // namespace tolvex
