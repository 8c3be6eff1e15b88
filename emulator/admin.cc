// The admin routes: health, the journal, reset and the scripted faults, for loopback clients
// that are not web pages.
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "emulator/server_impl.h"

namespace tolvex::emulator {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The host of a Host value ("name", "name:port", "[v6]", "[v6]:port"); empty when the value is
// not of that form.
std::string_view HostOf(std::string_view value) {
  size_t end = value.find(':');
  if (!value.empty() && value.front() == '[') {
    end = value.find(']');
    if (end == std::string_view::npos) return {};
    ++end;
  }
  std::string_view port = end == std::string_view::npos ? "" : value.substr(end);
  if (!port.empty() &&
      (port.front() != ':' || !std::all_of(port.begin() + 1, port.end(), [](char c) {
         return std::isdigit(static_cast<unsigned char>(c));
       }))) {
    return {};
  }
  return value.substr(0, end);
}

// The refusal's message for an admin request that a web page may have made the user's browser
// send: one with an Origin header or `Sec-Fetch-Site: cross-site` (a cross-site request), or
// whose Host, port aside, is not localhost, 127.0.0.1, [::1] or the host of `base_url` (DNS
// rebinding): --public-url's, else the listening address. Empty when the request may be served.
std::string AdminRefusal(const Request& req, std::string_view base_url) {
  const std::string* origin = req.Find("Origin");
  const std::string* sec_fetch_site = req.Find("Sec-Fetch-Site");
  const std::string* host = req.Find("Host");
  // Browsers send Origin on every cross-origin request but simple GETs, and Sec-Fetch-Site on
  // all of them; scripts and test clients send neither.
  if (origin != nullptr ||
      (sec_fetch_site != nullptr && EqualNoCase(*sec_fetch_site, "cross-site"))) {
    return "Admin routes do not answer requests from web pages (Origin or Sec-Fetch-Site: "
           "cross-site).";
  }
  // A rebound name reaches us with the page's own name in Host; no page is served from these.
  std::string_view name = host != nullptr ? HostOf(*host) : std::string_view();
  size_t scheme = base_url.find("://");
  std::string_view own_host =
      scheme == std::string_view::npos ? std::string_view() : HostOf(base_url.substr(scheme + 3));
  for (std::string_view allowed : {std::string_view("localhost"), std::string_view("127.0.0.1"),
                                   std::string_view("[::1]"), own_host}) {
    if (!name.empty() && EqualNoCase(name, allowed)) return "";
  }
  return "Admin routes answer only requests whose Host is localhost, 127.0.0.1, [::1] or the "
         "emulator's own (--public-url, else --host).";
}

}  // namespace

awaitable<void> Impl::HandleAdmin(Connection& c, const Request& req, Answer& a) {
  std::string body;
  if (!IsLoopbackAddress(req.remote_addr) || !AdminRefusal(req, base_url).empty() ||
      req.method != "POST" || req.raw_path() != "/__admin/faults") {
    co_await c.Discard(req, a);
  } else if (req.content_length.value_or(0) > kSmallBodyLimit ||
             co_await c.ReadBody(
                 [&](const char* d, size_t n) {
                   body.append(d, n);
                   return true;
                 },
                 kSmallBodyLimit, req) != BodyEnd::kDone) {
    a.close = true;
    co_return InvalidRequest(a, 400, "The fault description cannot be read (at most 1 MiB).");
  }
  Admin(req, body, a);
}

void Impl::Admin(const Request& req, const std::string& body, Answer& a) {
  std::string_view path = req.raw_path();
  if (!IsLoopbackAddress(req.remote_addr)) {
    return InvalidRequest(a, 403, "Admin routes answer loopback clients only.");
  }
  if (std::string refusal = AdminRefusal(req, base_url); !refusal.empty()) {
    return InvalidRequest(a, 403, refusal);
  }
  auto method_is = [&](std::string_view allowed) {
    if (req.method == allowed || (allowed == "GET" && req.method == "HEAD")) return true;
    a.Set("Allow", std::string(allowed));
    InvalidRequest(a, 405,
                   fmt::format("{} is not allowed on {}.", SanitizeForLog(req.method), path));
    return false;
  };
  if (path == "/__admin/health") {
    if (!method_is("GET")) return;
    nlohmann::json j = {{"status", "ok"}, {"files", store->size()}, {"tls", tls.has_value()}};
    return SetJson(a, 200, j.dump());
  }
  if (path == "/__admin/requests") {
    if (!method_is("GET")) return;
    return SetJson(a, 200, journal.Dump());
  }
  if (path == "/__admin/reset") {
    if (!method_is("POST")) return;
    std::unique_lock lock(reset_mutex);
    faults.Clear();
    if (limiter) limiter->Clear();
    journal.Clear();
    idempotency->Clear();
    ++generation;
    if (Status s = store->Clear(); !s.ok()) return StorageError(a, s.message());
    if (Status s = Seed(); !s.ok()) return StorageError(a, s.message());
    return SetJson(a, 200, R"({"reset":true})");
  }
  if (path == "/__admin/faults") {
    if (req.method == "POST") {
      FaultError error;
      std::optional<std::vector<Fault>> parsed = ParseFaults(body, &error);
      if (!parsed) return InvalidRequest(a, 400, error.message, "parameter_invalid", error.param);
      faults.Add(std::move(*parsed));
    } else if (!method_is("GET")) {
      return;
    }
    nlohmann::json list = {{"object", "list"}, {"data", nlohmann::json::array()}};
    for (const Fault& f : faults.Pending()) list["data"].push_back(f.ToJson());
    return SetJson(a, 200, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  InvalidRequest(a, 404,
                 fmt::format("Unrecognized admin URL ({}: {}).", SanitizeForLog(req.method),
                             SanitizeForLog(path)));
}

}  // namespace tolvex::emulator
