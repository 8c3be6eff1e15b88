// A TCP relay between two loopback ports that behaves like a distant link:
// every byte is delivered a fixed time after it was read, in each direction,
// optionally no faster than a given bandwidth. It relays bytes as they are,
// so plain HTTP and TLS alike pass through it.
//
//   latency_proxy --target PORT [--port P] [--delay-ms D] [--kbit-per-s R] [--seconds S]
//
// Listens on 127.0.0.1:P (0: a free port) and prints "listening on
// 127.0.0.1:PORT" first. Each accepted connection gets one to
// 127.0.0.1:PORT. Stops after S seconds (default 600) or on SIGINT/SIGTERM,
// and then prints "connections N" (each TLS connection costs one handshake).
// Connections are spread over threads of their own (--threads, default 4),
// so that many arriving at once are not relayed one after another. Each
// thread polls instead of sleeping, so that the proxy's own wake-ups add
// nothing to the delays it is asked for: it keeps that many cores busy while
// it runs.
// A new connection costs the round trip of a TCP handshake, as on a real
// link: its first byte to the server is held for it.
#include <utility>  // before Asio 1.74, which needs std::exchange

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

auto Redirect(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

struct Settings {
  int port = 0;
  int target = 0;
  Clock::duration delay{};
  double bytes_per_second = 0;  // 0: no limit
  std::chrono::seconds run_for{600};
  int threads = 4;
};

// One direction of a connection: what was read, each piece due at the time
// it was read plus the delay, written out in order.
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  // Nothing is delivered before `not_before`.
  Pipe(tcp::socket& from, tcp::socket& to, const Settings& s, Clock::time_point not_before)
      : from_(from), to_(to), settings_(s), not_before_(not_before), wake_(from.get_executor()) {
    wake_.expires_at(Clock::time_point::max());
  }

  awaitable<void> Read() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      boost::system::error_code ec;
      const size_t n = co_await from_.async_read_some(asio::buffer(buf), Redirect(ec));
      // An empty piece stands for the end of the stream (or an error).
      queue_.push_back(Piece{std::max(Clock::now() + settings_.delay, not_before_),
                             std::string(buf.data(), ec ? 0 : n)});
      wake_.cancel();
      if (ec) co_return;
    }
  }

  awaitable<void> Write() {
    Clock::time_point free_at = Clock::now();  // when the link is done with the last piece
    for (;;) {
      if (queue_.empty()) {
        boost::system::error_code woken;
        co_await wake_.async_wait(Redirect(woken));
        wake_.expires_at(Clock::time_point::max());
        continue;
      }
      Piece piece = std::move(queue_.front());
      queue_.pop_front();
      asio::steady_timer at(to_.get_executor(), std::max(piece.due, free_at));
      boost::system::error_code ignored;
      co_await at.async_wait(Redirect(ignored));
      if (piece.bytes.empty()) {
        to_.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (settings_.bytes_per_second > 0) {
        free_at = std::max(Clock::now(), free_at) +
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                      static_cast<double>(piece.bytes.size()) / settings_.bytes_per_second));
      }
      boost::system::error_code ec;
      co_await asio::async_write(to_, asio::buffer(piece.bytes), Redirect(ec));
      if (ec) {
        from_.close(ignored);
        co_return;
      }
    }
  }

 private:
  struct Piece {
    Clock::time_point due;
    std::string bytes;
  };
  tcp::socket& from_;
  tcp::socket& to_;
  const Settings& settings_;
  const Clock::time_point not_before_;
  asio::steady_timer wake_;
  std::deque<Piece> queue_;
};

awaitable<void> Relay(tcp::socket client, const Settings& s) {
  const Clock::time_point accepted = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto up = std::make_shared<tcp::socket>(ex);
  auto down = std::make_shared<tcp::socket>(std::move(client));
  boost::system::error_code ec;
  co_await up->async_connect(
      {asio::ip::address_v4::loopback(), static_cast<unsigned short>(s.target)}, Redirect(ec));
  if (ec) co_return;
  // Each piece goes out when it is due, not held back for the previous
  // one's acknowledgement.
  up->set_option(tcp::no_delay(true), ec);
  // The kernel completed the client's TCP handshake at once; on a real link
  // it costs a round trip before the client's first byte leaves, so that
  // byte reaches the server three one-way delays after the accept.
  auto outbound = std::make_shared<Pipe>(*down, *up, s, accepted + 3 * s.delay);
  auto inbound = std::make_shared<Pipe>(*up, *down, s, Clock::time_point());
  // Each coroutine holds what it uses until it ends.
  for (const auto& pipe : {outbound, inbound}) {
    asio::co_spawn(ex, pipe->Read(), [pipe, up, down](std::exception_ptr) {});
    asio::co_spawn(ex, pipe->Write(), [pipe, up, down](std::exception_ptr) {});
  }
}

// Each connection is relayed on the next of `loops`, in turn.
awaitable<void> Accept(tcp::acceptor& acceptor, const Settings& s,
                       std::vector<std::unique_ptr<asio::io_context>>& loops,
                       std::atomic<long>* connections) {
  for (size_t next = 0;; next = (next + 1) % loops.size()) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(*loops[next], Redirect(ec));
    if (ec) co_return;
    ++*connections;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(*loops[next], Relay(std::move(socket), s), asio::detached);
  }
}

[[noreturn]] void Usage() {
  std::fputs(
      "usage: latency_proxy --target PORT [--port P] [--delay-ms D] [--kbit-per-s R] "
      "[--seconds S] [--threads N]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) Usage();
    const double value = std::strtod(argv[++i], nullptr);
    if (flag == "--port") {
      s.port = static_cast<int>(value);
    } else if (flag == "--target") {
      s.target = static_cast<int>(value);
    } else if (flag == "--delay-ms") {
      s.delay = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double, std::milli>(value));
    } else if (flag == "--kbit-per-s") {
      s.bytes_per_second = value * 1000 / 8;
    } else if (flag == "--seconds") {
      s.run_for = std::chrono::seconds(static_cast<long>(value));
    } else if (flag == "--threads") {
      s.threads = static_cast<int>(value);
    } else {
      Usage();
    }
  }
  if (s.target <= 0 || s.target > 65535 || s.port < 0 || s.port > 65535 ||
      s.delay < Clock::duration::zero() || s.run_for.count() <= 0 || s.threads < 1 ||
      s.threads > 256) {
    Usage();
  }
  asio::io_context io;
  tcp::acceptor acceptor(io,
                         {asio::ip::address_v4::loopback(), static_cast<unsigned short>(s.port)});
  std::printf("listening on 127.0.0.1:%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (int i = 0; i < s.threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    busy.push_back(asio::make_work_guard(*loops.back()));
  }
  std::atomic<long> connections = 0;
  asio::co_spawn(io, Accept(acceptor, s, loops, &connections), asio::detached);
  auto stop_all = [&] {
    io.stop();
    for (auto& loop : loops) loop->stop();
  };
  asio::steady_timer stop(io, s.run_for);
  stop.async_wait([&](boost::system::error_code) { stop_all(); });
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) { stop_all(); });
  std::vector<std::thread> threads;
  for (auto& loop : loops) {
    threads.emplace_back([&loop] {
      while (!loop->stopped()) loop->poll();
    });
  }
  io.run();
  for (std::thread& t : threads) t.join();
  std::printf("connections %ld\n", connections.load());
  return 0;
}
