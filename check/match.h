// The name matcher that the check executable hands to its runner.
//
// Thread-safety: none. The matcher keeps a one-entry cache of the last
// pattern it compiled; call it from one thread at a time (the runner's
// controlling thread).

#ifndef TOLVEX_CHECK_MATCH_H_
#define TOLVEX_CHECK_MATCH_H_

#include <cstdint>
#include <memory>
#include <string>

#include "tolvex/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tolvex::check {

// Tells whether the pattern `pat` (RE2 syntax) matches anywhere in the name
// `str`: "NewThen" selects "TestFileUploadNewThenGet", and the empty pattern
// selects every name. When `pat` does not compile, gives false and the
// compiler's error. The same pattern is compiled once for a run of calls; a
// pattern that failed is compiled again on the next call.
Result<bool> matchString(const std::string& pat, const std::string& str);

// The pattern last compiled, empty at start.
extern std::string matchPat;
// The compiled `matchPat`, or null: at start and after a failed compile.
extern std::unique_ptr<re2::RE2> matchRe;

// How many times `matchString` has compiled a pattern in this process.
int64_t CompileCount();

}  // namespace tolvex::check

#endif  // TOLVEX_CHECK_MATCH_H_
