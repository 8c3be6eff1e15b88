#include "emulator/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <xxhash.h>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "emulator/auth.h"
#include "emulator/faults.h"
#include "emulator/idempotency.h"
#include "emulator/multipart.h"
#include "emulator/store.h"

namespace tolvex::emulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr const char* kJson = "application/json";
constexpr int kListenBacklog = 1024;
// A request's line and header fields together, and the number of fields.
constexpr uint32_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxHeaderFields = 100;
// From a request's first byte to the end of its headers, whatever the pace.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
// An open connection with no request under way.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Each read of a body and each write of an answer.
constexpr auto kIoTimeout = std::chrono::seconds(30);
// On Stop: requests under way may finish within the grace; connections are cut at the end.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
constexpr auto kStopDeadline = std::chrono::milliseconds(1800);
// After a close with input still arriving: how long and how much of it is read and dropped.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 4 << 20;
constexpr size_t kLingerBuffer = 4096;
constexpr size_t kFirstRead = 4096;
// A multipart body carries the file part plus framing and small fields; the body may exceed
// the file limit by this much.
constexpr uint64_t kMultipartOverhead = 64 * 1024;
// Bodies that are read only to be discarded (refusals) or parsed as JSON (admin).
constexpr uint64_t kSmallBodyLimit = 1 << 20;
constexpr size_t kMaxPurposeBytes = 256;
constexpr size_t kMaxParts = 16;
constexpr int kDefaultListLimit = 10;
constexpr int kMaxListLimit = 100;
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxRanges = 16;
constexpr size_t kJournalBytes = size_t{16} << 20;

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
  uint64_t generation = 0;        // the resets done when the request's head was read
};

// The connection ends without an answer (logged as a 500).
void NoAnswer(Exchange& ex, Answer& a) {
  ex.no_answer = true;
  a.status = 500;
  a.close = true;
}

void SetJson(Answer& a, int status, std::string body) {
  a.status = status;
  a.content_type = kJson;
  a.body = std::move(body);
}

void SetError(Answer& a, int status, std::string_view type, std::string_view message,
              std::string_view code = {}, std::string_view param = {}) {
  nlohmann::ordered_json error;
  error["type"] = type;
  error["message"] = message;
  if (!code.empty()) error["code"] = code;
  if (!param.empty()) error["param"] = param;
  nlohmann::ordered_json body;
  body["error"] = std::move(error);
  SetJson(a, status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void InvalidRequest(Answer& a, int status, std::string_view message, std::string_view code = {},
                    std::string_view param = {}) {
  SetError(a, status, "invalid_request_error", message, code, param);
}

std::string SanitizeForLog(std::string_view text) {
  std::string out(text.substr(0, 2048));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return out.empty() ? "-" : out;
}

bool CarriesCredentials(const std::string& header_name) {
  return strcasecmp(header_name.c_str(), "Authorization") == 0 ||
         strcasecmp(header_name.c_str(), "Proxy-Authorization") == 0;
}

enum class Route { kNone, kFiles, kFilesSlash, kFile, kFileContents };

// Routes on the raw path so that an identifier holding an encoded "/" stays one segment.
Route MatchRoute(std::string_view raw_path, std::string* id) {
  constexpr std::string_view kFilesPath = "/v1/files";
  if (raw_path == kFilesPath) return Route::kFiles;
  if (raw_path.substr(0, kFilesPath.size() + 1) != "/v1/files/") return Route::kNone;
  std::string_view rest = raw_path.substr(kFilesPath.size() + 1);
  if (rest.empty()) return Route::kFilesSlash;
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos && rest.substr(slash) != "/contents") return Route::kNone;
  *id = httplib::detail::decode_url(std::string(rest.substr(0, slash)), false);
  if (id->empty()) return Route::kNone;
  return slash == std::string_view::npos ? Route::kFile : Route::kFileContents;
}

std::string_view AllowedMethods(Route route) {
  return route == Route::kFiles ? "GET, HEAD, POST" : "GET, HEAD";
}

bool MethodAllowed(Route route, const std::string& method) {
  if (method == "GET" || method == "HEAD") return true;
  return route == Route::kFiles && method == "POST";
}

std::string HostForUrl(const std::string& host) {
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

bool WildcardHost(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

// A Host header that can stand in a URL: host name or address and an optional port.
bool UsableHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

bool PeerHungUp(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// The ranges that a Range header asks of a body of `size` bytes.
struct Ranges {
  enum Kind { kWhole, kUnsatisfiable, kParts } kind = kWhole;
  std::vector<std::pair<uint64_t, uint64_t>> parts;  // first and last byte, inclusive
};

Ranges ParseRanges(std::string_view header, uint64_t size) {
  Ranges whole;  // a header that is not understood is ignored
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  header = trim(header);
  if (header.size() < 6 || strncasecmp(header.data(), "bytes=", 6) != 0) return whole;
  header.remove_prefix(6);
  auto number = [](std::string_view s, uint64_t* out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  Ranges r;
  r.kind = Ranges::kParts;
  size_t range_count = 0;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view range_spec = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (range_spec.empty()) continue;
    if (++range_count > kMaxRanges) return Ranges{Ranges::kUnsatisfiable, {}};
    size_t dash = range_spec.find('-');
    if (dash == std::string_view::npos) return whole;
    uint64_t first = 0, last = 0;
    if (dash == 0) {  // the last N bytes
      if (!number(range_spec.substr(1), &last)) return whole;
      if (last == 0 || size == 0) continue;
      r.parts.emplace_back(size - std::min(last, size), size - 1);
      continue;
    }
    if (!number(range_spec.substr(0, dash), &first)) return whole;
    if (dash + 1 == range_spec.size()) {
      last = UINT64_MAX;
    } else if (!number(range_spec.substr(dash + 1), &last) || last < first) {
      return whole;
    }
    if (first >= size) continue;
    r.parts.emplace_back(first, std::min(last, size - 1));
  }
  if (range_count == 0) return whole;
  if (r.parts.empty()) r.kind = Ranges::kUnsatisfiable;
  return r;
}

}  // namespace

// One request as the journal keeps it: plain strings, turned into JSON only when the journal
// is read.
struct JournalEntry {
  std::string request_id, method, path, query, fault;
  std::vector<std::pair<std::string, std::string>> headers;  // the key already masked
  std::vector<PartInfo> parts;
  int status = 0;

  size_t bytes() const {
    size_t n = sizeof(*this) + request_id.size() + method.size() + path.size() + query.size() +
               fault.size();
    for (const auto& [name, value] : headers) n += name.size() + value.size() + 64;
    for (const PartInfo& p : parts)
      n += p.name.size() + p.filename.size() + p.content_type.size() + 64;
    return n;
  }
};

// The requests seen by the API routes, oldest first, for GET /__admin/requests. Bounded in
// entries and in bytes; the oldest go first.
class Journal {
 public:
  explicit Journal(size_t limit) : limit_(limit) {}
  void Add(JournalEntry entry) {
    std::lock_guard lock(mutex_);
    bytes_ += entry.bytes();
    entries_.push_back(std::move(entry));
    while (!entries_.empty() && (entries_.size() > limit_ || bytes_ > kJournalBytes)) {
      bytes_ -= entries_.front().bytes();
      entries_.pop_front();
    }
  }
  std::string Dump() const {
    nlohmann::json list = {{"object", "list"}, {"data", nlohmann::json::array()}};
    {
      std::lock_guard lock(mutex_);
      for (const JournalEntry& e : entries_) {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [name, value] : e.headers) {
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
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    bytes_ = 0;
  }
  bool enabled() const { return limit_ > 0; }

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  std::deque<JournalEntry> entries_;
  size_t bytes_ = 0;
};

// A connection as the server sees it from outside its event loop.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection when it has no request under way, or whatever it does when
  // `force`. Any thread.
  virtual void Close(bool force) = 0;
};

struct EmulatorServer::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)), journal(options.journal_limit) {}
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
  int port = 0;
  std::string base_url;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> generation{0};  // bumped by reset
  // Shared by a request while it keeps something (an upload, an idempotency answer, a journal
  // entry), exclusive during a reset.
  std::shared_mutex reset_mutex;

  std::mutex mutex;
  std::condition_variable cv;
  bool serving = false;                                                   // guarded by mutex
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;  // guarded by mutex
  std::thread thread;

  // One event loop per serving thread, each connection on one of them: a loop that a single
  // thread runs takes no locks to hand out its work, where one loop shared by every thread
  // made them contend for it on each step of each request. The first loop only accepts, so
  // that a request blocking its thread never holds up new connections.
  std::deque<asio::io_context> loops;
  size_t next_loop = 0;  // of the next connection; only the accepting coroutine uses it
  std::optional<tcp::acceptor> acceptor;

  awaitable<void> Accept();
  void Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mutex);
    sessions.emplace(s.get(), s);
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(mutex);
    sessions.erase(s);
    cv.notify_all();
  }
  void CloseSessions(bool force) {
    std::vector<std::shared_ptr<SessionBase>> open;
    {
      std::lock_guard lock(mutex);
      for (auto& [ptr, weak] : sessions) {
        if (std::shared_ptr<SessionBase> s = weak.lock()) open.push_back(std::move(s));
      }
    }
    // Outside the lock: dropping the last reference ends a session, which unregisters.
    for (const auto& s : open) s->Close(force);
  }

  // The routes that need no body streaming.
  void Admin(const Request& req, const std::string& body, Answer& a);
  bool Authenticate(const Request& req, Answer& a) const;
  void List(const Request& req, Answer& a) const;
  void Retrieve(const Request& req, const std::string& id, Answer& a) const;
  void Contents(const Request& req, const std::string& id, Answer& a) const;
  std::string RecordJson(const Request& req, const StoredFile& file) const;
  void StorageError(Answer& a, const std::string& detail) const;
  Status Seed();

  void Record(const Request& req, const Exchange& ex, const Answer& a);
  // A shared hold on reset_mutex when no reset came after `gen`, else an empty lock: what a
  // request began before a reset must not land in the state that follows it.
  std::shared_lock<std::shared_mutex> Current(uint64_t gen);
  void Log(const Request* req, const Exchange& ex, int status) const;
};

