// The transport core of the Tolvex client: backends and their registry, the
// secret key, authenticated requests, form-encoded and multipart calls, and
// the decoding of answers and refusals.
//
// A backend is one endpoint of the API service together with the HTTP client
// that carries its requests. `GetBackend` hands out one shared backend per
// kind; every backend it makes shares one HTTP client and with it one pool of
// connections.
//
// Environment:
//
//     TOLVEX_API_URL, TOLVEX_UPLOADS_URL  replace the base URL of the "api" and
//         "uploads" kinds (for example http://127.0.0.1:12111/v1). Read when the
//         registry creates that kind's entry. Plain http is accepted only for
//         loopback hosts; a value that is malformed or refused makes every
//         request of that backend fail, naming the variable and the reason.
//     HTTP_PROXY (else http_proxy)  the proxy for every request, https included.
//     NO_PROXY (else no_proxy)      hosts that bypass the proxy.
//     TOLVEX_CA_BUNDLE              a PEM file of root certificates to trust
//         instead of the system's. Peer and host verification stay on.

#ifndef TOLVEX_TOLVEX_H_
#define TOLVEX_TOLVEX_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "tolvex/backend.h"
#include "tolvex/error.h"
#include "tolvex/form_values.h"
#include "tolvex/log.h"

namespace tolvex {

// The secret API key that clients use by default. Empty until set; write it
// once, before any request is made (it is read without a lock).
extern std::string Key;

// How many times a failed attempt of a call may be retried, for calls that
// do not say otherwise (`CallOptions::max_network_retries`, or the
// client's). 0, the default, never retries. Read at each call; safe to
// change from any thread.
extern std::atomic<int> MaxNetworkRetries;

// A cap on attempts per second for each backend, for calls that do not say
// otherwise (`CallOptions::max_requests_per_second`, or the client's). 0,
// the default: none. Read at each call; safe to change from any thread.
extern std::atomic<double> MaxRequestsPerSecond;

// Starts the transport core: the HTTP library and the empty registry. Call it
// once at start-up, before any other thread runs; `GetBackend` calls it too.
void Init();

// The backend of `backend`, made on first use and shared afterwards. Never
// fails. Thread-safe: any number of threads may call it at once, and all of
// them get the same backend for a kind.
std::shared_ptr<Backend> GetBackend(std::string_view backend);

// A backend of its own for the base URL `url` (such as the emulator's
// "http://127.0.0.1:12111/v1"), on `transport` (null: the shared one). A URL
// that the environment overrides would refuse (see above) makes every request
// fail with the reason, and nothing is sent. Never fails.
std::shared_ptr<Backend> NewBackend(std::string_view url,
                                    std::shared_ptr<Transport> transport = nullptr);

}  // namespace tolvex

#endif  // TOLVEX_TOLVEX_H_
