#include "tolvex/backend.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iterator>
#include <random>

#include <nlohmann/json.hpp>

#include "internal/format.h"
#include "internal/log.h"
#include "internal/pacer.h"
#include "internal/random.h"
#include "internal/redact.h"
#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace tolvex {
namespace {

using internal::Logf;

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// How many times a failed attempt may be retried: the call's own setting,
// else the global `MaxNetworkRetries` as it is now.
int RetriesOf(const CallOptions& options) {
  return std::max(
      0, options.max_network_retries.value_or(MaxNetworkRetries.load(std::memory_order_relaxed)));
}

// The cap on attempts per second: the call's own, else the global
// `MaxRequestsPerSecond`; 0: none.
double RateCapOf(const CallOptions& options) {
  return std::max(0.0, options.max_requests_per_second.value_or(
                           MaxRequestsPerSecond.load(std::memory_order_relaxed)));
}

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

// Keeps the secrets of one request out of every text made from its answer.
// They are worked out when a text first needs them: most calls succeed
// without a text to redact.
class Secrets {
 public:
  explicit Secrets(const Request& req) : req_(req) {}

  std::string Redact(std::string text) const {
    if (!basic_) {
      const std::optional<std::string_view> authorization =
          internal::FindHeader(req_.header, "Authorization");
      basic_ = authorization ? internal::SecretsOfBasic(*authorization) : internal::BasicSecrets();
    }
    return internal::Redact(std::move(text), {basic_->key, basic_->credential});
  }

