// A gmock double of `Transport`, for tests of the transport core where no
// socket is needed: scripted answers, counted attempts.

#ifndef TOLVEX_TESTING_UTIL_MOCK_TRANSPORT_H_
#define TOLVEX_TESTING_UTIL_MOCK_TRANSPORT_H_

#include <gmock/gmock.h>

#include <string>
#include <utility>
#include <vector>

#include "tolvex/transport.h"

namespace tolvex::testing_util {

class MockTransport : public Transport {
 public:
  MOCK_METHOD(Status, RoundTrip, (const Request& req, Response* resp), (override));
};

// An action that answers with `status`, `body` and `header`.
inline auto Answer(long status, std::string body,
                   std::vector<std::pair<std::string, std::string>> header = {}) {
  return [=](const Request&, Response* resp) {
    resp->status_code = status;
    resp->body = body;
    resp->header = header;
    return Status();
  };
}

}  // namespace tolvex::testing_util

#endif  // TOLVEX_TESTING_UTIL_MOCK_TRANSPORT_H_
