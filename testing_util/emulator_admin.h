// Scripting the emulator from a test, through its admin endpoints.

#ifndef TOLVEX_TESTING_UTIL_EMULATOR_ADMIN_H_
#define TOLVEX_TESTING_UTIL_EMULATOR_ADMIN_H_

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

namespace tolvex::testing_util {

// Scripts one fault (`json`, as "/__admin/faults" takes it) on the emulator
// listening on `port`; fails the current test when the emulator refuses it.
inline void ScriptFault(int port, const std::string& json) {
  httplib::Client admin("127.0.0.1", port);
  httplib::Result res = admin.Post("/__admin/faults", json, "application/json");
  ASSERT_TRUE(res) << "the emulator did not answer";
  ASSERT_EQ(res->status, 200) << res->body;
}

}  // namespace tolvex::testing_util

#endif  // TOLVEX_TESTING_UTIL_EMULATOR_ADMIN_H_