namespace {

using Impl = EmulatorServer::Impl;

// How a body read ended.
enum class BodyEnd { kDone, kTooLarge, kStopped, kBroken };

// Serves one connection: reads requests one after another, hands them to the routes and
// writes the answers. Runs on the event loop of one thread, which serialises its steps.
template <class Stream>
class Session final : public SessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(Impl& server, Stream stream, std::string remote)
      : server_(server), stream_(std::move(stream)), remote_(std::move(remote)) {}
  ~Session() override { server_.Unregister(this); }

  void Close(bool force) override {
    asio::post(lowest().get_executor(), [self = shared_from_this(), this, force] {
      if (force || idle_) {
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
      }
    });
  }

  awaitable<void> Run() {
    error_code ec;
    if constexpr (kTls) {
      lowest().expires_after(kHandshakeTimeout);
      co_await stream_.async_handshake(ssl::stream_base::server,
                                       asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
    while (!server_.stopping) {
      if (!co_await Serve()) break;
    }
    error_code ignored;
    if (linger_ && lowest().socket().is_open() && !server_.stopping) {
      // A close with unread input resets the connection, and a reset can destroy the answer
      // before the client reads it (a 401, 413 or 431 sent while the client is still sending).
      // So: end the sending side, then drop what still arrives for a short while. Over TLS
      // this takes the place of the close_notify exchange, which would wait on the very
      // records left unread: the answer is whole, and says that the connection closes.
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      lowest().expires_after(kLinger);
      auto sink = std::make_unique<char[]>(kLingerBuffer);
      for (size_t drained = 0; drained < kLingerBytes;) {
        size_t n = co_await lowest().async_read_some(asio::buffer(sink.get(), kLingerBuffer),
                                                     asio::redirect_error(use_awaitable, ignored));
        if (ignored) break;
        drained += n;
      }
    } else if constexpr (kTls) {
      lowest().expires_after(std::chrono::milliseconds(200));
      co_await stream_.async_shutdown(asio::redirect_error(use_awaitable, ignored));
    }
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Reads and answers one request; false when the connection is to end.
  awaitable<bool> Serve() {
    error_code ec;
    idle_ = true;
    continue_sent_ = false;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // Bodies are bounded per route as they are read. (Beast 1.74 compares the length with an
    // empty optional limit as if it were exceeded, so "none" is spelled as the largest value.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    if (buffer_.size() == 0) {
      // A large request's buffer is not kept by a connection that waits.
      if (buffer_.capacity() > 4096) buffer_.shrink_to_fit();
      // Idle until the first byte; the headers' time limit starts then. The first read takes
      // up to a page, so that a small request (a form, a file of a few KiB) comes in one call.
      lowest().expires_after(kIdleTimeout);
      size_t n = co_await stream_.async_read_some(buffer_.prepare(kFirstRead),
                                                  asio::redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      buffer_.commit(n);
    }
    idle_ = false;
    if (server_.stopping) co_return false;
    lowest().expires_after(kHeaderTimeout);
    co_await http::async_read_header(stream_, buffer_, *parser_,
                                     asio::redirect_error(use_awaitable, ec));
    Exchange ex;
    Answer a;
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        InvalidRequest(a, 431, "The request headers are too large.");
      } else if (ec == http::error::end_of_stream || ec == asio::error::eof ||
                 ec == beast::error::timeout || ec == asio::error::operation_aborted ||
                 ec == asio::error::connection_reset) {
        co_return false;
      } else {
        InvalidRequest(a, 400, "The request is not valid HTTP.");
      }
      co_await Refuse(ex, a);
      co_return false;
    }

    Request req;
    if (!BuildRequest(&req, a)) {
      co_await Refuse(ex, a);
      co_return false;
    }
    ex.generation = server_.generation;
    const bool head = req.method == "HEAD";
    std::string_view raw_path = req.raw_path();
    if (raw_path == "/__admin" || raw_path.rfind("/__admin/", 0) == 0) {
      ex.admin = true;
      co_await HandleAdmin(req, a);
    } else if (!co_await HandleApi(req, ex, a)) {
      co_return false;  // the answer, if any, was written by a fault
    }
    Finish(req, ex, a);
    if (!ex.idempotency_scope.empty()) {
      // After a reset the key may belong to a newer request: this one leaves it alone.
      if (std::shared_lock hold = server_.Current(ex.generation)) {
        // Server errors and unread requests are not kept: a retry may then succeed.
        if (a.status >= 500 || ex.fingerprint.empty()) {
          server_.idempotency->Abandon(ex.idempotency_scope);
        } else {
          server_.idempotency->Finish(ex.idempotency_scope,
                                      {ex.fingerprint, a.status, a.body, ex.request_id, 0});
        }
      }
    }
    // Handled in full (an upload stored, its answer kept for its key), then dropped.
    if (ex.fault == "store_then_drop") {
      ex.no_answer = true;
      a.close = true;
    }
    if (!parser_->is_done()) a.close = true;  // an unread body would be taken for a request
    const bool keep = req.keep_alive && !a.close && !server_.stopping;
    bool written = ex.no_answer ? false : co_await Write(a, head, keep);
    server_.Log(&req, ex, a.status);
    linger_ = written && !keep;
    co_return written&& keep;
  }

  // Adds what every answer carries, and files the request in the journal. A reset since the
  // request began cleared the journal of its time, so the request stays out of it.
  void Finish(const Request& req, const Exchange& ex, Answer& a) {
    if (!a.Has("Request-Id")) a.Set("Request-Id", ex.request_id);
    if (const std::string* v = req.Find("Tolvex-Version"); v && !a.Has("Tolvex-Version")) {
      a.Set("Tolvex-Version", *v);
    }
    if (ex.admin) return;
    if (std::shared_lock hold = server_.Current(ex.generation)) server_.Record(req, ex, a);
  }

  // Answers a request that could not be read as one, and closes.
  awaitable<void> Refuse(Exchange& ex, Answer& a) {
    a.Set("Request-Id", ex.request_id);
    a.close = true;
    linger_ = co_await Write(a, false, false);
    server_.Log(nullptr, ex, a.status);
  }

  // Checks the framing and turns the parsed head into a Request; false with the refusal in
  // `a` when the request must not be served.
  bool BuildRequest(Request* req, Answer& a) {
    const auto& head = parser_->get();
    req->method = std::string(head.method_string());
    req->target = std::string(head.target());
    req->remote_addr = remote_;
    req->keep_alive = head.keep_alive();
    size_t lengths = 0, encodings = 0;
    std::string encoding;
    for (const auto& f : head) {
      req->headers.push_back({std::string(f.name_string()), std::string(f.value())});
      if (f.name() == http::field::content_length) ++lengths;
      if (f.name() == http::field::transfer_encoding) {
        ++encodings;
        encoding = std::string(f.value());
      }
      if (f.name() == http::field::expect) {
        req->expect_continue = beast::iequals(f.value(), "100-continue");
      }
    }
    if (req->headers.size() > kMaxHeaderFields) {
      InvalidRequest(a, 431,
                     fmt::format("The request has more than {} header fields.", kMaxHeaderFields));
      return false;
    }
    if (head.method() == http::verb::unknown || req->target.empty() || req->target[0] != '/' ||
        (head.version() != 10 && head.version() != 11)) {
      InvalidRequest(a, 400, "The request is not valid HTTP.");
      return false;
    }
    // One length, digits only; or one coding, chunked alone; never both. Anything else could
    // be read differently by another hop, so the connection cannot be trusted past it.
    if (lengths > 1 || encodings > 1 || (lengths > 0 && encodings > 0)) {
      InvalidRequest(a, 400, "Conflicting Content-Length and Transfer-Encoding headers.");
      return false;
    }
    if (lengths == 1) {
      std::string value = req->Get("Content-Length");
      if (value.empty() || !std::all_of(value.begin(), value.end(), ::isdigit)) {
        InvalidRequest(a, 400, "Malformed Content-Length header.");
        return false;
      }
      if (auto n = parser_->content_length()) req->content_length = *n;
    }
    if (encodings == 1) {
      if (!beast::iequals(encoding, "chunked")) {
        InvalidRequest(a, 400, "Only the chunked Transfer-Encoding is supported.");
        return false;
      }
      req->chunked = true;
    }
    return true;
  }

  // Streams the request body to `sink` (false from it stops), reading at most `limit` bytes.
  // Sends the interim 100 Continue first when the client waits for it.
  awaitable<BodyEnd> ReadBody(const std::function<bool(const char*, size_t)>& sink, uint64_t limit,
                              const Request& req) {
    if (parser_->is_done()) co_return BodyEnd::kDone;
    error_code ec;
    if (req.expect_continue && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(kIoTimeout);
      co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) co_return BodyEnd::kBroken;
    }
    if (chunk_.empty()) chunk_.resize(kChunk);
    uint64_t total = 0;
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      lowest().expires_after(kIoTimeout);
      co_await http::async_read(stream_, buffer_, *parser_,
                                asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return BodyEnd::kBroken;
      size_t n = chunk_.size() - body.size;
      total += n;
      if (total > limit) co_return BodyEnd::kTooLarge;
      if (n > 0 && !sink(chunk_.data(), n)) co_return BodyEnd::kStopped;
    }
    co_return BodyEnd::kDone;
  }

