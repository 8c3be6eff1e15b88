// gmock matchers of `Status` and `Result`.
//
//   EXPECT_THAT(err, IsOk());
//   EXPECT_THAT(err, StatusIs(StatusCode::kUnavailable));
//   EXPECT_THAT(result.err, StatusIs(StatusCode::kApiError, HasSubstr("No such file")));

#ifndef TOLVEX_TESTING_UTIL_STATUS_MATCHERS_H_
#define TOLVEX_TESTING_UTIL_STATUS_MATCHERS_H_

#include <gmock/gmock.h>

#include <ostream>

#include "tolvex/error.h"

namespace tolvex {

// Lets gtest print a Status in a failure message.
inline void PrintTo(const Status& status, std::ostream* os) { *os << status; }

namespace testing_util {

MATCHER(IsOk, "is ok") {
  if (arg.ok()) return true;
  *result_listener << "which is " << arg;
  return false;
}

// A Status of kind `code` whose text matches `text` (any text by default).
MATCHER_P2(StatusIs, code, text, "") {
  if (arg.code() != code) {
    *result_listener << "whose kind is " << arg.code();
    return false;
  }
  return ::testing::ExplainMatchResult(text, arg.Text(), result_listener);
}

inline auto StatusIs(StatusCode code) { return StatusIs(code, ::testing::_); }

}  // namespace testing_util
}  // namespace tolvex

#endif  // TOLVEX_TESTING_UTIL_STATUS_MATCHERS_H_