 private:
  const Request& req_;
  mutable std::optional<internal::BasicSecrets> basic_;
};

// A refusal's error: an `Error` when the body holds an error object, else a
// plain error holding the whole body.
Status Refusal(const std::string& body, const Secrets& secrets) {
  std::string scratch;
  const nlohmann::json map = nlohmann::json::parse(internal::ReplaceInvalidJSONText(body, &scratch),
                                                   nullptr, /*allow_exceptions=*/false);
  const auto error = map.is_object() ? map.find("error") : map.end();
  if (!map.is_object() || error == map.end() || !error->is_object()) {
    return Status(StatusCode::kUnknown, secrets.Redact(body));
  }
  Error refusal;
  refusal.Type = secrets.Redact(TextMember(*error, "type"));
  refusal.Msg = secrets.Redact(TextMember(*error, "message"));
  refusal.Code = secrets.Redact(TextMember(*error, "code"));
  refusal.Param = secrets.Redact(TextMember(*error, "param"));
  return refusal;
}

// The error for a redirect, which is never followed: the key must not
// travel to another host.
Status Redirect(const Request& req, const Response& resp, const Secrets& secrets) {
  const std::optional<std::string_view> location = resp.Header("Location");
  std::string host;
  if (location) {
    CURLU* url = curl_url();
    char* part = nullptr;
    // A relative location keeps the request's host.
    if (curl_url_set(url, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, std::string(*location).c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
    }
    curl_free(part);
    curl_url_cleanup(url);
  }
  std::string text =
      host.empty() ? fmt::format("answer {} is a redirect, which is not followed", resp.status_code)
                   : fmt::format("answer {} is a redirect to host {}, which is not followed",
                                 resp.status_code, internal::Quote(host));
  return Status(StatusCode::kUnknown, secrets.Redact(std::move(text)));
}

bool ShouldRetry(const Response& resp) {
  if (const auto should = resp.Header("Tolvex-Should-Retry")) {
    if (*should == "true") return true;
    if (*should == "false") return false;
  }
  switch (resp.status_code) {
    case 409:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// "Retry-After" as a number of seconds or as an HTTP date.
std::optional<std::chrono::seconds> RetryAfter(const Response& resp) {
  const std::optional<std::string_view> value = resp.Header("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  if (ec == std::errc() && end == value->data() + value->size()) {
    return std::chrono::seconds(std::max<int64_t>(0, seconds));
  }
  const time_t when = curl_getdate(std::string(*value).c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return std::chrono::seconds(std::max<int64_t>(0, when - std::time(nullptr)));
}

// How long to wait before attempt `next` (2 for the first retry): a random
// time up to 0.5 s doubled for each retry so far, at most 8 s, and at least
// what the answer asked for, up to a minute.
std::chrono::milliseconds Backoff(int next, std::optional<std::chrono::seconds> retry_after) {
  using std::chrono::milliseconds;
  const milliseconds ceiling(std::min<int64_t>(8000, int64_t{500} << std::min(next - 2, 4)));
  thread_local std::mt19937_64 random{std::random_device{}()};
  milliseconds wait(std::uniform_int_distribution<int64_t>(0, ceiling.count())(random));
  if (retry_after) {
    // Capped before it is counted in milliseconds, which a huge value would
    // overflow.
    const std::chrono::seconds asked =
        std::min<std::chrono::seconds>(*retry_after, std::chrono::minutes(1));
    wait = std::max<milliseconds>(wait, asked);
  }
  return wait;
}

Status Decode(std::string_view body, JSONUnmarshaler* v) {
  if (std::optional<std::string> nul = internal::NulByteError(body)) {
    return Status::FromText(*std::move(nul));
  }
  std::string scratch;
  body = internal::ReplaceInvalidJSONText(body, &scratch);
  if (internal::ValidatesInput(*v)) return v->UnmarshalJSON(TrimJSONSpace(body));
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
    Status err(StatusCode::kInvalidArgument, std::move(text));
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
  static const std::string user_agent =
      fmt::format("Tolvex/v1 {}/{}", kBindingsName, kClientVersion);
  req.header.emplace_back("User-Agent", user_agent);
  req.header.emplace_back("Content-Type", std::string(contentType));
  return {std::move(req), Status()};
}

Status BackendConfiguration::Call(std::string_view method, std::string_view path,
                                  std::string_view key, const FormValues* form, JSONUnmarshaler* v,
                                  const CallOptions& options) const {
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
  return Do(*req.value, v, options);
}

Status BackendConfiguration::CallMultipart(std::string_view method, std::string_view path,
                                           std::string_view key, std::string_view boundary,
                                           std::string_view body, JSONUnmarshaler* v,
                                           const CallOptions& options) const {
  Result<Request> req = NewRequest(method, path, key,
                                   fmt::format("multipart/form-data; boundary={}", boundary), body);
  if (!req.err.ok()) return req.err;
  return Do(*req.value, v, options);
}

namespace {

using Clock = std::chrono::steady_clock;

// What one attempt came to.
struct Attempt {
  Status err;            // ok: the call succeeded
  std::string_view log;  // the line that reports the failure, before its text; empty: none
  bool retryable = false;
};

// `limit` from now; the far end of the clock for a limit that reaches past
// it, as milliseconds::max() does, which would otherwise wrap into the past.
Clock::time_point DeadlineIn(std::chrono::milliseconds limit) {
  const Clock::time_point now = Clock::now();
  if (limit >=
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + limit;
}

// Retries beyond the call's own that refusals for the rate may earn.
constexpr int kMostPacedRetries = 16;

bool Transient(StatusCode code) {
  return code == StatusCode::kUnavailable || code == StatusCode::kDeadlineExceeded;
}

// Sends `req` once, within `deadline`, and reads what came back into `v`;
// `*replayed` (may be null: not looked up) tells whether an accepted answer
// said "Idempotent-Replayed: true". Writes the "Requesting" line and the
// trace lines; the failure's own line is the caller's, since a failure that
// is retried is reported differently.
Attempt Once(Transport* client, const Request& req, JSONUnmarshaler* v, Clock::time_point deadline,
             const Secrets& secrets, bool* replayed) {
  // A path made from an answer (an upload's id) could hold the key.
  Logf("Requesting {} {}\n", req.method, internal::Quote(secrets.Redact(LoggedPath(req.url))));
  const auto start = Clock::now();
  Response resp;
  Status err;
  if (client == nullptr) {
    err = Status(StatusCode::kFailedPrecondition, "no HTTP client configured");
  } else if (deadline == Clock::time_point::max()) {
    err = client->RoundTrip(req, &resp);
  } else if (const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - start);
             left.count() <= 0) {
    err = Status(StatusCode::kDeadlineExceeded, "the call's time limit ran out");
  } else {
    Request limited = req;
    limited.timeout = std::min(req.timeout.value_or(left), left);
    err = client->RoundTrip(limited, &resp);
  }
  if (internal::debug) {
    Logf("Completed in {}\n", internal::FormatDuration(Clock::now() - start));
  }
  if (!err.ok()) {
    return {Status(err.code(), secrets.Redact(err.Text())),
            "Request to Tolvex failed: ", Transient(err.code())};
  }
  const std::optional<std::string_view> should_retry = resp.Header("Tolvex-Should-Retry");
  auto answered = [&](const Status& s) {
    return s.WithAnswer(resp.status_code, std::string(resp.Header("Request-Id").value_or("")),
                        RetryAfter(resp));
  };
  if (!resp.body_err.ok()) {
    const StatusCode code = resp.body_err.code();
    return {answered(Status(code, secrets.Redact(resp.body_err.Text()))),
            "Cannot parse Tolvex response: ",
            Transient(code) && !resp.body_err_from_sink && should_retry != "false"};
  }
  if (resp.status_code >= 400) {
    Status refusal = answered(Refusal(resp.body, secrets));
    const std::string_view log = refusal.api_error() != nullptr
                                     ? "Error encountered from Tolvex: "
                                     : "Unparsable error returned from Tolvex: ";
    return {std::move(refusal), log, ShouldRetry(resp)};
  }
  if (resp.status_code >= 300) {
    return {answered(Redirect(req, resp, secrets)), "Unexpected redirect from Tolvex: ", false};
  }
  if (internal::debug) {
    Logf("Tolvex Response: {}\n", internal::Quote(secrets.Redact(resp.body)));
  }
  if (replayed != nullptr) *replayed = resp.Header("Idempotent-Replayed") == "true";
  if (v == nullptr) return {Status(), "", false};
  if (Status decoded = Decode(resp.body, v); !decoded.ok()) {
    return {answered(Status(StatusCode::kDataLoss, secrets.Redact(decoded.Text()))), "", false};
  }
  return {Status(), "", false};
}

}  // namespace

namespace internal {

std::shared_ptr<Pacer> NewPacer() { return std::make_shared<Pacer>(); }

}  // namespace internal

Status BackendConfiguration::Do(const Request& req, JSONUnmarshaler* v,
                                const CallOptions& options) const {
  using Clock = std::chrono::steady_clock;
  const int retries = RetriesOf(options);
  const bool post = req.method.size() == 4 && strncasecmp(req.method.data(), "POST", 4) == 0;
  // Decided from the same count of retries as the attempts are: the global
  // may change meanwhile.
  const bool keyed = post && (!options.idempotency_key.empty() || retries > 0) &&
                     !internal::FindHeader(req.header, "Idempotency-Key");
  const bool transfer = options.transfer != nullptr && options.transfer->any();
  // The request as sent: `req` itself, or a copy with the key and the
  // transfer's settings.
  const Request* sent = &req;
  Request copy;
  if (keyed || transfer) {
    copy = req;
    sent = &copy;
  }
  if (keyed) {
    std::string key = options.idempotency_key;
    if (key.empty()) {
      Result<std::string> made = internal::NewIdempotencyKey();
      if (!made.ok()) return made.err;
      key = std::move(*made.value);
    }
    copy.header.emplace_back("Idempotency-Key", std::move(key));
  }
  if (transfer) copy.transfer = *options.transfer;
  const Secrets secrets(req);
  const Clock::time_point deadline =
      options.timeout ? DeadlineIn(*options.timeout) : Clock::time_point::max();

  // Without retries or a cap, attempts go as they come, untouched by the
  // pacer.
  const double cap = RateCapOf(options);
  internal::Pacer* const pacer = retries > 0 || cap > 0 ? this->pacer.get() : nullptr;
  const CancellationToken* const cancel =
      options.transfer != nullptr ? options.transfer->cancel : nullptr;

  int paced_retries = 0;
  for (int attempt = 1;;) {
    internal::Pacer::Ticket ticket;
    if (pacer != nullptr) {
      if (Status turn = pacer->Admit(cap, deadline, cancel, &ticket); !turn.ok()) {
        return turn;
      }
    }
    const Attempt a = Once(HTTPClient.get(), *sent, v, deadline, secrets, options.replayed);
    // True for a 429 while the pacer can still slow down: once the call's
    // own retries are spent, such a refusal still earns a retry (up to
    // kMostPacedRetries): a burst of uploads that empties the service's
    // bucket takes ten drops or so to settle, and any one call may meet
    // several of them.
    const bool pacer_can_slow = pacer != nullptr && pacer->Settle(ticket, a.err);
    if (a.err.ok()) return a.err;
    const bool beyond = attempt > retries;
    if (a.retryable &&
        (!beyond || (retries > 0 && pacer_can_slow && paced_retries < kMostPacedRetries))) {
      // A 429 under the pacer waits in the pacer's line alone: it slows every
      // call of the backend, where a backoff of each call's own would leave
      // the rate as it was and let the calls collide again.
      const bool in_line = pacer != nullptr && a.err.http_status() == 429;
      const std::chrono::milliseconds wait =
          in_line ? std::chrono::ceil<std::chrono::milliseconds>(pacer->Ahead())
                  : Backoff(attempt + 1, a.err.retry_after());
      if (deadline == Clock::time_point::max() || Clock::now() + wait < deadline) {
        const std::string reason =
            a.err.http_status() > 0
                ? fmt::format("status {}: {}", a.err.http_status(), a.err.Text())
                : a.err.Text();
        Logf("Retrying request to Tolvex in {} (attempt {} of {}): {}\n",
             internal::FormatDuration(wait), attempt + 1, std::max(attempt, retries) + 1, reason);
        if (!in_line && !internal::SleepUnlessCancelled(Clock::now() + wait, cancel)) {
          return Status(StatusCode::kCancelled, "the call was cancelled while it waited to retry");
        }
        if (beyond) ++paced_retries;
        ++attempt;
        continue;
      }
    }
    if (!a.log.empty()) Logf("{}{}\n", a.log, a.err.Text());
    return a.err;
  }
}

PacingStats BackendConfiguration::Pacing() const {
  return pacer != nullptr ? pacer->Stats() : PacingStats{};
}

}  // namespace tolvex
