// How soon a cancelled transfer returns: a streamed upload to a loopback
// server that accepts the connection and never reads, so that no byte moves
// and libcurl alone would look at the transfer only about once a second.
// A token is cancelled from another thread after 300 to 350 ms; the time from the
// cancellation to the upload's return is measured, 20 times.
//
//   build-*/bin/cancel_latency
//
// Prints one result line: {"runs":20,"median_ms":..,"max_ms":..}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tolvex/fileupload/client.h"
#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Accepts connections and holds them without reading, until destroyed.
class DeafServer {
 public:
  DeafServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0) {
      std::abort();
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        held_.push_back(conn);
      }
    });
  }
  ~DeafServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (const int conn : held_) ::close(conn);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
};

}  // namespace

int main() {
  char path[] = "/tmp/tolvex-cancel-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::ftruncate(fd, int64_t{256} << 20) != 0) return 1;
  ::close(fd);
  tolvex::SetLogSink([](std::string_view) {});
  DeafServer server;
  const tolvex::fileupload::Client client{std::make_shared<tolvex::BackendConfiguration>(
                                              "uploads", server.url(), tolvex::NewCurlTransport()),
                                          "sk_test_cancel"};
  std::vector<double> latencies;
  for (int run = 0; run < 20; ++run) {
    tolvex::Result<tolvex::File> file = tolvex::File::Open(path);
    if (!file.ok()) return 1;
    tolvex::FileUploadParams params;
    params.File = &*file.value;
    tolvex::CancellationToken token;
    tolvex::fileupload::UploadOptions options;
    options.cancel = &token;
    std::atomic<Clock::rep> cancelled_at{0};
    // Spread over 50 ms, so that the cancellations fall at every point of
    // the transfer's 50 ms wake-ups rather than at the same one each run.
    std::thread canceller([&, run] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + run * 50 / 20));
      cancelled_at = Clock::now().time_since_epoch().count();
      token.Cancel();
    });
    tolvex::Result<tolvex::FileUpload> got = client.Upload(params, options);
    const auto returned = Clock::now();
    canceller.join();
    if (got.err.code() != tolvex::StatusCode::kCancelled) {
      std::fprintf(stderr, "run %d: %s\n", run, got.err.Text().c_str());
      return 1;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(
                            returned - Clock::time_point(Clock::duration(cancelled_at.load())))
                            .count());
  }
  ::unlink(path);
  std::sort(latencies.begin(), latencies.end());
  std::printf("{\"runs\":%zu,\"median_ms\":%.1f,\"max_ms\":%.1f}\n", latencies.size(),
              latencies[latencies.size() / 2], latencies.back());
  return 0;
}
