// The request journal (GET /__admin/requests) and the per-request log lines.
#include <fmt/format.h>
#include <strings.h>

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "emulator/server_impl.h"

namespace tolvex::emulator {
namespace {

constexpr size_t kJournalBytes = size_t{16} << 20;

bool CarriesCredentials(const std::string& header_name) {
  return strcasecmp(header_name.c_str(), "Authorization") == 0 ||
         strcasecmp(header_name.c_str(), "Proxy-Authorization") == 0;
}

// An estimate, not the exact heap use: a header "Host" with value "a" counts 4 + 1 + 64 = 69. Add
// computes it again on eviction, so an entry must not change while it is queued, or `bytes_` would
// drift.
size_t EntryBytes(const JournalEntry& e) {
  size_t n = sizeof(e) + e.request_id.size() + e.method.size() + e.path.size() + e.query.size() +
             e.fault.size();
  for (const auto& [name, value] : e.headers) n += name.size() + value.size() + 64;
  for (const PartInfo& p : e.parts)
    n += p.name.size() + p.filename.size() + p.content_type.size() + 64;
  return n;
}

}  // namespace

void Journal::Add(JournalEntry entry) {
  std::lock_guard lock(mutex_);
  // Measured before the move, which may empty the entry's strings.
  bytes_ += EntryBytes(entry);
  entries_.push_back(std::move(entry));
  // Drops the oldest entries until both limits hold. An entry that alone exceeds the byte limit
  // evicts everything, itself included, and the empty test then ends the loop.
  while (!entries_.empty() && (entries_.size() > limit_ || bytes_ > kJournalBytes)) {
    bytes_ -= EntryBytes(entries_.front());
    entries_.pop_front();
  }
}

std::string Journal::Dump() const {
  nlohmann::json list = {{"object", "list"}, {"data", nlohmann::json::array()}};
  {
    std::lock_guard lock(mutex_);
    for (const JournalEntry& e : entries_) {
      nlohmann::json headers = nlohmann::json::object();
      for (const auto& [name, value] : e.headers) {
        // Repeated headers become one member: "a" then "b" gives "a, b". The lookup is
        // case-sensitive, so "Accept" and "accept" stay separate.
        auto it = headers.find(name);
        if (it == headers.end()) {
          headers[name] = value;
        } else {
          *it = it->get<std::string>() + ", " + value;
        }
      }
      nlohmann::json parts = nlohmann::json::array();
      for (const PartInfo& p : e.parts) {
        parts.push_back({{"name", p.name},
                         {"filename", p.filename},
                         {"content_type", p.content_type},
                         {"size", p.size}});
      }
      list["data"].push_back(
          {{"request_id", e.request_id},
           {"method", e.method},
           {"path", e.path},
           {"query", e.query},
           {"headers", std::move(headers)},
           {"parts", std::move(parts)},
           {"status", e.status},
           {"fault", e.fault.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.fault)}});
    }
  }
  // Serialized after the lock is released, so requests can be recorded meanwhile. Bytes that are
  // not valid UTF-8 are replaced; the default handler would throw.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Journal::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  // Reset together with the entries; a stale total would make Add evict too early.
  bytes_ = 0;
}

void Impl::Record(const Request& req, const Exchange& ex, const Answer& a) {
  if (!journal.enabled()) return;
  JournalEntry entry;
  entry.headers.reserve(req.headers.size());
  for (const Field& f : req.headers) {
    std::string shown = f.value;
    // Masking happens before the entry is stored, so the journal never holds the full value. A
    // user of 12 or more characters keeps its last 4, an empty password stays visibly empty, and
    // anything that does not parse as Basic is replaced whole.
    if (CarriesCredentials(f.name)) {
      std::optional<BasicCredentials> c = ParseBasicAuthorization(f.value);
      shown =
          c ? fmt::format("Basic {}:{}", MaskKey(c->user), c->password.empty() ? "" : "********")
            : "[redacted]";
    }
    entry.headers.emplace_back(f.name, std::move(shown));  // repeats are merged by Dump
  }
  entry.request_id = ex.request_id;
  entry.method = req.method;
  entry.path = req.raw_path();
  entry.query = req.raw_query();
  entry.parts = ex.parts;
  entry.status = a.status;
  entry.fault = ex.fault;
  journal.Add(std::move(entry));
}

// `req` may be null; method and path are then logged as "-".
void Impl::Log(const Request* req, const Exchange& ex, int status) const {
  if (!options.log_requests) return;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - ex.start).count();
  std::string method = req ? SanitizeForLog(req->method) : "-";
  std::string path = req ? SanitizeForLog(req->raw_path()) : "-";
  if (options.log_json) {
    nlohmann::ordered_json j;
    j["time"] = static_cast<int64_t>(std::time(nullptr));
    j["method"] = method;
    j["path"] = path;
    j["status"] = status;
    // Rounds to two decimals: 12.3456 becomes 1234.56, then 1235, then 12.35.
    j["duration_ms"] = std::round(ms * 100) / 100;
    j["request_id"] = ex.request_id;
    j["fault"] =
        ex.fault.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(ex.fault);
    fmt::print(stderr, "{}\n", j.dump());
    return;
  }
  fmt::print(stderr, "{} {} {} {:.2f}ms {}{}{}\n", method, path, status, ms, ex.request_id,
             ex.fault.empty() ? "" : " fault=", ex.fault);
}

}  // namespace tolvex::emulator
