#include "internal/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <climits>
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

RandomSource boundary_source = &PooledRandBytes;

// `n` bytes from `source`, or the one error of a failed random source.
Status Draw(RandomSource source, unsigned char* buf, size_t n) {
  if (n <= INT_MAX && source(buf, static_cast<int>(n)) == 1) return Status();
  char reason[256] = "no reason given";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, reason, sizeof reason);
  }
  return Status(StatusCode::kUnknown, std::string("the secure random source failed: ") + reason);
}

// `n` bytes as 2n lowercase hex digits.
std::string LowerHex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

Status SecureRandomBytes(unsigned char* buf, size_t n) { return Draw(&PooledRandBytes, buf, n); }

Result<std::string> NewBoundary() {
  unsigned char bytes[kBoundaryBytes];
  if (Status err = Draw(boundary_source, bytes, sizeof bytes); !err.ok()) {
    return {std::nullopt, std::move(err)};
  }
  return {LowerHex(bytes, sizeof bytes), Status()};
}

Result<std::string> NewIdempotencyKey() {
  unsigned char b[16];
  if (Status err = SecureRandomBytes(b, sizeof b); !err.ok()) return {std::nullopt, std::move(err)};
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out = LowerHex(b, sizeof b);
  for (size_t dash : {8, 13, 18, 23}) out.insert(dash, 1, '-');
  return {std::move(out), Status()};
}

RandomSource SetRandomSourceForTesting(RandomSource source) {
  return std::exchange(boundary_source, source != nullptr ? source : &PooledRandBytes);
}

}  // namespace tolvex::internal
