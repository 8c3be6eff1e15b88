// What the programs of libcurl alone (bare_curl, bare_batch) share.

#ifndef TOLVEX_BENCH_BARE_CURL_H_
#define TOLVEX_BENCH_BARE_CURL_H_

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvex::bench {

// A fixed multipart boundary: libcurl alone does not pay for a random one.
constexpr std::string_view kBoundary =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

// A libcurl write callback that appends to the std::string at `out`.
inline size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The header line "Authorization: Basic ..." for `key`.
inline std::string BasicAuth(const std::string& key) {
  const std::string credentials = key + ":";
  std::string out(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(credentials.data()),
                                static_cast<int>(credentials.size()));
  out.resize(static_cast<size_t>(n));
  return "Authorization: Basic " + out;
}

// The identifier in a file upload object, or empty.
inline std::string DecodeID(const std::string& json) {
  const nlohmann::json record = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return {};
  const auto id = record.find("id");
  return id != record.end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace tolvex::bench

#endif  // TOLVEX_BENCH_BARE_CURL_H_
