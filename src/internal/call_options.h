// What a call's options come to (how many retries), and the idempotency key
// a call makes when it needs one of its own.

#ifndef TOLVEX_INTERNAL_CALL_OPTIONS_H_
#define TOLVEX_INTERNAL_CALL_OPTIONS_H_

#include <algorithm>
#include <atomic>
#include <string>

#include "tolvex/backend.h"
#include "tolvex/error.h"
#include "tolvex/tolvex.h"

namespace tolvex::internal {

// How many times a failed attempt may be retried: the call's own setting,
// else the global `MaxNetworkRetries` as it is now.
inline int RetriesOf(const CallOptions& options) {
  return std::max(
      0, options.max_network_retries.value_or(MaxNetworkRetries.load(std::memory_order_relaxed)));
}

// The cap on attempts per second: the call's own, else the global
// `MaxRequestsPerSecond`; 0: none.
inline double RateCapOf(const CallOptions& options) {
  return std::max(0.0, options.max_requests_per_second.value_or(
                           MaxRequestsPerSecond.load(std::memory_order_relaxed)));
}

// A fresh idempotency key: a random (version 4) UUID from the secure random
// source. Fails (kUnknown) only when that source does.
Result<std::string> NewIdempotencyKey();

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_CALL_OPTIONS_H_
