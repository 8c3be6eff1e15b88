// What the emulator's sources share: the request and answer as the routes see them, the
// connection's interface to the routes, and the server's state (EmulatorServer::Impl).
// Internal to the emulator.
#pragma once

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "emulator/auth.h"
#include "emulator/faults.h"
#include "emulator/idempotency.h"
#include "emulator/rate_limit.h"
#include "emulator/server.h"
#include "emulator/store.h"

namespace tolvex::emulator {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kJson = "application/json";
// Bodies that are read only to be discarded (refusals) or parsed as JSON (admin).
inline constexpr uint64_t kSmallBodyLimit = 1 << 20;
inline constexpr auto kPoll = std::chrono::milliseconds(50);
inline constexpr size_t kChunk = 64 * 1024;

struct Field {
  std::string name, value;
};

// A request whose headers were read, as the routes see it.
struct Request {
  std::string method;
  std::string target;  // raw, as sent
  std::vector<Field> headers;
  std::string remote_addr;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool keep_alive = true;
  bool expect_continue = false;

  bool has_body() const { return chunked || content_length.value_or(0) > 0; }
  std::string_view raw_path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
  }
  std::string_view raw_query() const {
    std::string_view t = target;
    size_t q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  }
  const std::string* Find(std::string_view name) const {
    for (const Field& f : headers) {
      if (f.name.size() == name.size() && strncasecmp(f.name.data(), name.data(), name.size()) == 0)
        return &f.value;
    }
    return nullptr;
  }
  std::string Get(std::string_view name) const {
    const std::string* v = Find(name);
    return v ? *v : std::string();
  }
};

// A piece of a streamed answer body: literal text, or a slice of the stored content.
struct Segment {
  std::string text;
  uint64_t offset = 0, length = 0;
  bool literal = true;
};

// The stored content being served: in memory or an open file.
struct Source {
  std::shared_ptr<const std::string> bytes;
  int fd = -1;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

struct Answer {
  int status = 200;
  std::vector<Field> headers;
  std::string content_type = kJson;
  std::string body;
  std::shared_ptr<Source> source;  // set: the body is `segments`
  std::vector<Segment> segments;
  bool close = false;

  void Set(std::string name, std::string value) {
    for (Field& f : headers) {
      if (strcasecmp(f.name.c_str(), name.c_str()) == 0) {
        f.value = std::move(value);
        return;
      }
    }
    headers.push_back({std::move(name), std::move(value)});
  }
  bool Has(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const Field& f) {
      return strncasecmp(f.name.data(), name.data(), name.size()) == 0 &&
             f.name.size() == name.size();
    });
  }
  uint64_t length() const {
    if (!source) return body.size();
    uint64_t n = 0;
    for (const Segment& s : segments) n += s.literal ? s.text.size() : s.length;
    return n;
  }
};

struct PartInfo {
  std::string name;
  std::string filename;
  std::string content_type;
  uint64_t size = 0;
};

// What the server learns about one request while it handles it, for the journal and the log.
struct Exchange {
  Clock::time_point start = Clock::now();
  std::string request_id = "req_" + RandomAlphanumeric(14);
  std::string fault;  // the action of the fault applied, if any
  std::vector<PartInfo> parts;
  bool admin = false;             // admin requests stay out of the journal
  bool no_answer = false;         // the connection is dropped without an answer
  std::string idempotency_scope;  // set while this request owns an idempotency key
  std::string fingerprint;        // what the request asked for, when it carries a key
  bool key_in_record = false;     // the answer is durable in the upload's record already
  uint64_t generation = 0;        // the resets done when the request's head was read
};

// The connection ends without an answer (logged as a 500).
inline void NoAnswer(Exchange& ex, Answer& a) {
  ex.no_answer = true;
  a.status = 500;
  a.close = true;
}

inline void SetJson(Answer& a, int status, std::string body) {
  a.status = status;
  a.content_type = kJson;
  a.body = std::move(body);
}

void SetError(Answer& a, int status, std::string_view type, std::string_view message,
              std::string_view code = {}, std::string_view param = {});

inline void InvalidRequest(Answer& a, int status, std::string_view message,
                           std::string_view code = {}, std::string_view param = {}) {
  SetError(a, status, "invalid_request_error", message, code, param);
}

// At most 2 KiB of `text` with control and non-ASCII bytes as '?'; "-" when empty.
std::string SanitizeForLog(std::string_view text);

// Decodes %XX escapes; with `plus_as_space`, '+' is a space too (as in a query).
std::string DecodeUrl(std::string_view text, bool plus_as_space);

