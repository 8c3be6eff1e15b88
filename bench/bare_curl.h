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

// The multipart body before the file's bytes: the purpose, then the file
// part's head, named by the last component of `path`.
inline std::string PartHead(const std::string& path, std::string_view purpose) {
  const std::string name =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string head;
  head.append("--").append(kBoundary);
  head.append("\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\n").append(purpose);
  head.append("\r\n--").append(kBoundary);
  head.append("\r\nContent-Disposition: form-data; name=\"file\"; filename=\"").append(name);
  head.append("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
  return head;
}

// The multipart body after the file's bytes.
inline std::string PartTail() { return std::string("\r\n--").append(kBoundary).append("--\r\n"); }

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
