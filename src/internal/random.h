// The secure random source, and what is made of it: multipart boundaries
// and idempotency keys.

#ifndef TOLVEX_INTERNAL_RANDOM_H_
#define TOLVEX_INTERNAL_RANDOM_H_

#include <cstddef>
#include <string>

#include "tolvex/error.h"

namespace tolvex::internal {

// The random bytes behind each boundary; the boundary is twice as many hex
// digits.
inline constexpr size_t kBoundaryBytes = 30;

// Fills `buf` with `n` bytes of the secure random source, drawn from
// OpenSSL a block at a time and kept per thread (a child process after fork
// starts afresh). When the source fails: kUnknown, "the secure random source
// failed: " and OpenSSL's reason. Not affected by `SetRandomSourceForTesting`.
Status SecureRandomBytes(unsigned char* buf, size_t n);

// A fresh boundary: 60 lowercase hex digits from 30 bytes of the random
// source, or the error of `SecureRandomBytes`.
Result<std::string> NewBoundary();

// A fresh idempotency key: a random (version 4) UUID from the secure random
// source, or the error of `SecureRandomBytes`.
Result<std::string> NewIdempotencyKey();

// The source of the bytes behind each boundary: fills `buf` with `n` bytes
// and returns 1, or returns anything else on failure (the contract of
// OpenSSL's RAND_bytes).
using RandomSource = int (*)(unsigned char* buf, int n);

// Replaces the source of boundaries and returns the one it replaces (null:
// the secure random source). For tests only: a source that gives fixed bytes
// gives a fixed boundary, one that fails exercises the error. Not
// thread-safe; set it before bodies are built.
RandomSource SetRandomSourceForTesting(RandomSource source);

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_RANDOM_H_
