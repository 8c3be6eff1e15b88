// Credentials, key masking, peer checks and random identifiers of the emulator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::emulator {

// The user name and password carried by an HTTP Basic "Authorization" header.
struct BasicCredentials {
  std::string user;
  std::string password;
};

// Decodes an "Authorization" header value of the Basic scheme (scheme name case-insensitive,
// standard Base64 with padding). Returns nullopt when the value is not of that scheme, the
// Base64 is invalid or the decoded text has no colon.
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header_value);

// Masks a secret key for messages and logs: a fixed run of asterisks followed by at most the
// last 4 characters of the key, and only when the key is long enough that those 4 characters
// reveal little of it. Never returns more of the key than that, and never its length.
std::string MaskKey(std::string_view key);

// True when `address` (numeric IPv4 or IPv6 text, as the server reports a peer) is a loopback
// address: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool IsLoopbackAddress(const std::string& address);

// `length` characters drawn uniformly from [0-9A-Za-z] with the OpenSSL CSPRNG. Aborts the
// process if the random source fails, since no identifier can then be trusted to be unique.
std::string RandomAlphanumeric(size_t length);

}  // namespace tolvex::emulator
