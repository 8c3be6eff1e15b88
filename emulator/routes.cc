// The per-request dispatch: admin or API, the scripted faults, the route, authentication, and
// what every route shares (error answers, URL decoding).
#include <curl/curl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "emulator/server_impl.h"

namespace tolvex::emulator {
namespace {

// What MatchRoute makes of a path. kFilesSlash is /v1/files/ with nothing after it: it lists like
// kFiles but takes no POST. kNone ends in a 404.
enum class Route { kNone, kFiles, kFilesSlash, kFile, kFileContents };

// Routes on the raw path so that an identifier holding an encoded "/" stays one segment.
Route MatchRoute(std::string_view raw_path, std::string* id) {
  constexpr std::string_view kFilesPath = "/v1/files";
  if (raw_path == kFilesPath) return Route::kFiles;
  // Compares one byte more than kFilesPath, so the slash must be there: /v1/filesystem is cut to
  // /v1/filesy and matches nothing.
  if (raw_path.substr(0, kFilesPath.size() + 1) != "/v1/files/") return Route::kNone;
  std::string_view rest = raw_path.substr(kFilesPath.size() + 1);
  if (rest.empty()) return Route::kFilesSlash;
  size_t slash = rest.find('/');
  // Only the exact tail /contents may follow the identifier. For abc/contents the slash is at 3
  // and abc gets decoded, while abc/ and abc/contents/x are unknown routes.
  if (slash != std::string_view::npos && rest.substr(slash) != "/contents") return Route::kNone;
  *id = DecodeUrl(rest.substr(0, slash), false);
  // Empty for /v1/files//contents, and also when decoding failed, since DecodeUrl gives an empty
  // string for both.
  if (id->empty()) return Route::kNone;
  return slash == std::string_view::npos ? Route::kFile : Route::kFileContents;
}

// Text for the Allow header and the 405 message. It restates the rule in MethodAllowed by hand, so
// a method added to one must be added to the other.
std::string_view AllowedMethods(Route route) {
  return route == Route::kFiles ? "GET, HEAD, POST" : "GET, HEAD";
}

bool MethodAllowed(Route route, const std::string& method) {
  if (method == "GET" || method == "HEAD") return true;
  return route == Route::kFiles && method == "POST";
}

}  // namespace

// Builds the error body and leaves out code and param when they are empty. The ordered JSON type
// keeps the fields in the order they are set here.
void SetError(Answer& a, int status, std::string_view type, std::string_view message,
              std::string_view code, std::string_view param) {
  nlohmann::ordered_json error;
  error["type"] = type;
  error["message"] = message;
  if (!code.empty()) error["code"] = code;
  if (!param.empty()) error["param"] = param;
  nlohmann::ordered_json body;
  body["error"] = std::move(error);
  // The message can quote bytes the client sent. The replace handler turns invalid UTF-8 into the
  // replacement character, where the default handler would throw.
  SetJson(a, status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string SanitizeForLog(std::string_view text) {
  // Cutting first bounds the scan at 2048 bytes. Each byte is replaced on its own, so a two-byte
  // UTF-8 character becomes two question marks.
  std::string out(text.substr(0, 2048));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return out.empty() ? "-" : out;
}

std::string DecodeUrl(std::string_view text, bool plus_as_space) {
  std::string input(text);
  // Before decoding, so that an encoded plus (%2B) stays a plus.
  if (plus_as_space) std::replace(input.begin(), input.end(), '+', ' ');
  int length = 0;
  // Bounded by the header limit, so the length fits an int.
  std::unique_ptr<char, decltype(&curl_free)> decoded(
      curl_easy_unescape(nullptr, input.data(), static_cast<int>(input.size()), &length),
      curl_free);
  // The reported length is used because %00 decodes to a NUL that would otherwise end the string
  // early. A failed decode gives an empty string, which callers cannot tell from empty input.
  return decoded ? std::string(decoded.get(), static_cast<size_t>(length)) : std::string();
}

awaitable<bool> Impl::Handle(Connection& c, const Request& req, Exchange& ex, Answer& a) {
  std::string_view raw_path = req.raw_path();
  // Needs the bare name or a slash after it, so /__adminx is treated as an API path.
  if (raw_path == "/__admin" || raw_path.rfind("/__admin/", 0) == 0) {
    ex.admin = true;
    co_await HandleAdmin(c, req, a);
    co_return true;
  }
  co_return co_await HandleApi(c, req, ex, a);
}

// Faults are looked up before the route and the key are checked, so one can also apply to a
// request that would otherwise get a 404, 405 or 401. The answers that keep the connection need
// the request body read off first, or its bytes would be taken for the next request.
awaitable<bool> Impl::HandleApi(Connection& c, const Request& req, Exchange& ex, Answer& a) {
  std::string_view raw_path = req.raw_path();
  std::string decoded = DecodeUrl(raw_path, false);
  if (std::optional<Fault> fault = faults.Take(req.method, raw_path, decoded)) {
    switch (fault->action) {
      case FaultAction::kDelay:
        ex.fault = "delay";
        // Wait returns false for Stop as well as for a reset, and only the changed generation
        // tells them apart. After Stop the request goes on and is answered early; after a reset it
        // is dropped.
        if (!co_await c.Wait(std::chrono::milliseconds(fault->ms), ex.generation) &&
            generation != ex.generation) {
          // Whatever it would be answered from went with the reset.
          NoAnswer(ex, a);
          co_return true;
        }
        break;
      case FaultAction::kStatus:
        ex.fault = "status";
        co_await c.Discard(req, a);
        a.status = fault->status;
        a.content_type = fault->content_type;
        a.body = fault->body;
        for (const auto& [name, value] : fault->headers) a.Set(name, value);
        // Set replaces a header of the same name, so these two win over the fault's own header
        // list and must come after it.
        if (fault->should_retry) a.Set("Tolvex-Should-Retry", "true");
        if (fault->retry_after) a.Set("Retry-After", std::to_string(*fault->retry_after));
        co_return true;
      case FaultAction::kStoreThenDrop:
        // Only marks the exchange here. The request still goes through routing, authentication and
        // the rate limit, and may be refused by them.
        ex.fault = "store_then_drop";
        break;
      case FaultAction::kClose:
        ex.fault = "close";
        NoAnswer(ex, a);
        co_return true;
      case FaultAction::kStall:
        ex.fault = "stall";
        // Stall writes to the client itself, so the false below tells the caller that nothing is
        // left to send.
        co_await c.Stall(req, ex, a, *fault);
        co_return false;
    }
  }
  std::string id;
  Route route = MatchRoute(raw_path, &id);
  if (route == Route::kNone) {
    co_await c.Discard(req, a);
    InvalidRequest(a, 404,
                   fmt::format("Unrecognized request URL ({}: {}).", SanitizeForLog(req.method),
                               SanitizeForLog(raw_path)));
    co_return true;
  }
  if (!MethodAllowed(route, req.method)) {
    co_await c.Discard(req, a);
    a.Set("Allow", std::string(AllowedMethods(route)));
    InvalidRequest(a, 405,
                   fmt::format("{} is not allowed on {}; allowed: {}.", SanitizeForLog(req.method),
                               SanitizeForLog(raw_path), AllowedMethods(route)));
    co_return true;
  }
  const bool upload = route == Route::kFiles && req.method == "POST";
  // The order matters: a request with a bad key stops at Authenticate and takes no token from the
  // limiter.
  if (!Authenticate(req, a) || !WithinRate(req, a)) {
    // A client waiting for the go-ahead is told no before it sends the body.
    if (upload && req.expect_continue && !c.continue_sent()) {
      // The body stays unread and the client might still send it, so this connection cannot carry
      // another request.
      a.close = true;
    } else {
      co_await c.Discard(req, a);
    }
    co_return true;
  }
  // Upload needs the body, so it must branch off before the Discard below drops it.
  if (upload) {
    co_await Upload(c, req, ex, a);
    co_return true;
  }
  co_await c.Discard(req, a);
  // Only GET and HEAD get this far: the one POST that MethodAllowed accepts went to Upload. kNone
  // was answered above and is listed to keep the switch complete.
  switch (route) {
    case Route::kFiles:
    case Route::kFilesSlash:
      List(req, a);
      break;
    case Route::kFile:
      Retrieve(req, id, a);
      break;
    case Route::kFileContents:
      Contents(req, id, a);
      break;
    case Route::kNone:
      break;
  }
  co_return true;
}

void Impl::StorageError(Answer& a, const std::string& detail) const {
  // The detail names server paths: it goes to the operator, never to the client.
  fmt::print(stderr, "tolvex-emulator: storage error: {}\n", detail);
  a.close = true;
  SetError(a, 500, "api_error", "Could not store the upload.");
}

bool Impl::WithinRate(const Request& req, Answer& a) {
  if (!limiter) return true;
  const std::optional<BasicCredentials> credentials =
      ParseBasicAuthorization(req.Get("Authorization"));
  // Tokens are counted under the user name, which is the API key. HandleApi calls this after
  // Authenticate, so the empty fallback name is not expected there.
  const RateLimiter::Verdict verdict =
      limiter->Take(credentials ? credentials->user : std::string(), RateLimiter::Clock::now());
  if (verdict.allowed) return true;
  SetJson(a, 429, limiter->RefusalBody());
  if (options.rate_limit_retry_after) {
    a.Set("Retry-After", std::to_string(RateLimiter::RetryAfterSeconds(verdict.retry_in)));
  }
  return false;
}

// Fills in the 401 answer itself whenever it returns false, so the caller only has to deal with
// the request body. The checks go from a missing header to a malformed one to a wrong key, each
// with its own message.
bool Impl::Authenticate(const Request& req, Answer& a) const {
  constexpr std::string_view kHowTo =
      "Use HTTP Basic authentication with your API key as the user name and an empty password.";
  std::string header = req.Get("Authorization");
  if (header.empty()) {
    InvalidRequest(a, 401, fmt::format("You did not provide an API key. {}", kHowTo));
    return false;
  }
  std::optional<BasicCredentials> credentials = ParseBasicAuthorization(header);
  if (!credentials) {
    InvalidRequest(a, 401, fmt::format("Malformed Authorization header. {}", kHowTo));
    return false;
  }
  if (credentials->user.empty()) {
    InvalidRequest(a, 401, fmt::format("You did not provide an API key. {}", kHowTo));
    return false;
  }
  if (!credentials->password.empty()) {
    InvalidRequest(a, 401, fmt::format("The password must be empty. {}", kHowTo));
    return false;
  }
  const std::vector<std::string>& keys = options.keys;
  // With no keys configured, any non-empty user name is accepted. Otherwise it must equal a
  // configured key exactly, and the refusal shows it only through MaskKey.
  if (!keys.empty() && std::find(keys.begin(), keys.end(), credentials->user) == keys.end()) {
    InvalidRequest(a, 401, fmt::format("Invalid API Key provided: {}", MaskKey(credentials->user)));
    return false;
  }
  return true;
}

}  // namespace tolvex::emulator
