#include "tolvex/tolvex.h"

#include <mutex>
#include <utility>

#include "internal/registry.h"

namespace tolvex {

std::string Key;
std::atomic<int> MaxNetworkRetries{0};
std::atomic<double> MaxRequestsPerSecond{0};

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Making the shared client starts libcurl too.
    internal::httpClient = DefaultTransport();
    internal::backends.reserve(2);
  });
}

std::shared_ptr<Backend> GetBackend(std::string_view backend) {
  Init();
  const std::string kind(backend);
  // A lookup costs far less than a request, so one lock for every caller is
  // no bottleneck; the entry is made under it, so a kind is made once.
  std::lock_guard<std::mutex> lock(internal::backends_mutex);
  auto it = internal::backends.find(kind);
  if (it == internal::backends.end())
    it = internal::backends.emplace(kind, internal::MakeBackend(kind)).first;
  return it->second;
}

std::shared_ptr<Backend> NewBackend(std::string_view url, std::shared_ptr<Transport> transport) {
  Init();
  return internal::NewBackendFor(url, std::move(transport));
}

}  // namespace tolvex
