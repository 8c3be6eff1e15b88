// The transport core's package-level state, for its own tests.

#ifndef TOLVEX_INTERNAL_REGISTRY_H_
#define TOLVEX_INTERNAL_REGISTRY_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace tolvex::internal {

// The client that the registry gives to every backend it makes.
extern std::shared_ptr<Transport> httpClient;

// Guards `backends`.
extern std::mutex backends_mutex;

// The registry: one backend per kind, never replaced or removed. Guarded by
// `backends_mutex`.
extern std::unordered_map<std::string, std::shared_ptr<Backend>> backends;

// Makes the configuration of `kind` as the registry would, reading the
// kind's base-URL override from the environment now.
std::shared_ptr<BackendConfiguration> MakeBackend(std::string_view kind);

// `NewBackend`, once `Init` ran.
std::shared_ptr<Backend> NewBackendFor(std::string_view url, std::shared_ptr<Transport> transport);

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_REGISTRY_H_
