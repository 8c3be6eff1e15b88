/*
 * Replaces given secrets in a text with a fixed mark, and takes a Basic authorization value apart
 * into its key and its credential, the two forms in which the secret can show up in a text.
 */
#include "internal/redact.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tolvex::internal {

std::string Redact(std::string text, std::initializer_list<std::string_view> secrets) {
  for (const std::string_view secret : secrets) {
    if (secret.size() < kMinSecretSize) continue;
    // The search resumes behind the inserted mark, so a secret such as "redacted" is not found
    // again inside it and the loop ends.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

BasicSecrets SecretsOfBasic(std::string_view authorization) {
  constexpr std::string_view kBasic = "Basic ";
  if (!authorization.starts_with(kBasic)) return {};
  const std::string_view credential = authorization.substr(kBasic.size());
  // Base64 turns 4 characters into 3 bytes: 8 characters reserve 3 * (11 / 4) = 6.
  std::string decoded(3 * ((credential.size() + 3) / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(credential.data()),
                                static_cast<int>(credential.size()));
  if (n < 0) return {};
  decoded.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that stand for the padding.
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  BasicSecrets out;
  out.credential = std::string(credential);
  // Without a colon, `rfind` gives npos and the whole text is the key.
  out.key = decoded.substr(0, decoded.rfind(':'));
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return out;
}

}  // namespace tolvex::internal