  // Reads and drops a body that the answer does not need, so the connection stays usable;
  // a body too large to be worth reading ends the connection after the answer instead.
  awaitable<void> Discard(const Request& req, Answer& a) {
    if (!req.has_body()) co_return;
    if (req.content_length.value_or(0) > kSmallBodyLimit) {
      a.close = true;
      co_return;
    }
    BodyEnd end = co_await ReadBody([](const char*, size_t) { return true; }, kSmallBodyLimit, req);
    if (end != BodyEnd::kDone) a.close = true;
  }

  awaitable<void> HandleAdmin(const Request& req, Answer& a) {
    std::string body;
    if (!IsLoopbackAddress(req.remote_addr) || req.method != "POST" ||
        req.raw_path() != "/__admin/faults") {
      co_await Discard(req, a);
    } else if (req.content_length.value_or(0) > kSmallBodyLimit ||
               co_await ReadBody(
                   [&](const char* d, size_t n) {
                     body.append(d, n);
                     return true;
                   },
                   kSmallBodyLimit, req) != BodyEnd::kDone) {
      a.close = true;
      co_return InvalidRequest(a, 400, "The fault description cannot be read (at most 1 MiB).");
    }
    server_.Admin(req, body, a);
  }

  // The API routes. False when the connection is to end at once (a fault took it over).
  awaitable<bool> HandleApi(const Request& req, Exchange& ex, Answer& a) {
    std::string_view raw_path = req.raw_path();
    std::string decoded = httplib::detail::decode_url(std::string(raw_path), false);
    if (std::optional<Fault> fault = server_.faults.Take(req.method, raw_path, decoded)) {
      switch (fault->action) {
        case FaultAction::kDelay:
          ex.fault = "delay";
          if (!co_await Wait(std::chrono::milliseconds(fault->ms), ex.generation) &&
              server_.generation != ex.generation) {
            // Whatever it would be answered from went with the reset.
            NoAnswer(ex, a);
            co_return true;
          }
          break;
        case FaultAction::kStatus:
          ex.fault = "status";
          co_await Discard(req, a);
          a.status = fault->status;
          a.content_type = fault->content_type;
          a.body = fault->body;
          for (const auto& [name, value] : fault->headers) a.Set(name, value);
          if (fault->should_retry) a.Set("Tolvex-Should-Retry", "true");
          if (fault->retry_after) a.Set("Retry-After", std::to_string(*fault->retry_after));
          co_return true;
        case FaultAction::kStoreThenDrop:
          ex.fault = "store_then_drop";
          break;
        case FaultAction::kClose:
          ex.fault = "close";
          NoAnswer(ex, a);
          co_return true;
        case FaultAction::kStall:
          ex.fault = "stall";
          co_await Stall(req, ex, a, *fault);
          co_return false;
      }
    }
    std::string id;
    Route route = MatchRoute(raw_path, &id);
    if (route == Route::kNone) {
      co_await Discard(req, a);
      InvalidRequest(a, 404,
                     fmt::format("Unrecognized request URL ({}: {}).", SanitizeForLog(req.method),
                                 SanitizeForLog(raw_path)));
      co_return true;
    }
    if (!MethodAllowed(route, req.method)) {
      co_await Discard(req, a);
      a.Set("Allow", std::string(AllowedMethods(route)));
      InvalidRequest(
          a, 405,
          fmt::format("{} is not allowed on {}; allowed: {}.", SanitizeForLog(req.method),
                      SanitizeForLog(raw_path), AllowedMethods(route)));
      co_return true;
    }
    const bool upload = route == Route::kFiles && req.method == "POST";
    if (!server_.Authenticate(req, a)) {
      // A client waiting for the go-ahead is told no before it sends the body.
      if (upload && req.expect_continue && !continue_sent_) {
        a.close = true;
      } else {
        co_await Discard(req, a);
      }
      co_return true;
    }
    if (upload) {
      co_await Upload(req, ex, a);
      co_return true;
    }
    co_await Discard(req, a);
    switch (route) {
      case Route::kFiles:
      case Route::kFilesSlash:
        server_.List(req, a);
        break;
      case Route::kFile:
        server_.Retrieve(req, id, a);
        break;
      case Route::kFileContents:
        server_.Contents(req, id, a);
        break;
      case Route::kNone:
        break;
    }
    co_return true;
  }

