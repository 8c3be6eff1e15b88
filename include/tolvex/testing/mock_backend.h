// A GoogleMock double of `Backend`, for unit tests of code that calls a
// `fileupload::Client`: no network, no key. Link `tolvex::testing`
// (find_package(tolvex COMPONENTS testing)), which brings GoogleMock in.
//
//     auto backend = std::make_shared<tolvex::testing::MockBackend>();
//     EXPECT_CALL(*backend, CallMultipart("POST", "/files", _, _, _, _, _))
//         .WillOnce(tolvex::testing::DecodeInto(R"({"id":"file_1","size":3})"));
//     YourCode(tolvex::fileupload::Client{.B = backend, .Key = "sk_test_x"});
//
// `Upload` and `UploadFile` come through `CallMultipart` as `New` does (with
// an empty body when the file is streamed), the other calls through `Call`.

#ifndef TOLVEX_TESTING_MOCK_BACKEND_H_
#define TOLVEX_TESTING_MOCK_BACKEND_H_

#include <gmock/gmock.h>

#include <string_view>
#include <type_traits>

#include "tolvex/backend.h"
#include "tolvex/error.h"
#include "tolvex/form_values.h"

namespace tolvex::testing {

// A `Backend` whose calls do what the test's expectations say. A call that
// no expectation or ON_CALL gives an action fails with kUnknown ("MockBackend:
// the call has no action"): a forgotten expectation never passes as an
// accepted answer with an empty record.
class MockBackend : public Backend {
 public:
  MockBackend() {
    ON_CALL(*this, Call).WillByDefault(::testing::Return(NoAction()));
    ON_CALL(*this, CallMultipart).WillByDefault(::testing::Return(NoAction()));
  }

  // `Backend::Call`.
  MOCK_METHOD(Status, Call,
              (std::string_view method, std::string_view path, std::string_view key,
               const FormValues* form, JSONUnmarshaler* v, const CallOptions& options),
              (const, override));
  // `Backend::CallMultipart`.
  MOCK_METHOD(Status, CallMultipart,
              (std::string_view method, std::string_view path, std::string_view key,
               std::string_view boundary, std::string_view body, JSONUnmarshaler* v,
               const CallOptions& options),
              (const, override));

 private:
  static Status NoAction() {
    return Status(StatusCode::kUnknown, "MockBackend: the call has no action");
  }
};

// An action of `Call` or `CallMultipart` that decodes `json` into the call's
// record, as an accepted answer would, and returns what the decoding
// returned; kInvalidArgument for a call that takes no record (a download).
ACTION_P(DecodeInto, json) {
  JSONUnmarshaler* record = nullptr;
  if constexpr (std::is_same_v<std::decay_t<arg4_type>, JSONUnmarshaler*>) {
    record = arg4;
  } else {
    record = arg5;
  }
  if (record == nullptr) {
    return Status(StatusCode::kInvalidArgument, "DecodeInto: the call takes no record");
  }
  return record->UnmarshalJSON(json);
}

}  // namespace tolvex::testing

#endif  // TOLVEX_TESTING_MOCK_BACKEND_H_
