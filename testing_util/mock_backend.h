// A gmock double of `Backend`, for tests of what a client asks of its
// backend, where the bytes on the wire are not the point.

#ifndef TOLVEX_TESTING_UTIL_MOCK_BACKEND_H_
#define TOLVEX_TESTING_UTIL_MOCK_BACKEND_H_

#include <gmock/gmock.h>

#include <string_view>
#include <type_traits>

#include "tolvex/backend.h"

namespace tolvex::testing_util {

class MockBackend : public Backend {
 public:
  MOCK_METHOD(Status, Call,
              (std::string_view method, std::string_view path, std::string_view key,
               const FormValues* form, JSONUnmarshaler* v, const CallOptions& options),
              (const, override));
  MOCK_METHOD(Status, CallMultipart,
              (std::string_view method, std::string_view path, std::string_view key,
               std::string_view boundary, std::string_view body, JSONUnmarshaler* v,
               const CallOptions& options),
              (const, override));
};

// An action of `Call` or `CallMultipart` that decodes `json` into the
// call's record, as an accepted answer would, and returns what the record's
// decoding returned.
ACTION_P(DecodeInto, json) {
  if constexpr (std::is_same_v<std::decay_t<arg4_type>, JSONUnmarshaler*>) {
    return arg4->UnmarshalJSON(json);
  } else {
    return arg5->UnmarshalJSON(json);
  }
}

}  // namespace tolvex::testing_util

#endif  // TOLVEX_TESTING_UTIL_MOCK_BACKEND_H_
