#include "emulator/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>

#include "emulator/auth.h"

namespace tolvex::emulator {
namespace {

using Clock = std::chrono::steady_clock;
using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

constexpr const char* kJson = "application/json";
constexpr size_t kListenBacklog = 1024;
constexpr size_t kKeepAliveMaxCount = 1000000;
constexpr time_t kSocketTimeoutSeconds = 30;
// A multipart body carries the file part plus framing and small fields; Content-Length may
// exceed the file limit by this much before the request is refused unread.
constexpr uint64_t kMultipartOverhead = 64 * 1024;
// Bodies that are read only to be discarded (refusals) or parsed as JSON (admin).
constexpr uint64_t kSmallBodyLimit = 1 << 20;
constexpr size_t kMaxPurposeBytes = 256;
constexpr int kDefaultListLimit = 10;
constexpr int kMaxListLimit = 100;
constexpr auto kStallPoll = std::chrono::milliseconds(50);
constexpr size_t kContentChunk = 256 * 1024;

// What the server knows about the request that the current thread is serving. The HTTP library
// runs every hook of one request (100-continue, routing, handler, logger) on the worker thread
// that owns the connection, one request at a time, so a thread-local carries the request's
// state from the first hook to the log line.
struct PartInfo {
  std::string name;
  std::string filename;
  std::string content_type;
  uint64_t size = 0;
};
struct RequestContext {
  bool active = false;
  Clock::time_point start;
  std::string request_id;
  std::string accept_encoding;
  std::vector<PartInfo> parts;
  std::string fault;         // the action of the fault applied, if any
  bool close_after = false;  // the body was not consumed: end the connection after answering
  bool keep_body = false;    // a scripted answer: the error handler must leave it alone
  bool admin = false;        // admin requests stay out of the journal
};
thread_local RequestContext t_ctx;

RequestContext& Ctx() {
  if (!t_ctx.active) {
    t_ctx.active = true;
    t_ctx.start = Clock::now();
    t_ctx.request_id = "req_" + RandomAlphanumeric(14);
    t_ctx.accept_encoding.clear();
    t_ctx.parts.clear();
    t_ctx.fault.clear();
    t_ctx.close_after = false;
    t_ctx.keep_body = false;
    t_ctx.admin = false;
  }
  return t_ctx;
}

std::string_view RawPath(const Request& req) {
  std::string_view target = req.target;
  return target.substr(0, target.find('?'));
}

std::string_view RawQuery(const Request& req) {
  std::string_view target = req.target;
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::optional<uint64_t> ContentLength(const Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::string text = req.get_header_value("Content-Length");
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

bool HasBody(const Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  std::optional<uint64_t> n = ContentLength(req);
  return n && *n > 0;
}

bool BodyMethod(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

void SetJson(Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(body, kJson);
}

void SetError(Response& res, int status, std::string_view type, std::string_view message,
              std::string_view code = {}, std::string_view param = {}) {
  nlohmann::ordered_json error;
  error["type"] = type;
  error["message"] = message;
  if (!code.empty()) error["code"] = code;
  if (!param.empty()) error["param"] = param;
  nlohmann::ordered_json body;
  body["error"] = std::move(error);
  SetJson(res, status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void InvalidRequest(Response& res, int status, std::string_view message, std::string_view code = {},
                    std::string_view param = {}) {
  SetError(res, status, "invalid_request_error", message, code, param);
}

// Messages for the refusals that the library makes before a request reaches the handlers.
std::string StatusText(int status) {
  switch (status) {
    case 400:
      return "The request is not valid HTTP.";
    case 404:
      return "Unrecognized request URL.";
    case 405:
      return "Method not allowed.";
    case 413:
      return "The request body is too large.";
    case 414:
      return "The request URL is too long.";
    default:
      return fmt::format("The request failed with status {}.", status);
  }
}

std::string SanitizeForLog(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return out.empty() ? "-" : out;
}

// Reads and discards a body that the answer does not need, so the connection stays usable;
// a body too large to be worth reading ends the connection after the answer instead.
void DiscardBody(const Request& req, const ContentReader* reader) {
  RequestContext& ctx = Ctx();
  if (!HasBody(req)) return;
  std::optional<uint64_t> length = ContentLength(req);
  if (reader == nullptr || (length && *length > kSmallBodyLimit)) {
    ctx.close_after = true;
    return;
  }
  uint64_t seen = 0;
  auto count = [&](const char*, size_t n) {
    seen += n;
    return seen <= kSmallBodyLimit;
  };
  bool ok = req.is_multipart_form_data()
                ? (*reader)([](const httplib::MultipartFormData&) { return true; }, count)
                : (*reader)(count);
  if (!ok) ctx.close_after = true;
}

// Reads a small body into `out`; false (and the connection is ended) when it is too large or
// cannot be read.
bool ReadSmallBody(const Request& req, const ContentReader* reader, std::string* out) {
  if (reader == nullptr || !HasBody(req)) return true;
  std::optional<uint64_t> length = ContentLength(req);
  if (length && *length > kSmallBodyLimit) {
    Ctx().close_after = true;
    return false;
  }
  auto append = [&](const char* data, size_t n) {
    out->append(data, n);
    return out->size() <= kSmallBodyLimit;
  };
  bool ok = req.is_multipart_form_data()
                ? (*reader)([](const httplib::MultipartFormData&) { return true; }, append)
                : (*reader)(append);
  if (!ok) Ctx().close_after = true;
  return ok;
}

// The library only ends a connection when writing an answer fails. An answer whose body comes
// from a provider that writes it whole and then reports failure therefore reaches the client
// complete and is followed by the close. The library announces the length of provided bodies
// itself except on the 100-continue refusal path, where `announce_length` must be set.
void CloseAfterAnswer(Response& res, bool announce_length = false) {
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  res.set_header("Connection", "close");
  if (announce_length) res.set_header("Content-Length", std::to_string(body->size()));
  res.set_content_provider(body->size(), type,
                           [body](size_t offset, size_t, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, body->size() - offset);
                             return false;
                           });
}

bool SameEndpoint(const sockaddr_storage& addr, socklen_t len, const std::string& ip, int port) {
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return false;
  }
  int p = addr.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return p == port && ip == host;
}

// The socket of the connection that carries `req`. The library does not hand it to handlers,
// but the request's two endpoints identify it among the process's descriptors.
int ConnectionSocket(const Request& req) {
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (SameEndpoint(local, local_len, req.local_addr, req.local_port) &&
        SameEndpoint(peer, peer_len, req.remote_addr, req.remote_port)) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool PeerHungUp(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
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

std::string UnescapeQuoted(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
    out.push_back(text[i]);
  }
  return out;
}

// The boundary parameter of a multipart Content-Type, without quotes; empty when missing.
std::string MultipartBoundary(const std::string& content_type) {
  size_t at = content_type.find("boundary=");
  if (at == std::string::npos) return "";
  std::string b = content_type.substr(at + 9);
  b = b.substr(0, b.find(';'));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  return b;
}

std::string HostForUrl(const std::string& host) {
  if (host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "[::1]";
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

}  // namespace

// One request as the journal keeps it: plain strings, turned into JSON only when the journal
// is read. Building a nlohmann::json tree per request (and freeing the oldest one) cost about a
// fifth of the throughput of a GET.
struct JournalEntry {
  std::string request_id, method, path, query, fault;
  std::vector<std::pair<std::string, std::string>> headers;  // the key already masked
  std::vector<PartInfo> parts;
  int status = 0;
};

// The requests seen by the API routes, oldest first, for GET /__admin/requests.
class Journal {
 public:
  explicit Journal(size_t limit) : limit_(limit) {}
  void Add(JournalEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    while (entries_.size() > limit_) entries_.pop_front();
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
  }
  bool enabled() const { return limit_ > 0; }

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  std::deque<JournalEntry> entries_;
};

EmulatorServer::EmulatorServer(ServerOptions options)
    : options_(std::move(options)), journal_(std::make_unique<Journal>(options_.journal_limit)) {}

Result<std::unique_ptr<EmulatorServer>> EmulatorServer::Create(ServerOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<EmulatorServer> server(new EmulatorServer(std::move(options)));
  const ServerOptions& o = server->options_;
  if (o.tls_cert.empty()) {
    server->http_ = std::make_unique<httplib::Server>();
  } else {
    server->http_ = std::make_unique<httplib::SSLServer>(o.tls_cert.c_str(), o.tls_key.c_str());
  }
  if (!server->http_->is_valid()) {
    return Status::Error("cannot load the TLS certificate or private key");
  }
  server->InstallHandlers();
  return server;
}

EmulatorServer::~EmulatorServer() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void EmulatorServer::InstallHandlers() {
  httplib::Server& http = *http_;
  const int threads = options_.threads;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(kKeepAliveMaxCount);
  http.set_read_timeout(kSocketTimeoutSeconds);
  http.set_write_timeout(kSocketTimeoutSeconds);
  // Replaces the library's options, which add SO_REUSEPORT: two emulators must never end up
  // sharing a port. The descriptor is kept to raise the listen backlog after binding.
  http.set_socket_options([this](socket_t fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    listen_fd_ = fd;
  });

  http.set_expect_100_continue_handler(
      [this](const Request& req, Response& res) { return CheckExpectContinue(req, res); });

  http.set_pre_routing_handler([this](const Request& req, Response& res) {
    RequestContext& ctx = Ctx();
    // Compressing small JSON answers costs more than it saves on loopback, and the library
    // would do it for any client that offers gzip; hiding the offer keeps every answer
    // identity-encoded. The journal still reports it.
    if (req.has_header("Accept-Encoding")) {
      ctx.accept_encoding = req.get_header_value("Accept-Encoding");
      const_cast<Request&>(req).headers.erase("Accept-Encoding");
    }
    if (BodyMethod(req.method) && HasBody(req)) return httplib::Server::HandlerResponse::Unhandled;
    Handle(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [this](const Request& req, Response& res, const ContentReader& reader) {
    Handle(req, res, &reader);
  };
  http.Post(".*", with_body);
  http.Put(".*", with_body);
  http.Patch(".*", with_body);
  http.Delete(".*", with_body);

  // Answers that the library makes itself (malformed request line, URI too long, ...) get an
  // error object like every other refusal.
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty() || res.content_provider_ || Ctx().keep_body) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    InvalidRequest(res, res.status, StatusText(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    SetError(res, 500, "api_error", "The emulator failed to handle the request.");
  });
  // Runs just before the answer is written, so a client that got its answer finds the request
  // in the journal.
  http.set_post_routing_handler([this](const Request& req, Response& res) {
    RequestContext& ctx = Ctx();
    if (!res.has_header("Request-Id")) res.set_header("Request-Id", ctx.request_id);
    if (req.has_header("Tolvex-Version") && !res.has_header("Tolvex-Version")) {
      res.set_header("Tolvex-Version", req.get_header_value("Tolvex-Version"));
    }
    Record(req, res);
  });
  http.set_logger([this](const Request& req, const Response& res) { Log(req, res); });
}

Result<int> EmulatorServer::Bind() {
  int port = options_.port == 0
                 ? http_->bind_to_any_port(options_.host)
                 : (http_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port < 0) {
    return Status::Error(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
  }
  // The library listens with a backlog of 5; a second listen() on the bound socket raises it
  // so bursts of new connections are not refused.
  if (listen_fd_ >= 0) ::listen(listen_fd_, kListenBacklog);
  port_ = port;
  base_url_ = fmt::format("{}://{}:{}", tls() ? "https" : "http", HostForUrl(options_.host), port);
  Result<std::unique_ptr<FileStore>> store = FileStore::Open(options_.data_dir, base_url_);
  if (!store.ok()) return store.status();
  store_ = std::move(store.value());
  return port;
}

Status EmulatorServer::Serve() {
  {
    std::lock_guard lock(state_mutex_);
    if (stopping_) return Status();
    serving_ = true;
  }
  bool ok = http_->listen_after_bind();
  {
    std::lock_guard lock(state_mutex_);
    serving_ = false;
    state_cv_.notify_all();
  }
  if (!ok && !stopping_) return Status::Error("the server stopped accepting connections");
  return Status();
}

Result<int> EmulatorServer::Start() {
  Result<int> port = Bind();
  if (!port.ok()) return port;
  thread_ = std::thread([this] {
    Status s = Serve();
    if (!s.ok()) fmt::print(stderr, "tolvex-emulator: {}\n", s.message());
  });
  return port;
}

void EmulatorServer::Stop() {
  {
    std::lock_guard lock(state_mutex_);
    stopping_ = true;
    state_cv_.notify_all();
  }
  // The library's stop() only works once its accept loop runs and must not be called twice.
  for (;;) {
    {
      std::lock_guard lock(state_mutex_);
      if (http_stopped_ || !serving_) return;
      if (http_->is_running()) {
        http_stopped_ = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_->stop();
}

bool EmulatorServer::Wait(std::chrono::milliseconds ms, uint64_t generation) {
  std::unique_lock lock(state_mutex_);
  return !state_cv_.wait_for(lock, ms, [&] { return stopping_ || generation_ != generation; });
}

uint64_t EmulatorServer::generation() const {
  std::lock_guard lock(state_mutex_);
  return generation_;
}

void EmulatorServer::Handle(const Request& req, Response& res, const ContentReader* reader) {
  RequestContext& ctx = Ctx();
  std::string_view raw_path = RawPath(req);
  if (raw_path == "/__admin" || raw_path.rfind("/__admin/", 0) == 0) {
    ctx.admin = true;
    HandleAdmin(req, res, reader, raw_path);
  } else {
    HandleApi(req, res, reader, raw_path);
  }
  if (ctx.close_after && !res.content_provider_) CloseAfterAnswer(res);
}

void EmulatorServer::HandleApi(const Request& req, Response& res, const ContentReader* reader,
                               std::string_view raw_path) {
  if (std::optional<Fault> fault = faults_.Take(req.method, raw_path, req.path)) {
    if (ApplyFault(*fault, req, res, reader)) return;
  }
  std::string id;
  Route route = MatchRoute(raw_path, &id);
  if (route == Route::kNone) {
    DiscardBody(req, reader);
    return InvalidRequest(
        res, 404,
        fmt::format("Unrecognized request URL ({}: {}).", req.method, SanitizeForLog(raw_path)));
  }
  if (!MethodAllowed(route, req.method)) {
    DiscardBody(req, reader);
    res.set_header("Allow", std::string(AllowedMethods(route)));
    return InvalidRequest(res, 405,
                          fmt::format("{} is not allowed on {}; allowed: {}.", req.method,
                                      SanitizeForLog(raw_path), AllowedMethods(route)));
  }
  if (!Authenticate(req, res)) return DiscardBody(req, reader);
  switch (route) {
    case Route::kFiles:
      if (req.method == "POST") return Upload(req, res, reader);
      [[fallthrough]];
    case Route::kFilesSlash:
      DiscardBody(req, reader);
      return List(req, res);
    case Route::kFile:
      DiscardBody(req, reader);
      return Retrieve(id, res);
    case Route::kFileContents:
      DiscardBody(req, reader);
      return Contents(id, res);
    case Route::kNone:
      break;
  }
}

bool EmulatorServer::Authenticate(const Request& req, Response& res) {
  constexpr std::string_view kHowTo =
      "Use HTTP Basic authentication with your API key as the user name and an empty password.";
  std::string header = req.get_header_value("Authorization");
  if (header.empty()) {
    InvalidRequest(res, 401, fmt::format("You did not provide an API key. {}", kHowTo));
    return false;
  }
  std::optional<BasicCredentials> credentials = ParseBasicAuthorization(header);
  if (!credentials) {
    InvalidRequest(res, 401, fmt::format("Malformed Authorization header. {}", kHowTo));
    return false;
  }
  if (credentials->user.empty()) {
    InvalidRequest(res, 401, fmt::format("You did not provide an API key. {}", kHowTo));
    return false;
  }
  if (!credentials->password.empty()) {
    InvalidRequest(res, 401, fmt::format("The password must be empty. {}", kHowTo));
    return false;
  }
  const std::vector<std::string>& keys = options_.keys;
  if (!keys.empty() && std::find(keys.begin(), keys.end(), credentials->user) == keys.end()) {
    InvalidRequest(res, 401,
                   fmt::format("Invalid API Key provided: {}", MaskKey(credentials->user)));
    return false;
  }
  return true;
}

int EmulatorServer::CheckExpectContinue(const Request& req, Response& res) {
  RequestContext& ctx = Ctx();
  std::string id;
  std::string_view raw_path = RawPath(req);
  if (req.method != "POST" || MatchRoute(raw_path, &id) != Route::kFiles) return 100;
  // A scripted fault decides the answer itself, so the body has to come.
  if (!faults_.Pending().empty()) return 100;
  if (!Authenticate(req, res)) {
    ctx.close_after = true;
  } else if (std::optional<uint64_t> length = ContentLength(req);
             length && *length > options_.max_upload_bytes + kMultipartOverhead) {
    InvalidRequest(res, 413,
                   fmt::format("The file exceeds the maximum upload size of {} bytes.",
                               options_.max_upload_bytes),
                   "file_too_large", "file");
    ctx.close_after = true;
  } else {
    return 100;
  }
  CloseAfterAnswer(res, /*announce_length=*/true);
  return res.status;
}

void EmulatorServer::Upload(const Request& req, Response& res, const ContentReader* reader) {
  RequestContext& ctx = Ctx();
  if (!req.is_multipart_form_data()) {
    DiscardBody(req, reader);
    return InvalidRequest(res, 400,
                          "The body must be multipart/form-data with the fields purpose and file.");
  }
  std::optional<uint64_t> length = ContentLength(req);
  auto too_large = [&] {
    InvalidRequest(res, 413,
                   fmt::format("The file exceeds the maximum upload size of {} bytes.",
                               options_.max_upload_bytes),
                   "file_too_large", "file");
  };
  if (length && *length > options_.max_upload_bytes + kMultipartOverhead) {
    // Refused unread: the client learns at once instead of after sending everything.
    ctx.close_after = true;
    return too_large();
  }
  if (reader == nullptr) {
    return InvalidRequest(res, 400, "The multipart/form-data body is empty.");
  }

  enum class Part { kPurpose, kFile, kOther } current = Part::kOther;
  std::string purpose, filename, store_error;
  int purpose_parts = 0, file_parts = 0;
  uint64_t other_bytes = 0;
  std::unique_ptr<UploadSink> sink;
  bool over_limit = false;
  bool store_failed = false;

  bool ok = (*reader)(
      [&](const httplib::MultipartFormData& part) {
        ctx.parts.push_back({part.name, part.filename, part.content_type, 0});
        current = Part::kOther;
        if (part.name == "purpose") {
          ++purpose_parts;
          purpose.clear();
          current = Part::kPurpose;
        } else if (part.name == "file" && ++file_parts == 1) {
          Result<std::unique_ptr<UploadSink>> s = store_->BeginUpload(length.value_or(0));
          if (!s.ok()) {
            store_error = s.error();
            store_failed = true;
            return false;
          }
          sink = std::move(s.value());
          filename = UnescapeQuoted(part.filename);
          current = Part::kFile;
        }
        return true;
      },
      [&](const char* data, size_t n) {
        ctx.parts.back().size += n;
        switch (current) {
          case Part::kFile:
            if (sink->size() + n > options_.max_upload_bytes) {
              over_limit = true;
              return false;
            }
            if (!sink->Append(data, n)) {
              store_error = "cannot write the upload to the data directory";
              store_failed = true;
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
            other_bytes += n;
            over_limit = other_bytes > kSmallBodyLimit;
            return !over_limit;
        }
        return true;
      });
  // A body without any part is only a closing delimiter, which the library's parser refuses;
  // answering it as the missing fields it is tells the client more.
  bool no_parts = !ok && ctx.parts.empty() && length &&
                  *length <= MultipartBoundary(req.get_header_value("Content-Type")).size() + 8;
  if (!ok && !no_parts) {
    ctx.close_after = true;
    if (over_limit) return too_large();
    if (store_failed) {
      return SetError(res, 500, "api_error",
                      fmt::format("Could not store the upload: {}", store_error));
    }
    return InvalidRequest(res, 400, "Malformed multipart/form-data body.");
  }

  const std::vector<std::string>& allowed = options_.purposes;
  if (purpose_parts == 0) {
    return InvalidRequest(res, 400, "Missing required param: purpose.", "parameter_missing",
                          "purpose");
  }
  if (purpose_parts > 1) {
    return InvalidRequest(res, 400, "The param purpose was given more than once.",
                          "parameter_invalid", "purpose");
  }
  if (std::find(allowed.begin(), allowed.end(), purpose) == allowed.end()) {
    return InvalidRequest(
        res, 400, fmt::format("Invalid purpose: must be one of {}.", fmt::join(allowed, ", ")),
        "parameter_invalid", "purpose");
  }
  if (file_parts == 0) {
    return InvalidRequest(res, 400, "Missing required param: file.", "parameter_missing", "file");
  }
  if (file_parts > 1) {
    return InvalidRequest(res, 400, "Only one file can be uploaded per request.",
                          "parameter_invalid", "file");
  }
  if (sink->size() == 0) {
    return InvalidRequest(res, 400, "The file is empty.", "parameter_invalid_empty", "file");
  }
  Result<std::shared_ptr<const StoredFile>> stored =
      store_->Commit(std::move(sink), std::move(purpose), std::move(filename));
  if (!stored.ok()) {
    return SetError(res, 500, "api_error",
                    fmt::format("Could not store the upload: {}", stored.error()));
  }
  SetJson(res, 200, stored.value()->json);
}

void EmulatorServer::List(const Request& req, Response& res) {
  int limit = kDefaultListLimit;
  if (req.has_param("limit")) {
    std::string text = req.get_param_value("limit");
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || limit < 1 ||
        limit > kMaxListLimit) {
      return InvalidRequest(
          res, 400, fmt::format("Invalid limit: must be an integer from 1 to {}.", kMaxListLimit),
          "parameter_invalid_integer", "limit");
    }
  }
  Result<FileStore::Page> page =
      store_->List(static_cast<size_t>(limit), req.get_param_value("starting_after"));
  if (!page.ok()) {
    return InvalidRequest(res, 400, "No such file upload for starting_after.", "resource_missing",
                          "starting_after");
  }
  std::string body = R"({"object":"list","data":[)";
  for (size_t i = 0; i < page.value().files.size(); ++i) {
    if (i > 0) body += ',';
    body += page.value().files[i]->json;
  }
  body += R"(],"has_more":)";
  body += page.value().has_more ? "true" : "false";
  body += R"(,"url":"/v1/files"})";
  SetJson(res, 200, std::move(body));
}

void EmulatorServer::Retrieve(const std::string& id, Response& res) {
  std::shared_ptr<const StoredFile> file = store_->Find(id);
  if (!file) {
    return InvalidRequest(res, 404, fmt::format("No such file upload: '{}'", SanitizeForLog(id)),
                          "resource_missing", "id");
  }
  SetJson(res, 200, file->json);
}

void EmulatorServer::Contents(const std::string& id, Response& res) {
  std::shared_ptr<const StoredFile> file = store_->Find(id);
  if (!file) {
    return InvalidRequest(res, 404, fmt::format("No such file upload: '{}'", SanitizeForLog(id)),
                          "resource_missing", "id");
  }
  res.status = 200;
  if (file->bytes) {
    res.set_content_provider(
        static_cast<size_t>(file->record.size), file->record.mimetype,
        [bytes = file->bytes](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(bytes->data() + offset, std::min(length, kContentChunk));
        });
    return;
  }
  // Opened now so that a reset deleting the file cannot fail a download that has begun.
  int fd = ::open(file->blob.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SetError(res, 500, "api_error", "The stored file cannot be read.");
  auto buffer = std::make_shared<std::vector<char>>(kContentChunk);
  res.set_content_provider(
      static_cast<size_t>(file->record.size), file->record.mimetype,
      [fd, buffer](size_t offset, size_t length, httplib::DataSink& sink) {
        ssize_t n = ::pread(fd, buffer->data(), std::min(length, buffer->size()),
                            static_cast<off_t>(offset));
        return n > 0 && sink.write(buffer->data(), static_cast<size_t>(n));
      },
      [fd](bool) { ::close(fd); });
}

bool EmulatorServer::ApplyFault(const Fault& fault, const Request& req, Response& res,
                                const ContentReader* reader) {
  RequestContext& ctx = Ctx();
  uint64_t gen = generation();
  switch (fault.action) {
    case FaultAction::kDelay:
      ctx.fault = "delay";
      Wait(std::chrono::milliseconds(fault.ms), gen);
      return false;
    case FaultAction::kStatus:
      ctx.fault = "status";
      ctx.keep_body = true;
      DiscardBody(req, reader);
      res.status = fault.status;
      res.set_content(fault.body, fault.content_type);
      for (const auto& [name, value] : fault.headers) res.set_header(name, value);
      return true;
    case FaultAction::kClose: {
      ctx.fault = "close";
      ctx.keep_body = true;
      int fd = ConnectionSocket(req);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      res.status = 500;
      return true;
    }
    case FaultAction::kStall: {
      ctx.fault = "stall";
      ctx.keep_body = true;
      DiscardBody(req, reader);
      res.status = fault.status;
      for (const auto& [name, value] : fault.headers) res.set_header(name, value);
      int fd = ConnectionSocket(req);
      auto deadline = Clock::now() + std::chrono::milliseconds(fault.ms);
      auto stall = [this, fd, deadline, gen] {
        while (Clock::now() < deadline && !PeerHungUp(fd)) {
          if (!Wait(kStallPoll, gen)) break;
        }
      };
      if (fault.chunked) {
        res.set_chunked_content_provider(
            fault.content_type, [stall, body = fault.body](size_t offset, httplib::DataSink& sink) {
              if (offset == 0 && !body.empty()) return sink.write(body.data(), body.size());
              stall();
              return false;
            });
      } else {
        size_t announced = fault.body.empty() ? 1 : fault.body.size();
        res.set_content_provider(announced, fault.content_type,
                                 [stall](size_t, size_t, httplib::DataSink&) {
                                   stall();
                                   return false;
                                 });
      }
      return true;
    }
  }
  return false;
}

void EmulatorServer::HandleAdmin(const Request& req, Response& res, const ContentReader* reader,
                                 std::string_view path) {
  if (!IsLoopbackAddress(req.remote_addr)) {
    DiscardBody(req, reader);
    return InvalidRequest(res, 403, "Admin routes answer loopback clients only.");
  }
  auto method_is = [&](std::string_view allowed) {
    if (req.method == allowed || (allowed == "GET" && req.method == "HEAD")) return true;
    DiscardBody(req, reader);
    res.set_header("Allow", std::string(allowed));
    InvalidRequest(res, 405, fmt::format("{} is not allowed on {}.", req.method, path));
    return false;
  };
  if (path == "/__admin/health") {
    if (!method_is("GET")) return;
    nlohmann::json body = {{"status", "ok"}, {"files", store_->size()}, {"tls", tls()}};
    return SetJson(res, 200, body.dump());
  }
  if (path == "/__admin/requests") {
    if (!method_is("GET")) return;
    return SetJson(res, 200, journal_->Dump());
  }
  if (path == "/__admin/reset") {
    if (!method_is("POST")) return;
    DiscardBody(req, reader);
    faults_.Clear();
    journal_->Clear();
    {
      std::lock_guard lock(state_mutex_);
      ++generation_;
      state_cv_.notify_all();
    }
    if (Status s = store_->Clear(); !s.ok()) return SetError(res, 500, "api_error", s.message());
    return SetJson(res, 200, R"({"reset":true})");
  }
  if (path == "/__admin/faults") {
    if (req.method == "POST") {
      std::string body;
      if (!ReadSmallBody(req, reader, &body)) {
        return InvalidRequest(res, 400, "The fault description cannot be read (at most 1 MiB).");
      }
      FaultError error;
      std::optional<std::vector<Fault>> faults = ParseFaults(body, &error);
      if (!faults) return InvalidRequest(res, 400, error.message, "parameter_invalid", error.param);
      faults_.Add(std::move(*faults));
    } else if (!method_is("GET")) {
      return;
    }
    nlohmann::json list = {{"object", "list"}, {"data", nlohmann::json::array()}};
    for (const Fault& f : faults_.Pending()) list["data"].push_back(f.ToJson());
    return SetJson(res, 200, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  DiscardBody(req, reader);
  InvalidRequest(res, 404,
                 fmt::format("Unrecognized admin URL ({}: {}).", req.method, SanitizeForLog(path)));
}

void EmulatorServer::Record(const Request& req, const Response& res) {
  const RequestContext& ctx = Ctx();
  if (ctx.admin || !journal_->enabled()) return;
  JournalEntry entry;
  entry.headers.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) {
    // The library files the connection's addresses among the request headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    std::string shown = value;
    if (strcasecmp(name.c_str(), "Authorization") == 0) {
      std::optional<BasicCredentials> c = ParseBasicAuthorization(value);
      shown =
          c ? fmt::format("Basic {}:{}", MaskKey(c->user), c->password.empty() ? "" : "********")
            : "[redacted]";
    }
    entry.headers.emplace_back(name, std::move(shown));  // repeats are merged by Dump
  }
  if (!ctx.accept_encoding.empty()) entry.headers.emplace_back("Accept-Encoding", ctx.accept_encoding);
  entry.request_id = ctx.request_id;
  entry.method = req.method;
  entry.path = RawPath(req);
  entry.query = RawQuery(req);
  entry.parts = ctx.parts;
  entry.status = res.status;
  entry.fault = ctx.fault;
  journal_->Add(std::move(entry));
}

void EmulatorServer::Log(const Request& req, const Response& res) {
  RequestContext& ctx = Ctx();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - ctx.start).count();
  std::string path = SanitizeForLog(RawPath(req));
  if (options_.log_requests) {
    fmt::print(stderr, "{} {} {} {:.2f}ms {}{}{}\n", req.method.empty() ? "-" : req.method, path,
               res.status, ms, ctx.request_id, ctx.fault.empty() ? "" : " fault=", ctx.fault);
  }
  ctx.active = false;
}

}  // namespace tolvex::emulator
