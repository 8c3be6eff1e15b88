// The admin routes: health, the journal, reset and the scripted faults, for loopback clients.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "emulator/server_impl.h"

namespace tolvex::emulator {

awaitable<void> Impl::HandleAdmin(Connection& c, const Request& req, Answer& a) {
  std::string body;
  if (!IsLoopbackAddress(req.remote_addr) || req.method != "POST" ||
      req.raw_path() != "/__admin/faults") {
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
