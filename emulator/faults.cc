/*
 * Turns a JSON description of scripted faults into Fault values and keeps them in a shared list
 * until requests use them up. ParseFaults accepts a whole text or nothing, filling defaults that
 * depend on other members once an object has been read. Its result goes to FaultBook::Add, and
 * Take then looks up each request by method and path, lowering the count of the first match and
 * dropping it at zero. ToJson goes the other way and writes member names that the parser accepts.
 * The list is guarded by a mutex, with an atomic copy of its size beside it.
 */
#include "emulator/faults.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tolvex::emulator {
namespace {

constexpr int64_t kMaxMs = 600000;
constexpr int64_t kMaxCount = 1000000;

struct ActionName {
  FaultAction action;
  const char* name;
};
// Read in both directions: ParseOne looks up the action by name, ActionToName the name by action.
// A new action needs a row here, or the parser refuses it and ToJson writes an empty name.
constexpr ActionName kActions[] = {{FaultAction::kStatus, "status"},
                                   {FaultAction::kDelay, "delay"},
                                   {FaultAction::kClose, "close"},
                                   {FaultAction::kStall, "stall"},
                                   {FaultAction::kStoreThenDrop, "store_then_drop"}};

const char* ActionToName(FaultAction action) {
  for (const auto& a : kActions) {
    if (a.action == action) return a.name;
  }
  return "";
}

std::string DefaultBody(int status) {
  if (status < 400) return "{}";
  nlohmann::json j = {
      {"error",
       {{"type", "api_error"}, {"message", fmt::format("Injected fault: status {}", status)}}}};
  return j.dump();
}

// An HTTP field name: one or more token characters.
bool IsToken(std::string_view name) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  // The cast to unsigned char matters because isalnum is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// A header that frames the answer: a scripted value could cut it short or smuggle a second one.
bool FramingHeader(std::string_view name) {
  for (std::string_view framing : {"content-length", "transfer-encoding", "connection"}) {
    if (name.size() == framing.size() &&
        std::equal(name.begin(), name.end(), framing.begin(), [](char a, char b) {
          // Only the scripted name is lowered, so the names in the list above must stay in lower
          // case.
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
  }
  return false;
}

bool PathMatches(const std::string& pattern, std::string_view path) {
  if (pattern == "*") return true;
  if (!pattern.empty() && pattern.back() == '*') {
    return path.substr(0, pattern.size() - 1) ==
           std::string_view(pattern).substr(0, pattern.size() - 1);
  }
  return path == pattern;
}

std::optional<Fault> ParseOne(const nlohmann::json& j, FaultError* error) {
  // Takes the member first and the message second, the reverse of the field order in FaultError,
  // and returns nullopt so that a caller can refuse in one statement.
  auto fail = [&](std::string param, std::string message) -> std::optional<Fault> {
    *error = FaultError{std::move(message), std::move(param)};
    return std::nullopt;
  };
  if (!j.is_object()) return fail("", "each fault must be a JSON object");
  Fault f;
  // Record which members were present, since the defaults in Fault cannot show it: a status of 200
  // or an empty body may be given explicitly.
  bool has_action = false, has_status = false, has_ms = false, has_body = false;
  for (const auto& item : j.items()) {
    // Named references rather than a structured binding: the lambdas below
    // capture them, which clang accepts only from version 16 on.
    const std::string& key = item.key();
    const nlohmann::json& value = item.value();
    auto want_string = [&](std::string* out) {
      if (!value.is_string()) return false;
      *out = value.get<std::string>();
      return true;
    };
    auto want_int = [&](int64_t min, int64_t max, int64_t* out) {
      if (!value.is_number_integer()) return false;
      // An unsigned number too large for int64_t wraps to a negative one here, for example
      // 18446744073709551615 to -1. The range check still refuses it because no caller passes a
      // minimum below 0.
      int64_t v = value.get<int64_t>();
      if (v < min || v > max) return false;
      *out = v;
      return true;
    };
    if (key == "method") {
      if (!want_string(&f.method) || f.method.empty())
        return fail(key, "must be a method name or \"*\"");
      // Take compares methods exactly, so "post" has to be stored as "POST"; "*" passes through
      // unchanged.
      std::transform(f.method.begin(), f.method.end(), f.method.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    } else if (key == "path") {
      // Calling rfind with position 0 tests the first character only. An empty string fails it
      // too, so an empty path after the loop can only mean that the member was absent.
      if (!want_string(&f.path) || (f.path != "*" && f.path.rfind('/', 0) != 0)) {
        return fail(key, "must be a path starting with \"/\", or \"*\"");
      }
    } else if (key == "action") {
      std::string name;
      if (!want_string(&name)) return fail(key, "must be a string");
      auto it = std::find_if(std::begin(kActions), std::end(kActions),
                             [&](const ActionName& a) { return name == a.name; });
      if (it == std::end(kActions))
        return fail(key, "must be status, delay, close, stall or store_then_drop");
      f.action = it->action;
      has_action = true;
    } else if (key == "status") {
      int64_t status = 0;
      if (!want_int(200, 599, &status)) return fail(key, "must be an integer from 200 to 599");
      f.status = static_cast<int>(status);
      has_status = true;
    } else if (key == "body") {
      if (!want_string(&f.body)) return fail(key, "must be a string");
      has_body = true;
    } else if (key == "content_type") {
      if (!want_string(&f.content_type) || f.content_type.empty())
        return fail(key, "must be a non-empty string");
    } else if (key == "headers") {
      if (!value.is_object()) return fail(key, "must be an object of strings");
      for (const auto& [name, v] : value.items()) {
        if (!v.is_string() || !IsToken(name)) return fail(key, "must be an object of strings");
        std::string text = v.get<std::string>();
        // The explicit length of 3 keeps the NUL in the search set; built from the bare literal,
        // the view would end before it.
        if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
          return fail(key, "values must not hold CR, LF or NUL");
        }
        if (FramingHeader(name)) return fail(key, fmt::format("{} is set by the emulator", name));
        f.headers.emplace_back(name, std::move(text));
      }
    } else if (key == "ms") {
      if (!want_int(0, kMaxMs, &f.ms))
        return fail(key, fmt::format("must be an integer from 0 to {}", kMaxMs));
      has_ms = true;
    } else if (key == "chunked") {
      if (!value.is_boolean()) return fail(key, "must be true or false");
      f.chunked = value.get<bool>();
    } else if (key == "should_retry") {
      if (!value.is_boolean()) return fail(key, "must be true or false");
      f.should_retry = value.get<bool>();
    } else if (key == "retry_after") {
      int64_t seconds = 0;
      if (!want_int(0, 86400, &seconds)) return fail(key, "must be an integer from 0 to 86400");
      f.retry_after = seconds;
    } else if (key == "count") {
      if (!want_int(1, kMaxCount, &f.count))
        return fail(key, fmt::format("must be an integer from 1 to {}", kMaxCount));
    } else {
      return fail(key, "unknown member");
    }
  }
  // These checks wait until the loop is over because they relate members to each other, and the
  // loop meets them in the order of the JSON object, where "body" can come before "status".
  if (f.path.empty()) return fail("path", "is required");
  if (!has_action) return fail("action", "is required");
  if (f.action == FaultAction::kStatus && !has_status)
    return fail("status", "is required for the action status");
  if (f.action == FaultAction::kDelay && !has_ms)
    return fail("ms", "is required for the action delay");
  // A stall without "ms" gets the maximum of 600000, while an explicit 0 is kept.
  if (f.action == FaultAction::kStall && !has_ms) f.ms = kMaxMs;
  // Needs the final status: with 503 the body becomes an error object saying "Injected fault:
  // status 503", with 200 it is "{}". A body given as an empty string stays empty.
  if (!has_body) f.body = DefaultBody(f.status);
  return f;
}

}  // namespace

nlohmann::json Fault::ToJson() const {
  nlohmann::json j = {
      {"method", method}, {"path", path}, {"action", ActionToName(action)}, {"count", count}};
  // Members are written only for the actions they affect, so a delay shows "ms" but not the status
  // and body that the Fault also carries.
  if (action == FaultAction::kStatus || action == FaultAction::kStall) {
    j["status"] = status;
    j["body"] = body;
    j["content_type"] = content_type;
    nlohmann::json h = nlohmann::json::object();
    for (const auto& [name, value] : headers) h[name] = value;
    j["headers"] = h;
  }
  if (action == FaultAction::kDelay || action == FaultAction::kStall) j["ms"] = ms;
  if (action == FaultAction::kStall) j["chunked"] = chunked;
  if (action == FaultAction::kStatus) {
    j["should_retry"] = should_retry;
    if (retry_after) j["retry_after"] = *retry_after;
  }
  return j;
}

std::optional<std::vector<Fault>> ParseFaults(std::string_view json_text, FaultError* error) {
  // With exceptions off, a syntax error yields a discarded value instead of a throw, which the
  // next test turns into an ordinary refusal.
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    *error = FaultError{"the body is not valid JSON", ""};
    return std::nullopt;
  }
  std::vector<Fault> faults;
  // A single object is wrapped into an array of one so that both shapes share the loop. An empty
  // array is valid and yields an empty list, not an error.
  if (!j.is_array()) j = nlohmann::json::array({std::move(j)});
  for (const auto& item : j) {
    std::optional<Fault> f = ParseOne(item, error);
    // One bad item discards the faults parsed before it, so a caller never gets part of a script.
    if (!f) return std::nullopt;
    faults.push_back(std::move(*f));
  }
  return faults;
}

void FaultBook::Add(std::vector<Fault> faults) {
  std::lock_guard lock(mutex_);
  for (Fault& f : faults) faults_.push_back(std::move(f));
  pending_.store(faults_.size());
}

std::optional<Fault> FaultBook::Take(std::string_view method, std::string_view raw_path,
                                     std::string_view decoded_path) {
  // This is only a shortcut. A nonzero value proves nothing, since another thread may take the
  // last fault before the lock is held; the search below then just finds no match.
  if (pending_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Stored methods are upper case, like the methods that the server accepts.
    bool method_ok = it->method == "*" || it->method == method;
    if (!method_ok || !(PathMatches(it->path, raw_path) || PathMatches(it->path, decoded_path))) {
      continue;
    }
    // Copied before the count changes, because erase destroys the element. With a count of 2, the
    // first call leaves 1 in the list and the second removes the fault, so the next one in order
    // can match.
    Fault taken = *it;
    if (--it->count == 0) faults_.erase(it);
    pending_.store(faults_.size());
    return taken;
  }
  return std::nullopt;
}

std::vector<Fault> FaultBook::Pending() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void FaultBook::Clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  // Each change to the list updates this number under the same lock; left stale at zero, it would
  // make Take overlook pending faults.
  pending_.store(0);
}

}  // namespace tolvex::emulator
