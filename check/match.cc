#include "check/match.h"

#include <re2/re2.h>

namespace tolvex::check {

std::string matchPat;
std::unique_ptr<re2::RE2> matchRe;

namespace {
int64_t compiles = 0;
}  // namespace

int64_t CompileCount() { return compiles; }

Result<bool> matchString(const std::string& pat, const std::string& str) {
  if (matchRe == nullptr || matchPat != pat) {
    matchPat = pat;
    // Quiet: the runner writes its own diagnostic; RE2 would log one more.
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(matchPat, options);
    ++compiles;
    if (!re->ok()) {
      matchRe.reset();
      return {false, Status::FromText(re->error())};
    }
    matchRe = std::move(re);
  }
  return {re2::RE2::PartialMatch(str, *matchRe), Status()};
}

}  // namespace tolvex::check
