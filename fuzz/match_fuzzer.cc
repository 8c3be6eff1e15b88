// The check executable's name matcher. The fuzzer picks a pattern and two
// names; every answer must be what a freshly compiled RE2 pattern gives, the
// error must be RE2's own, and a pattern that compiled must not be compiled
// again for the second name.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check/match.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  for (std::string& part : parts) {
    const size_t cut = in.find('\0');
    part = std::string(in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  const std::string& pat = parts[0];

  RE2::Options options;
  options.set_log_errors(false);
  const RE2 fresh(pat, options);

  const int64_t before = tolvex::check::CompileCount();
  for (const std::string* name : {&parts[1], &parts[2]}) {
    const tolvex::Result<bool> got = tolvex::check::matchString(pat, *name);
    FUZZ_CHECK(got.value.has_value(), "no answer");
    if (!fresh.ok()) {
      FUZZ_CHECK(!got.err.ok() && !*got.value, "a pattern that does not compile was accepted");
      FUZZ_CHECK(got.err.Text() == fresh.error(), "error \"%s\", want \"%s\"",
                 got.err.Text().c_str(), fresh.error().c_str());
      continue;
    }
    FUZZ_CHECK(got.err.ok(), "a valid pattern failed: %s", got.err.Text().c_str());
    FUZZ_CHECK(*got.value == RE2::PartialMatch(*name, fresh), "match differs from RE2");
  }
  const int64_t compiles = tolvex::check::CompileCount() - before;
  // The cache may already hold this pattern from the previous input.
  FUZZ_CHECK(fresh.ok() ? compiles <= 1 : compiles == 2, "%lld compiles for two calls",
             static_cast<long long>(compiles));
  return 0;
}
