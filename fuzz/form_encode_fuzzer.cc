// Form encoding: FormValues built from arbitrary keys and values must encode
// to application/x-www-form-urlencoded text that a standard decoder reads
// back to the same multimap (keys in ascending byte order, each key's values
// in the order added, keys without values absent), using only the allowed
// characters and canonical escapes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "tolvex/tolvex.h"

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not what the encoder writes
}

// Decodes one key or value: "+" is a space, "%XX" a byte. Checks that the
// text is canonical on the way.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      FUZZ_CHECK(i + 2 < s.size(), "truncated escape");
      const int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0, "escape is not two upper-case hex digits");
      const auto byte = static_cast<unsigned char>(hi << 4 | lo);
      FUZZ_CHECK(!Unreserved(byte) && byte != ' ', "byte 0x%02x escaped needlessly", byte);
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      FUZZ_CHECK(Unreserved(c), "raw byte 0x%02x in the encoding", c);
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool ByteLess(const std::string& a, const std::string& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  tolvex::FormValues form;
  std::map<std::string, std::vector<std::string>> added;
  while (in.remaining_bytes() > 0) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    std::string key = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 24));
    if (op % 8 == 0) {
      // A key with no values yet: it must add nothing to the encoding.
      form[key];
      added[key];
      continue;
    }
    std::string value = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 48));
    form.Add(key, value);
    added[key].push_back(std::move(value));
  }

  const std::string encoded = form.Encode();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t start = 0; start < encoded.size();) {
    size_t end = encoded.find('&', start);
    if (end == std::string::npos) end = encoded.size();
    const std::string_view pair = std::string_view(encoded).substr(start, end - start);
    const size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string_view::npos, "a pair without '='");
    pairs.emplace_back(Decode(pair.substr(0, eq)), Decode(pair.substr(eq + 1)));
    start = end + 1;
    FUZZ_CHECK(end == encoded.size() || start < encoded.size(), "a trailing '&'");
  }

  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [key, values] : added) {
    for (const std::string& value : values) want.emplace_back(key, value);
  }
  FUZZ_CHECK(pairs.size() == want.size(), "%zu pairs decoded, %zu added", pairs.size(),
             want.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) FUZZ_CHECK(!ByteLess(pairs[i].first, pairs[i - 1].first), "keys out of order");
    FUZZ_CHECK(pairs[i] == want[i], "pair %zu does not decode back", i);
  }
  FUZZ_CHECK(form.empty() == added.empty(), "empty() disagrees with what was added");
  return 0;
}