  awaitable<void> Upload(const Request& req, Exchange& ex, Answer& a) {
    const ServerOptions& o = server_.options;
    std::optional<std::string> boundary = MultipartReader::Boundary(req.Get("Content-Type"));
    if (!boundary) {
      co_await Discard(req, a);
      co_return InvalidRequest(
          a, 400, "The body must be multipart/form-data with the fields purpose and file.");
    }
    const uint64_t body_limit = o.max_upload_bytes + kMultipartOverhead;
    auto too_large = [&] {
      a.close = true;
      InvalidRequest(
          a, 413,
          fmt::format("The file exceeds the maximum upload size of {} bytes.", o.max_upload_bytes),
          "file_too_large", "file");
    };
    auto field_too_large = [&](const std::string& name) {
      a.close = true;
      InvalidRequest(a, 413,
                     fmt::format("The field {} is too large: a field other than file holds at "
                                 "most {} bytes, and the whole body at most {} bytes.",
                                 SanitizeForLog(name), kSmallBodyLimit, body_limit),
                     "parameter_too_large", name);
    };
    if (req.content_length.value_or(0) > body_limit) co_return too_large();  // refused unread
    if (!req.has_body()) co_return InvalidRequest(a, 400, "The multipart/form-data body is empty.");

    // A retry with the key of a request already answered gets that answer again, and one
    // that comes while the first is under way is told to retry.
    std::optional<IdempotencyStore::Saved> replay;
    if (const std::string* key = req.Find("Idempotency-Key"); key && !key->empty()) {
      std::optional<BasicCredentials> credentials =
          ParseBasicAuthorization(req.Get("Authorization"));
      const std::string scope = IdempotencyStore::Scope(credentials ? credentials->user : "", *key);
      IdempotencyStore::Saved saved;
      IdempotencyStore::Begin begin;
      {
        // Owning a key that a reset already forgot would block it until the next reset.
        std::shared_lock hold = server_.Current(ex.generation);
        if (!hold) co_return NoAnswer(ex, a);
        begin = server_.idempotency->Start(scope, &saved);
      }
      switch (begin) {
        case IdempotencyStore::Begin::kInProgress:
          co_await Discard(req, a);
          a.Set("Tolvex-Should-Retry", "true");
          co_return SetError(a, 409, "idempotency_error",
                             "A request with this idempotency key is still being processed; "
                             "retry later.");
        case IdempotencyStore::Begin::kDone:
          replay = std::move(saved);
          break;
        case IdempotencyStore::Begin::kNew:
          ex.idempotency_scope = scope;
          break;
      }
    }
    const bool keyed = replay || !ex.idempotency_scope.empty();
    // The file's content in the fingerprint of a keyed request: a 128-bit XXH3, since
    // SHA-256 (about 1.5 GB/s) made a keyed upload of a large file a fifth slower than one
    // without a key. Telling one file from another needs no resistance to an attacker here:
    // both requests come with the same secret key.
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> digest(
        keyed ? XXH3_createState() : nullptr, XXH3_freeState);
    if (digest) XXH3_128bits_reset(digest.get());

    enum class Part { kPurpose, kFile, kOther } current = Part::kOther;
    std::string purpose, filename;
    int purpose_parts = 0, file_parts = 0;
    uint64_t field_bytes = 0;  // of the current part, when it is neither purpose nor file
    std::unique_ptr<UploadSink> sink;
    bool over_limit = false, repeated_file = false;
    std::string store_error;

    MultipartReader reader(
        *boundary, MultipartReader::Limits{.max_parts = kMaxParts},
        [&](const PartHead& part) {
          ex.parts.push_back({part.name, part.filename.value_or(""), part.content_type, 0});
          current = Part::kOther;
          field_bytes = 0;
          if (part.name == "purpose") {
            ++purpose_parts;
            purpose.clear();
            current = Part::kPurpose;
          } else if (part.name == "file" && file_parts > 0) {
            // Refused at its header, before any of its content is read: whatever its size, it is
            // one file too many.
            repeated_file = true;
            return false;
          } else if (part.name == "file") {
            ++file_parts;
            Result<std::unique_ptr<UploadSink>> s =
                server_.store->BeginUpload(std::min(req.content_length.value_or(0), body_limit));
            if (!s.ok()) {
              store_error = s.error();
              return false;
            }
            sink = std::move(s.value());
            filename = part.filename.value_or("");
            current = Part::kFile;
          }
          return true;
        },
        [&](const char* data, size_t n) {
          ex.parts.back().size += n;
          switch (current) {
            case Part::kFile:
              if (digest) XXH3_128bits_update(digest.get(), data, n);
              if (sink->size() + n > o.max_upload_bytes) {
                over_limit = true;
                return false;
              }
              if (!sink->Append(data, n)) {
                store_error = "cannot write the upload to the data directory";
                return false;
              }
              return true;
            case Part::kPurpose:
              // Kept one byte past the longest purpose: enough to know it is not an allowed one.
              if (purpose.size() <= kMaxPurposeBytes) {
                purpose.append(data, std::min(n, kMaxPurposeBytes + 1 - purpose.size()));
              }
              return true;
            case Part::kOther:
              field_bytes += n;
              over_limit = field_bytes > kSmallBodyLimit;
              return !over_limit;
          }
          return true;
        });
    BodyEnd end = co_await ReadBody(
        [&](const char* data, size_t n) { return reader.Feed(data, n); }, body_limit, req);
    if (end == BodyEnd::kTooLarge || over_limit) {
      // The limit was passed in the part being read: a field is not the file.
      if (current == Part::kFile || ex.parts.empty()) co_return too_large();
      co_return field_too_large(ex.parts.back().name);
    }
    if (end != BodyEnd::kDone || !reader.complete()) {
      if (end != BodyEnd::kDone) a.close = true;
      if (repeated_file) {
        co_return InvalidRequest(a, 400, "Only one file can be uploaded per request.",
                                 "parameter_invalid", "file");
      }
      if (!store_error.empty()) co_return server_.StorageError(a, store_error);
      if (reader.error() == "too many parts") {
        co_return InvalidRequest(
            a, 400, fmt::format("The multipart/form-data body has more than {} parts.", kMaxParts));
      }
      co_return InvalidRequest(a, 400, "Malformed multipart/form-data body.");
    }

    if (digest) {
      // The same request: method, path and parameters, whatever the multipart framing.
      XXH128_canonical_t hash;
      XXH128_canonicalFromHash(&hash, XXH3_128bits_digest(digest.get()));
      ex.fingerprint = IdempotencyStore::Hash(fmt::format(
          "{}\n{}\n{}\n{}\n{}\n{}\n{}", req.method, req.raw_path(), purpose_parts, purpose,
          file_parts, filename,
          std::string_view(reinterpret_cast<const char*>(hash.digest), sizeof hash.digest)));
    }
    if (replay) {
      if (replay->fingerprint != ex.fingerprint) {
        co_return SetError(a, 400, "idempotency_error",
                           "Keys for idempotent requests can only be used with the same "
                           "parameters they were first used with.");
      }
      a.status = replay->status;
      a.body = replay->body;
      a.Set("Idempotent-Replayed", "true");
      a.Set("Request-Id", replay->request_id);
      co_return;
    }

    const std::vector<std::string>& allowed = o.purposes;
    if (purpose_parts == 0) {
      co_return InvalidRequest(a, 400, "Missing required param: purpose.", "parameter_missing",
                               "purpose");
    }
    if (purpose_parts > 1) {
      co_return InvalidRequest(a, 400, "The param purpose was given more than once.",
                               "parameter_invalid", "purpose");
    }
    if (std::find(allowed.begin(), allowed.end(), purpose) == allowed.end()) {
      co_return InvalidRequest(
          a, 400, fmt::format("Invalid purpose: must be one of {}.", fmt::join(allowed, ", ")),
          "parameter_invalid", "purpose");
    }
    if (file_parts == 0) {
      co_return InvalidRequest(a, 400, "Missing required param: file.", "parameter_missing",
                               "file");
    }
    if (sink->size() == 0) {
      co_return InvalidRequest(a, 400, "The file is empty.", "parameter_invalid_empty", "file");
    }
    std::shared_lock hold = server_.Current(ex.generation);
    // A reset while the body arrived: the upload would land in the store the reset emptied.
    if (!hold) co_return NoAnswer(ex, a);
    Result<std::shared_ptr<const StoredFile>> stored =
        server_.store->Commit(std::move(sink), std::move(purpose), std::move(filename));
    if (!stored.ok()) co_return server_.StorageError(a, stored.error());
    SetJson(a, 200, server_.RecordJson(req, *stored.value()));
  }

