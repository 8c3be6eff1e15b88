// Keeping secrets out of every text that leaves the library.

#ifndef TOLVEX_INTERNAL_REDACT_H_
#define TOLVEX_INTERNAL_REDACT_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvex::internal {

// What a secret is replaced with.
inline constexpr std::string_view kRedacted = "[redacted]";

// Secrets shorter than this are left alone: masking every "a" of a text
// would garble it and hide nothing.
inline constexpr size_t kMinSecretSize = 4;

// `text` with every occurrence of each of `secrets` replaced by kRedacted.
std::string Redact(std::string text, std::initializer_list<std::string_view> secrets);

// The secret key inside an "Authorization: Basic ..." value (the user name
// of the credential), and the credential itself; empty when `authorization`
// is not a Basic credential.
struct BasicSecrets {
  std::string key;
  std::string credential;
};
BasicSecrets SecretsOfBasic(std::string_view authorization);

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_REDACT_H_
