#include "internal/multipart.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace tolvex::internal {
namespace {

// Bumped in a child process after fork, which empties every pool below.
std::atomic<unsigned> fork_generation{0};

// The secure random source, drawn a block at a time. One call of the
// generator costs far more than the 30 bytes of a boundary, so each thread
// keeps a block of its output and hands it out in turn. A child process
// after fork starts from an empty pool, so that a parent and its child never
// send the same boundary.
int PooledRandBytes(unsigned char* buf, int n) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    ::pthread_atfork(nullptr, nullptr,
                     [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  struct Pool {
    unsigned char bytes[1024];
    size_t used = sizeof bytes;
    unsigned generation = 0;
  };
  thread_local Pool pool;
  const size_t want = static_cast<size_t>(n);
  if (want > sizeof pool.bytes) return RAND_bytes(buf, n);
  if (const unsigned now = fork_generation.load(std::memory_order_relaxed);
      pool.generation != now) {
    pool.used = sizeof pool.bytes;
    pool.generation = now;
  }
  if (sizeof pool.bytes - pool.used < want) {
    if (RAND_bytes(pool.bytes, sizeof pool.bytes) != 1) return 0;
    pool.used = 0;
  }
  std::memcpy(buf, pool.bytes + pool.used, want);
  pool.used += want;
  return 1;
}

RandomSource random_source = &PooledRandBytes;

}  // namespace

bool SecureRandomBytes(unsigned char* buf, size_t n) {
  return n <= INT_MAX && PooledRandBytes(buf, static_cast<int>(n)) == 1;
}

std::string LowerHex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

RandomSource SetRandomSourceForTesting(RandomSource source) {
  return std::exchange(random_source, source != nullptr ? source : &PooledRandBytes);
}

std::string NewBoundary() {
  unsigned char bytes[kBoundaryBytes];
  if (random_source(bytes, static_cast<int>(kBoundaryBytes)) != 1) {
    char reason[256] = "no reason given";
    if (const unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    std::fprintf(stderr,
                 "tolvex: fatal: the secure random source failed, so no multipart boundary can be "
                 "made: %s\n",
                 reason);
    std::fflush(stderr);
    std::_Exit(2);
  }
  return LowerHex(bytes, kBoundaryBytes);
}

void AppendUploadHead(std::string* out, std::string_view boundary, std::string_view purpose,
                      const std::string* quoted_file_name) {
  bool first = true;
  auto delimiter = [&] {
    out->append(first ? "--" : "\r\n--").append(boundary).append("\r\n");
    first = false;
  };
  if (!purpose.empty()) {
    delimiter();
    out->append("Content-Disposition: form-data; name=\"purpose\"\r\n\r\n").append(purpose);
  }
  if (quoted_file_name != nullptr) {
    delimiter();
    out->append("Content-Disposition: form-data; name=\"file\"; filename=\"")
        .append(*quoted_file_name)
        .append("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
  }
}

void AppendUploadTail(std::string* out, std::string_view boundary) {
  out->append("\r\n--").append(boundary).append("--\r\n");
}

std::string QuotedFileName(std::string_view path) {
  // The last element of the path, as for a POSIX path.
  std::string_view base;
  if (path.empty()) {
    base = ".";
  } else {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) {
      base = "/";
    } else {
      const size_t slash = path.rfind('/');
      base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    }
  }
  std::string out;
  out.reserve(base.size() + 8);
  for (const char c : base) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tolvex::internal