  // Sends the status line and headers, then nothing, until the client hangs up, the fault's
  // time passes, a reset or the server stops; the connection then ends.
  awaitable<void> Stall(const Request& req, Exchange& ex, Answer& a, const Fault& fault) {
    co_await Discard(req, a);
    a.status = fault.status;
    for (const auto& [name, value] : fault.headers) a.Set(name, value);
    Finish(req, ex, a);
    http::response<http::empty_body> res{static_cast<http::status>(a.status), 11};
    for (const Field& f : a.headers) res.set(f.name, f.value);
    res.set(http::field::content_type, fault.content_type);
    if (fault.chunked) {
      res.chunked(true);
    } else {
      res.content_length(fault.body.empty() ? 1 : fault.body.size());
    }
    http::response_serializer<http::empty_body> sr{res};
    error_code ec;
    lowest().expires_after(kIoTimeout);
    co_await http::async_write_header(stream_, sr, asio::redirect_error(use_awaitable, ec));
    if (!ec && fault.chunked && !fault.body.empty()) {
      co_await asio::async_write(stream_, http::make_chunk(asio::buffer(fault.body)),
                                 asio::redirect_error(use_awaitable, ec));
    }
    server_.Log(&req, ex, a.status);
    if (ec) co_return;
    lowest().expires_never();
    const int fd = lowest().socket().native_handle();
    auto deadline = Clock::now() + std::chrono::milliseconds(fault.ms);
    asio::steady_timer timer(lowest().get_executor());
    while (Clock::now() < deadline && !PeerHungUp(fd) && !server_.stopping &&
           server_.generation == ex.generation && lowest().socket().is_open()) {
      timer.expires_after(kPoll);
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // Waits up to `ms`; false when cut short by Stop or by a reset after `generation`.
  awaitable<bool> Wait(std::chrono::milliseconds ms, uint64_t gen) {
    asio::steady_timer timer(lowest().get_executor());
    auto deadline = Clock::now() + ms;
    error_code ec;
    for (;;) {
      if (server_.stopping || server_.generation != gen) co_return false;
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) co_return true;
      timer.expires_after(std::min<Clock::duration>(left, kPoll));
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // Writes an answer: its head, then (unless `head_only`) its body, from memory or streamed
  // from the stored content a chunk at a time. False when the connection failed.
  awaitable<bool> Write(Answer& a, bool head_only, bool keep_alive) {
    error_code ec;
    if (!a.source && !head_only) {
      // Head and body in one write: one system call, one packet for a small answer.
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      for (const Field& f : a.headers) res.set(f.name, f.value);
      if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
      res.keep_alive(keep_alive);
      // No body may go with these (the serializer refuses one), whatever a
      // fault scripted.
      if (a.status != 204 && a.status != 304) res.body() = std::move(a.body);
      res.prepare_payload();
      lowest().expires_after(kIoTimeout);
      co_await http::async_write(stream_, res, asio::redirect_error(use_awaitable, ec));
      co_return !ec;
    }
    http::response<http::buffer_body> res{static_cast<http::status>(a.status), 11};
    for (const Field& f : a.headers) res.set(f.name, f.value);
    if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
    res.keep_alive(keep_alive);
    const uint64_t length = a.length();
    res.content_length(length);
    http::response_serializer<http::buffer_body> sr{res};
    lowest().expires_after(kIoTimeout);
    if (head_only || length == 0) {
      co_await http::async_write_header(stream_, sr, asio::redirect_error(use_awaitable, ec));
      co_return !ec;
    }
    auto send = [&](const char* data, size_t n, bool more) -> awaitable<bool> {
      res.body().data = const_cast<char*>(data);
      res.body().size = n;
      res.body().more = more;
      lowest().expires_after(kIoTimeout);
      co_await http::async_write(stream_, sr, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      co_return !ec;
    };
    if (chunk_.empty()) chunk_.resize(kChunk);
    for (const Segment& s : a.segments) {
      if (s.literal) {
        if (!co_await send(s.text.data(), s.text.size(), true)) co_return false;
        continue;
      }
      for (uint64_t done = 0; done < s.length;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(s.length - done, kChunk));
        const char* data;
        if (a.source->bytes) {
          data = a.source->bytes->data() + s.offset + done;
        } else {
          ssize_t got =
              ::pread(a.source->fd, chunk_.data(), n, static_cast<off_t>(s.offset + done));
          if (got <= 0) co_return false;
          n = static_cast<size_t>(got);
          data = chunk_.data();
        }
        if (!co_await send(data, n, true)) co_return false;
        done += n;
      }
    }
    co_return co_await send(nullptr, 0, false);
  }

  Impl& server_;
  Stream stream_;
  const std::string remote_;
  beast::flat_buffer buffer_{kMaxHeaderBytes + 4096};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::vector<char> chunk_;
  std::atomic<bool> idle_{true};
  bool continue_sent_ = false;
  bool linger_ = false;  // the connection ends after an answer, with input maybe still coming
};

}  // namespace

awaitable<void> Impl::Accept() {
  asio::steady_timer pause(loops.front());
  for (;;) {
    error_code ec;
    asio::io_context& loop = loops[1 + next_loop++ % (loops.size() - 1)];
    // One thread runs `loop`, so the connection's steps need no strand to stay in order.
    tcp::socket socket =
        co_await acceptor->async_accept(loop, asio::redirect_error(use_awaitable, ec));
    if (stopping || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: wait for connections to end rather than spin.
      pause.expires_after(kPoll);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::string remote = socket.remote_endpoint(ec).address().to_string();
    if (ec) continue;
    auto executor = socket.get_executor();
    std::shared_ptr<SessionBase> session;
    auto spawn = [&](auto s) {
      session = s;
      Register(session);
      asio::co_spawn(
          executor, [s]() -> awaitable<void> { co_await s->Run(); }, asio::detached);
    };
    if (tls) {
      using TlsStream = beast::ssl_stream<beast::tcp_stream>;
      spawn(std::make_shared<Session<TlsStream>>(
          *this, TlsStream(beast::tcp_stream(std::move(socket)), *tls), std::move(remote)));
    } else {
      spawn(std::make_shared<Session<beast::tcp_stream>>(
          *this, beast::tcp_stream(std::move(socket)), std::move(remote)));
    }
  }
}

std::string Impl::RecordJson(const Request& req, const StoredFile& file) const {
  // On every address without a public URL, the records point where the client reached us.
  if (!options.public_url.empty() || !WildcardHost(options.host)) return file.json;
  std::string host = req.Get("Host");
  if (!UsableHost(host)) return file.json;
  std::string own = fmt::format("\"url\":\"{}/", base_url);
  size_t at = file.json.find(own);
  if (at == std::string::npos) return file.json;
  std::string json = file.json;
  json.replace(at, own.size(), fmt::format("\"url\":\"{}://{}/", tls ? "https" : "http", host));
  return json;
}

void Impl::StorageError(Answer& a, const std::string& detail) const {
  // The detail names server paths: it goes to the operator, never to the client.
  fmt::print(stderr, "tolvex-emulator: storage error: {}\n", detail);
  a.close = true;
  SetError(a, 500, "api_error", "Could not store the upload.");
}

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
  if (!keys.empty() && std::find(keys.begin(), keys.end(), credentials->user) == keys.end()) {
    InvalidRequest(a, 401, fmt::format("Invalid API Key provided: {}", MaskKey(credentials->user)));
    return false;
  }
  return true;
}

void Impl::List(const Request& req, Answer& a) const {
  httplib::Params params;
  httplib::detail::parse_query_text(std::string(req.raw_query()), params);
  auto param = [&](const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  int limit = kDefaultListLimit;
  if (params.count("limit")) {
    std::string text = param("limit");
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || limit < 1 ||
        limit > kMaxListLimit) {
      return InvalidRequest(
          a, 400, fmt::format("Invalid limit: must be an integer from 1 to {}.", kMaxListLimit),
          "parameter_invalid_integer", "limit");
    }
  }
  FileStore::ListQuery query{static_cast<size_t>(limit), param("starting_after"),
                             param("ending_before"), param("purpose")};
  if (!query.starting_after.empty() && !query.ending_before.empty()) {
    return InvalidRequest(a, 400, "Give at most one of starting_after and ending_before.",
                          "parameter_invalid", "ending_before");
  }
  Result<FileStore::Page> page = store->List(query);
  if (!page.ok()) {
    return InvalidRequest(a, 400, fmt::format("No such file upload for {}.", page.error()),
                          "resource_missing", page.error());
  }
  std::string body = R"({"object":"list","data":[)";
  for (size_t i = 0; i < page.value().files.size(); ++i) {
    if (i > 0) body += ',';
    body += RecordJson(req, *page.value().files[i]);
  }
  body += R"(],"has_more":)";
  body += page.value().has_more ? "true" : "false";
  body += R"(,"url":"/v1/files"})";
  SetJson(a, 200, std::move(body));
}

void Impl::Retrieve(const Request& req, const std::string& id, Answer& a) const {
  std::shared_ptr<const StoredFile> file = store->Find(id);
  if (!file) {
    return InvalidRequest(a, 404, fmt::format("No such file upload: '{}'", SanitizeForLog(id)),
                          "resource_missing", "id");
  }
  SetJson(a, 200, RecordJson(req, *file));
}

void Impl::Contents(const Request& req, const std::string& id, Answer& a) const {
  std::shared_ptr<const StoredFile> file = store->Find(id);
  if (!file) {
    return InvalidRequest(a, 404, fmt::format("No such file upload: '{}'", SanitizeForLog(id)),
                          "resource_missing", "id");
  }
  const uint64_t size = file->record.size;
  Ranges ranges;
  // Without validators to compare, a conditional range request gets the whole content.
  if (const std::string* range = req.Find("Range"); range && !req.Find("If-Range")) {
    ranges = ParseRanges(*range, size);
  }
  a.Set("Accept-Ranges", "bytes");
  if (ranges.kind == Ranges::kUnsatisfiable) {
    a.Set("Content-Range", fmt::format("bytes */{}", size));
    return InvalidRequest(a, 416, "The requested range is not satisfiable.", "", "");
  }
  auto source = std::make_shared<Source>();
  if (file->bytes) {
    source->bytes = file->bytes;
  } else {
    // Opened now so that a reset deleting the file cannot fail a download that has begun.
    source->fd = ::open(file->blob.c_str(), O_RDONLY | O_CLOEXEC);
    if (source->fd < 0) return SetError(a, 500, "api_error", "The stored file cannot be read.");
  }
  a.status = 200;
  a.source = std::move(source);
  a.content_type = file->record.mimetype;
  if (ranges.kind == Ranges::kWhole) {
    a.segments.push_back({"", 0, size, false});
    return;
  }
  a.status = 206;
  if (ranges.parts.size() == 1) {
    auto [first, last] = ranges.parts[0];
    a.Set("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    a.segments.push_back({"", first, last - first + 1, false});
    return;
  }
  const std::string boundary = RandomAlphanumeric(24);
  for (auto [first, last] : ranges.parts) {
    a.segments.push_back(
        {fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                     boundary, file->record.mimetype, first, last, size)});
    a.segments.push_back({"", first, last - first + 1, false});
  }
  a.segments.push_back({fmt::format("\r\n--{}--\r\n", boundary)});
  a.content_type = "multipart/byteranges; boundary=" + boundary;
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

Status Impl::Seed() {
  if (!options.seed_dir) return Status();
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(*options.seed_dir, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  if (ec) return Status::Error(fmt::format("cannot read the seed folder: {}", ec.message()));
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    uint64_t size = fs::file_size(path, ec);
    if (ec || size == 0 || size > options.max_upload_bytes) {
      fmt::print(stderr, "tolvex-emulator: seed file {} skipped: empty or over the size limit\n",
                 path.filename().string());
      continue;
    }
    Result<std::unique_ptr<UploadSink>> sink = store->BeginUpload(size);
    if (!sink.ok()) return sink.status();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::Error(fmt::format("cannot read the seed file {}", path.string()));
    std::vector<char> buf(kChunk);
    ssize_t n;
    bool ok = true;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      ok = sink.value()->Append(buf.data(), static_cast<size_t>(n)) && ok;
    }
    ::close(fd);
    if (n < 0 || !ok)
      return Status::Error(fmt::format("cannot read the seed file {}", path.string()));
    Result<std::shared_ptr<const StoredFile>> stored =
        store->Commit(std::move(sink.value()), options.purposes.front(), path.filename().string());
    if (!stored.ok()) return stored.status();
  }
  return Status();
}

std::shared_lock<std::shared_mutex> Impl::Current(uint64_t gen) {
  std::shared_lock lock(reset_mutex);
  if (generation != gen) lock.unlock();
  return lock;
}

void Impl::Record(const Request& req, const Exchange& ex, const Answer& a) {
  if (!journal.enabled()) return;
  JournalEntry entry;
  entry.headers.reserve(req.headers.size());
  for (const Field& f : req.headers) {
    std::string shown = f.value;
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

EmulatorServer::EmulatorServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<EmulatorServer>> EmulatorServer::Create(ServerOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  // Every connection is a descriptor; the soft limit is often far below what the kernel allows.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  const ServerOptions& o = impl->options;
  if (!o.tls_cert.empty()) {
    ssl::context ctx(ssl::context::tls_server);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::no_compression);
    error_code ec;
    ctx.use_certificate_chain_file(o.tls_cert, ec);
    if (!ec) ctx.use_private_key_file(o.tls_key, ssl::context::pem, ec);
    if (ec) return Status::Error("cannot load the TLS certificate or private key");
    impl->tls.emplace(std::move(ctx));
  }
  for (int i = 0; i <= std::max(o.threads, 1); ++i) impl->loops.emplace_back(1);
  impl->acceptor.emplace(impl->loops.front());
  return std::unique_ptr<EmulatorServer>(new EmulatorServer(std::move(impl)));
}

EmulatorServer::~EmulatorServer() {
  Stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int EmulatorServer::port() const { return impl_->port; }
const std::string& EmulatorServer::base_url() const { return impl_->base_url; }
bool EmulatorServer::tls() const { return impl_->tls.has_value(); }

Result<int> EmulatorServer::Bind() {
  Impl& s = *impl_;
  const ServerOptions& o = s.options;
  auto fail = [&] { return Status::Error(fmt::format("cannot listen on {}:{}", o.host, o.port)); };
  error_code ec;
  tcp::resolver resolver(s.loops.front());
  auto endpoints = resolver.resolve(o.host, std::to_string(o.port),
                                    tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) return fail();
  tcp::endpoint endpoint = *endpoints.begin();
  tcp::acceptor& acceptor = *s.acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Not SO_REUSEPORT: two emulators must never end up sharing a port.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return fail();
  s.port = acceptor.local_endpoint(ec).port();
  s.base_url =
      !o.public_url.empty()
          ? o.public_url
          : fmt::format(
                "{}://{}:{}", tls() ? "https" : "http",
                HostForUrl(WildcardHost(o.host) ? (o.host == "::" ? "::1" : "127.0.0.1") : o.host),
                s.port);
  Result<std::unique_ptr<FileStore>> store = FileStore::Open(o.data_dir, s.base_url);
  if (!store.ok()) return store.status();
  s.store = std::move(store.value());
  s.idempotency = std::make_unique<IdempotencyStore>(
      o.data_dir ? std::optional<std::filesystem::path>(*o.data_dir / "idempotency")
                 : std::nullopt);
  if (Status loaded = s.idempotency->Load(); !loaded.ok()) return loaded;
  if (s.store->size() == 0) {
    if (Status seeded = s.Seed(); !seeded.ok()) return seeded;
  }
  return s.port;
}

Status EmulatorServer::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return Status();
    s.serving = true;
  }
  asio::co_spawn(s.loops.front(), s.Accept(), asio::detached);
  std::vector<std::thread> threads;
  for (asio::io_context& loop : s.loops) {
    threads.emplace_back([&loop] {
      // A loop without a connection yet has no work, and would return at once.
      auto busy = asio::make_work_guard(loop);
      loop.run();
    });
  }

  std::unique_lock lock(s.mutex);
  s.cv.wait(lock, [&] { return s.stopping.load(); });
  lock.unlock();
  asio::post(s.loops.front(), [&s] {
    error_code ignored;
    s.acceptor->close(ignored);
  });
  s.CloseSessions(/*force=*/false);
  const auto stopped_at = Clock::now();
  lock.lock();
  s.cv.wait_until(lock, stopped_at + kStopGrace, [&] { return s.sessions.empty(); });
  lock.unlock();
  s.CloseSessions(/*force=*/true);
  lock.lock();
  s.cv.wait_until(lock, stopped_at + kStopDeadline, [&] { return s.sessions.empty(); });
  lock.unlock();
  for (asio::io_context& loop : s.loops) loop.stop();
  for (std::thread& t : threads) t.join();
  lock.lock();
  s.serving = false;
  s.cv.notify_all();
  return Status();
}

Result<int> EmulatorServer::Start() {
  Result<int> port = Bind();
  if (!port.ok()) return port;
  impl_->thread = std::thread([this] {
    Status s = Serve();
    if (!s.ok()) fmt::print(stderr, "tolvex-emulator: {}\n", s.message());
  });
  return port;
}

void EmulatorServer::Stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stopping = true;
  impl_->cv.notify_all();
}

}  // namespace tolvex::emulator
