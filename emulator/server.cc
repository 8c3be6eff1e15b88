// The server's lifecycle: the TLS context, the listening socket, the store, and the serving
// threads with their orderly stop.
#include "emulator/server.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>

#include "emulator/server_impl.h"

namespace tolvex::emulator {
namespace {

using boost::system::error_code;

// Connections made between Bind and Serve wait in this queue; the kernel may cap it lower.
constexpr int kListenBacklog = 1024;
// On Stop: requests under way may finish within the grace; connections are cut at the end.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
// Counted from the stop, not from the end of the grace, so connections cut at 1000 ms have 800 ms
// left to unregister.
constexpr auto kStopDeadline = std::chrono::milliseconds(1800);

// An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 becomes
// [::1].
std::string HostForUrl(const std::string& host) {
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

}  // namespace

std::shared_lock<std::shared_mutex> Impl::Current(uint64_t gen) {
  // The lock is taken before the generation is compared. A reset holds the mutex exclusively, so
  // it cannot slip in between the check and the caller's work. Callers must test whether the
  // returned lock is held.
  std::shared_lock lock(reset_mutex);
  if (generation != gen) lock.unlock();
  return lock;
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
  // An empty certificate path means plain HTTP: tls stays unset, and tls() and the URL scheme
  // follow from that.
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
  // The bound is inclusive to make room for the accepting loop: 4 threads give 5 loops, and 0
  // still gives 2. The 1 is Asio's concurrency hint, which holds because Serve runs each loop on a
  // single thread.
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
  // Only the first resolved address is used, so a name with several addresses listens on one of
  // them.
  tcp::endpoint endpoint = *endpoints.begin();
  tcp::acceptor& acceptor = *s.acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Not SO_REUSEPORT: two emulators must never end up sharing a port.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return fail();
  // Read back from the socket, because with port 0 the kernel has just chosen the number.
  s.port = acceptor.local_endpoint(ec).port();
  s.base_url =
      !o.public_url.empty()
          ? o.public_url
          : fmt::format(
                "{}://{}:{}", tls() ? "https" : "http",
                HostForUrl(WildcardHost(o.host) ? (o.host == "::" ? "::1" : "127.0.0.1") : o.host),
                s.port);
  // Opened only after the socket is bound, since the store is given the base URL and that needs
  // the final port.
  Result<std::unique_ptr<FileStore>> store = FileStore::Open(o.data_dir, s.base_url);
  if (!store.ok()) return store.status();
  s.store = std::move(store.value());
  s.idempotency = std::make_unique<IdempotencyStore>(
      o.data_dir ? std::optional<std::filesystem::path>(*o.data_dir / "idempotency")
                 : std::nullopt);
  if (Status loaded = s.idempotency->Load(*s.store); !loaded.ok()) return loaded;
  // Seeds only an empty store, so files loaded from the data directory are not joined by a second
  // set of seed files on restart.
  if (s.store->size() == 0) {
    if (Status seeded = s.Seed(); !seeded.ok()) return seeded;
  }
  return s.port;
}

Status EmulatorServer::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    // Stop may have come before Serve. Checking under the mutex makes this return at once instead
    // of starting threads.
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
  // The accepting coroutine uses the acceptor on the first loop's thread, and Asio sockets are not
  // safe to share between threads, so the close is posted there.
  asio::post(s.loops.front(), [&s] {
    error_code ignored;
    s.acceptor->close(ignored);
  });
  // Called without the mutex, as CloseSessions locks it too and it is not recursive.
  s.CloseSessions(/*force=*/false);
  const auto stopped_at = Clock::now();
  lock.lock();
  // Unregister notifies cv, so this ends as soon as the last session is gone rather than after the
  // full second.
  s.cv.wait_until(lock, stopped_at + kStopGrace, [&] { return s.sessions.empty(); });
  lock.unlock();
  s.CloseSessions(/*force=*/true);
  lock.lock();
  s.cv.wait_until(lock, stopped_at + kStopDeadline, [&] { return s.sessions.empty(); });
  lock.unlock();
  // Ends the loops even if sessions remain. The threads' work guards would otherwise keep run()
  // from returning, and the joins below would hang.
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
  // The socket has been listening since Bind, so clients can connect even if the new thread has
  // not reached Serve yet.
  return port;
}

void EmulatorServer::Stop() {
  // stopping is atomic, yet it is set under the mutex: otherwise Serve could test it, miss this
  // notification and then sleep for good.
  std::lock_guard lock(impl_->mutex);
  impl_->stopping = true;
  impl_->cv.notify_all();
}

}  // namespace tolvex::emulator
