// The connection and its HTTP session: accepting, reading each request's head and body,
// writing the answers, and the stalls and waits that scripted faults ask for.
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>

#include "emulator/server_impl.h"

namespace tolvex::emulator {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using boost::system::error_code;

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
// After a close with input still arriving: how long and how much of it is read and dropped.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 4 << 20;
constexpr size_t kLingerBuffer = 4096;
constexpr size_t kFirstRead = 4096;

bool PeerHungUp(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Serves one connection: reads requests one after another, hands them to the routes and
// writes the answers. Runs on the event loop of one thread, which serialises its steps.
template <class Stream>
class Session final : public Connection {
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
    if (!co_await server_.Handle(*this, req, ex, a)) co_return false;
    if (!ex.idempotency_scope.empty()) server_.KeepAnswer(ex, a);
    server_.Finish(req, ex, a);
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

  awaitable<BodyEnd> ReadBody(const ChunkSink& sink, uint64_t limit, const Request& req) override {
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

  awaitable<void> Stall(const Request& req, Exchange& ex, Answer& a, const Fault& fault) override {
    co_await Discard(req, a);
    a.status = fault.status;
    for (const auto& [name, value] : fault.headers) a.Set(name, value);
    server_.Finish(req, ex, a);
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

  awaitable<bool> Wait(std::chrono::milliseconds ms, uint64_t gen) override {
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
  bool linger_ = false;  // the connection ends after an answer, with input maybe still coming
};

}  // namespace

awaitable<void> Connection::Discard(const Request& req, Answer& a) {
  if (!req.has_body()) co_return;
  if (req.content_length.value_or(0) > kSmallBodyLimit) {
    a.close = true;
    co_return;
  }
  BodyEnd end = co_await ReadBody([](const char*, size_t) { return true; }, kSmallBodyLimit, req);
  if (end != BodyEnd::kDone) a.close = true;
}

// A reset since the request began cleared the journal of its time, so the request stays out
// of it.
void Impl::Finish(const Request& req, const Exchange& ex, Answer& a) {
  if (!a.Has("Request-Id")) a.Set("Request-Id", ex.request_id);
  if (const std::string* v = req.Find("Tolvex-Version"); v && !a.Has("Tolvex-Version")) {
    a.Set("Tolvex-Version", *v);
  }
  if (ex.admin) return;
  if (std::shared_lock hold = Current(ex.generation)) Record(req, ex, a);
}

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
    std::shared_ptr<Connection> session;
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

}  // namespace tolvex::emulator