inline bool WildcardHost(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

// One request as the journal keeps it: plain strings, turned into JSON only when the journal
// is read.
struct JournalEntry {
  std::string request_id, method, path, query, fault;
  std::vector<std::pair<std::string, std::string>> headers;  // the key already masked
  std::vector<PartInfo> parts;
  int status = 0;
};

// The requests seen by the API routes, oldest first, for GET /__admin/requests. Bounded in
// entries and in bytes; the oldest go first.
class Journal {
 public:
  explicit Journal(size_t limit) : limit_(limit) {}
  // Keeps `entry`, dropping the oldest entries past the limits.
  void Add(JournalEntry entry);
  // The entries as the admin route lists them.
  std::string Dump() const;
  void Clear();
  bool enabled() const { return limit_ > 0; }

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  std::deque<JournalEntry> entries_;
  size_t bytes_ = 0;
};

// How a body read ended.
enum class BodyEnd { kDone, kTooLarge, kStopped, kBroken };

// Takes a piece of a request body; false stops the read.
using ChunkSink = std::function<bool(const char*, size_t)>;

// A connection as the routes and the server see it. Its steps run on the event loop of one
// thread, which serialises them; only Close may be called from elsewhere.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  // Closes the connection when it has no request under way, or whatever it does when
  // `force`. Any thread.
  virtual void Close(bool force) = 0;
  // Streams the request body to `sink`, reading at most `limit` bytes. Sends the interim
  // 100 Continue first when the client waits for it.
  virtual awaitable<BodyEnd> ReadBody(const ChunkSink& sink, uint64_t limit,
                                      const Request& req) = 0;
  // Reads and drops a body that the answer does not need, so the connection stays usable;
  // a body too large to be worth reading ends the connection after the answer instead.
  awaitable<void> Discard(const Request& req, Answer& a);
  // Waits up to `ms`; false when cut short by Stop or by a reset after `gen`.
  virtual awaitable<bool> Wait(std::chrono::milliseconds ms, uint64_t gen) = 0;
  // Sends the status line and headers, then nothing, until the client hangs up, the fault's
  // time passes, a reset or the server stops; the connection then ends.
  virtual awaitable<void> Stall(const Request& req, Exchange& ex, Answer& a,
                                const Fault& fault) = 0;
  // Whether the current request's client was sent 100 Continue.
  bool continue_sent() const { return continue_sent_; }

 protected:
  bool continue_sent_ = false;
};

struct EmulatorServer::Impl {
  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        journal(options.journal_limit),
        limiter(options.rate_limit > 0 ? std::make_unique<RateLimiter>(options.rate_limit)
                                       : nullptr) {}
  ~Impl() {
    // Pending connections unregister themselves while the event loops are torn down, so the
    // registry must outlive them.
    acceptor.reset();
    loops.clear();
  }

  const ServerOptions options;
  std::optional<ssl::context> tls;
  std::unique_ptr<FileStore> store;
  Journal journal;
  FaultBook faults;
  std::unique_ptr<IdempotencyStore> idempotency;
  std::unique_ptr<RateLimiter> limiter;  // null: no rate limit
  int port = 0;
  std::string base_url;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> generation{0};  // bumped by reset
  // Shared by a request while it keeps something (an upload, an idempotency answer, a journal
  // entry), exclusive during a reset.
  std::shared_mutex reset_mutex;

  std::mutex mutex;
  std::condition_variable cv;
  bool serving = false;                                                 // guarded by mutex
  std::unordered_map<Connection*, std::weak_ptr<Connection>> sessions;  // guarded by mutex
  std::thread thread;

  // One event loop per serving thread, each connection on one of them: a loop that a single
  // thread runs takes no locks to hand out its work, where one loop shared by every thread
  // made them contend for it on each step of each request. The first loop only accepts, so
  // that a request blocking its thread never holds up new connections.
  std::deque<asio::io_context> loops;
  size_t next_loop = 0;  // of the next connection; only the accepting coroutine uses it
  std::optional<tcp::acceptor> acceptor;

  // Accepts connections until Stop, each on one of the serving loops.
  awaitable<void> Accept();
  void Register(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    sessions.emplace(c.get(), c);
  }
  void Unregister(Connection* c) {
    std::lock_guard lock(mutex);
    sessions.erase(c);
    cv.notify_all();
  }
  void CloseSessions(bool force) {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex);
      for (auto& [ptr, weak] : sessions) {
        if (std::shared_ptr<Connection> c = weak.lock()) open.push_back(std::move(c));
      }
    }
    // Outside the lock: dropping the last reference ends a session, which unregisters.
    for (const auto& c : open) c->Close(force);
  }

  // Every request whose head was read and accepted comes here, admin and API alike. False
  // when the connection is to end at once (a fault took it over, the answer if any written).
  awaitable<bool> Handle(Connection& c, const Request& req, Exchange& ex, Answer& a);
  // The admin routes, loopback clients only.
  awaitable<void> HandleAdmin(Connection& c, const Request& req, Answer& a);
  // The API routes: scripted faults, then the route, authentication and the handler.
  awaitable<bool> HandleApi(Connection& c, const Request& req, Exchange& ex, Answer& a);
  awaitable<void> Upload(Connection& c, const Request& req, Exchange& ex, Answer& a);
  void Admin(const Request& req, const std::string& body, Answer& a);
  bool Authenticate(const Request& req, Answer& a) const;
  // Takes a token for the request's key; false with the 429 answer when there was none.
  bool WithinRate(const Request& req, Answer& a);
  void List(const Request& req, Answer& a) const;
  void Retrieve(const Request& req, const std::string& id, Answer& a) const;
  void Contents(const Request& req, const std::string& id, Answer& a) const;
  std::string RecordJson(const Request& req, const StoredFile& file) const;
  // The scheme://host[:port] that records answered to `req` name in their "url".
  std::string UrlBase(const Request& req) const;
  // Keeps the answer for the request's idempotency key, or forgets the key; an answer that
  // cannot be kept becomes a 500, so that no retry is told what a restart would forget.
  void KeepAnswer(const Exchange& ex, Answer& a);
  void StorageError(Answer& a, const std::string& detail) const;
  // Uploads the seed folder's files.
  Status Seed();

  // Adds what every answer carries, and files the request in the journal.
  void Finish(const Request& req, const Exchange& ex, Answer& a);
  void Record(const Request& req, const Exchange& ex, const Answer& a);
  // A shared hold on reset_mutex when no reset came after `gen`, else an empty lock: what a
  // request began before a reset must not land in the state that follows it.
  std::shared_lock<std::shared_mutex> Current(uint64_t gen);
  void Log(const Request* req, const Exchange& ex, int status) const;
};

using Impl = EmulatorServer::Impl;

}  // namespace tolvex::emulator
