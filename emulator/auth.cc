#include "emulator/auth.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvex::emulator {
namespace {

constexpr std::string_view kBasicScheme = "Basic";
constexpr size_t kMinKeyLengthToShowTail = 12;

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // EVP_DecodeBlock ignores the padding when counting, so the '=' are counted here, and it
  // accepts lengths that are not a multiple of 4 by silently dropping bits: refuse those.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (text[i] == '=') return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header_value) {
  std::string_view value = TrimSpaces(header_value);
  if (value.size() <= kBasicScheme.size() ||
      strncasecmp(value.data(), kBasicScheme.data(), kBasicScheme.size()) != 0 ||
      (value[kBasicScheme.size()] != ' ' && value[kBasicScheme.size()] != '\t')) {
    return std::nullopt;
  }
  std::optional<std::string> decoded = DecodeBase64(TrimSpaces(value.substr(kBasicScheme.size())));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string MaskKey(std::string_view key) {
  std::string masked = "********";
  if (key.size() >= kMinKeyLengthToShowTail) masked.append(key.substr(key.size() - 4));
  return masked;
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string RandomAlphanumeric(size_t length) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr unsigned kAlphabetSize = sizeof(kAlphabet) - 1;
  // Bytes at or above the largest multiple of 62 are rejected so every character is equally
  // likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
  // Each request takes a few dozen bytes; drawing them from the generator a page at a time
  // keeps its locking and fork check off the request path. The emulator never forks.
  thread_local unsigned char pool[4096];
  thread_local size_t used = sizeof pool;
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    if (used == sizeof pool) {
      if (RAND_bytes(pool, sizeof pool) != 1) {
        std::fputs("tolvex-emulator: the random source failed\n", stderr);
        std::abort();
      }
      used = 0;
    }
    const unsigned char b = pool[used++];
    if (b < kLimit) out.push_back(kAlphabet[b % kAlphabetSize]);
  }
  return out;
}

}  // namespace tolvex::emulator
