// The load side of scripts/soak, on the library's public API only.
//
//   soak_client load URL SECONDS THREADS MANIFEST
//     THREADS threads upload files of random sizes (1 byte to 4 MiB) for
//     SECONDS, read each one back and compare it byte for byte, and append
//     each acknowledged upload to MANIFEST as "ID SIZE SEED".
//   soak_client verify URL MANIFEST
//     reads back every upload of MANIFEST and compares it.
//
// URL is the base URL with "/v1"; the key comes from TOLVEX_KEY. The content
// of an upload is a function of its seed, so the manifest holds no bytes.
// Prints one "name value" line per figure; exits 1 on any error or loss.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tolvex/fileupload.h"
#include "tolvex/fileupload/client.h"
#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace {

constexpr size_t kMaxSize = size_t{4} << 20;

std::string Content(uint64_t seed, size_t size) {
  std::string out(size, '\0');
  std::mt19937_64 gen(seed);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = gen();
    for (size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

struct Soak {
  std::shared_ptr<tolvex::BackendConfiguration> backend;
  std::string key;

  // GET /files/{id}/contents; the bytes, or an error text in `why`.
  bool Contents(const std::string& id, std::string* bytes, std::string* why) const {
    tolvex::Result<tolvex::Request> req =
        backend->NewRequest("GET", "/files/" + id + "/contents", key, "", std::nullopt);
    if (!req.err.ok()) return *why = req.err.Text(), false;
    tolvex::Response resp;
    tolvex::Status err = backend->HTTPClient->RoundTrip(*req.value, &resp);
    if (!err.ok()) return *why = err.Text(), false;
    if (!resp.body_err.ok()) return *why = resp.body_err.Text(), false;
    if (resp.status_code != 200) return *why = "status " + std::to_string(resp.status_code), false;
    *bytes = std::move(resp.body);
    return true;
  }
};

long PeakRSSKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int Load(const Soak& soak, int seconds, int threads, const std::string& manifest_path) {
  std::atomic<uint64_t> acknowledged{0}, read_back{0}, errors{0}, bytes_up{0};
  std::mutex mu;
  std::ofstream manifest(manifest_path, std::ios::app);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 gen(std::random_device{}() ^ (uint64_t(t) << 32));
      const std::string path =
          "/tmp/tolvex-soak-" + std::to_string(getpid()) + "-" + std::to_string(t);
      while (std::chrono::steady_clock::now() < end) {
        const uint64_t seed = gen();
        const size_t size = 1 + gen() % kMaxSize;
        const std::string content = Content(seed, size);
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), size);
        tolvex::Result<tolvex::File> file = tolvex::File::Open(path);
        if (!file.err.ok()) {
          std::fprintf(stderr, "open: %s\n", file.err.Text().c_str());
          ++errors;
          continue;
        }
        tolvex::FileUploadParams params;
        params.Purpose = "dispute_evidence";
        params.File = &*file.value;
        const tolvex::fileupload::Client client{soak.backend, soak.key};
        tolvex::Result<tolvex::FileUpload> up = client.New(&params);
        if (!up.err.ok()) {
          std::fprintf(stderr, "upload: %s\n", up.err.Text().c_str());
          ++errors;
          continue;
        }
        ++acknowledged;
        bytes_up += size;
        {
          std::lock_guard<std::mutex> lock(mu);
          manifest << up.value->ID << ' ' << size << ' ' << seed << '\n' << std::flush;
        }
        std::string got, why;
        if (!soak.Contents(up.value->ID, &got, &why) || got != content) {
          std::fprintf(stderr, "read back %s: %s\n", up.value->ID.c_str(),
                       why.empty() ? "bytes differ" : why.c_str());
          ++errors;
          continue;
        }
        ++read_back;
      }
      unlink(path.c_str());
    });
  }
  for (std::thread& w : workers) w.join();
  std::printf(
      "uploads_acknowledged %llu\nuploads_read_back %llu\nclient_errors %llu\n"
      "bytes_uploaded %llu\nclient_peak_rss_kib %ld\n",
      (unsigned long long)acknowledged, (unsigned long long)read_back, (unsigned long long)errors,
      (unsigned long long)bytes_up, PeakRSSKiB());
  return errors == 0 ? 0 : 1;
}

int Verify(const Soak& soak, const std::string& manifest_path) {
  std::ifstream manifest(manifest_path);
  uint64_t checked = 0, lost = 0;
  std::string id;
  size_t size;
  uint64_t seed;
  while (manifest >> id >> size >> seed) {
    ++checked;
    std::string got, why;
    if (!soak.Contents(id, &got, &why) || got != Content(seed, size)) {
      std::fprintf(stderr, "lost %s: %s\n", id.c_str(), why.empty() ? "bytes differ" : why.c_str());
      ++lost;
    }
  }
  std::printf("uploads_verified %llu\nuploads_lost %llu\n", (unsigned long long)(checked - lost),
              (unsigned long long)lost);
  return lost == 0 && checked > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const char* key = std::getenv("TOLVEX_KEY");
  if (key == nullptr || (mode != "load" || argc != 6) && (mode != "verify" || argc != 4)) {
    std::fprintf(stderr,
                 "usage: soak_client load URL SECONDS THREADS MANIFEST\n"
                 "       soak_client verify URL MANIFEST\n(TOLVEX_KEY must be set)\n");
    return 2;
  }
  tolvex::Init();
  Soak soak{std::make_shared<tolvex::BackendConfiguration>("uploads", argv[2],
                                                           tolvex::NewCurlTransport()),
            key};
  // Only failures are worth a line; the per-request lines would be millions.
  tolvex::SetLogSink([](std::string_view line) {
    if (line.find("Requesting ") == std::string_view::npos)
      std::fwrite(line.data(), 1, line.size(), stderr);
  });
  if (mode == "load") return Load(soak, std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  return Verify(soak, argv[3]);
}
