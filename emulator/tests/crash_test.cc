// Crash points of a keyed upload with --data-dir: the emulator binary is killed, or has a step
// fail with ENOSPC, at each durable step of the upload in turn (every write, fsync and rename,
// through its TOLVEX_EMULATOR_TEST_DURABLE_FAULT hook); then the same key is retried. Whatever
// the step, the folder ends with one upload, and every retry names it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "emulator/tests/support.h"

namespace tolvex::emulator::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kKeyName[] = "crash-point-key";
// The upload's steps number seven (the content's write, fsync and rename, the record's write,
// fsync and rename, the folder's fsync); a sweep that stops much sooner tests nothing.
constexpr int kFewestSteps = 5;

httplib::Result KeyedUpload(int port, const std::string& pdf,
                            const std::string& purpose = "dispute_evidence") {
  httplib::Client client("127.0.0.1", port);
  client.set_basic_auth(kKey, "");
  client.set_read_timeout(std::chrono::seconds(10));
  httplib::Headers headers{{"Idempotency-Key", kKeyName}};
  return client.Post(
      "/v1/files", headers,
      MultipartBody("crashboundary", {{"purpose", {}, purpose}, {"file", "evidence.pdf", pdf}}),
      "multipart/form-data; boundary=crashboundary");
}

// The names in one of the data folder's subfolders.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The hook's line for the step it hit ("kill at durable step 3: rename to files/file_....bin"),
// or empty when the upload took fewer steps.
std::string FiredStep(const EmulatorProcess& emulator) {
  const std::string log = emulator.Stderr();
  constexpr std::string_view kMark = "test fault ";
  size_t at = log.find(kMark);
  if (at == std::string::npos) return "";
  at += kMark.size();
  return log.substr(at, log.find('\n', at) - at);
}

// Starts the binary on `dir`, with the fault hook set to `fault` when it is not empty.
std::unique_ptr<EmulatorProcess> Start(const fs::path& dir, const std::string& fault = "") {
  if (!fault.empty()) ::setenv("TOLVEX_EMULATOR_TEST_DURABLE_FAULT", fault.c_str(), 1);
  auto emulator = std::make_unique<EmulatorProcess>(
      std::vector<std::string>{"--key", kKey, "--data-dir", dir.string(), "--quiet"});
  ::unsetenv("TOLVEX_EMULATOR_TEST_DURABLE_FAULT");
  return emulator;
}

// Retries the key twice on a fresh start and checks that the folder holds exactly one upload,
// the one both retries name; returns its id.
std::string RetryTwiceAndCheckOneUpload(const fs::path& dir, const std::string& pdf) {
  auto emulator = Start(dir);
  EXPECT_TRUE(emulator->started());
  if (!emulator->started()) return "";
  std::vector<std::string> ids;
  for (int attempt = 0; attempt < 2; ++attempt) {
    httplib::Result res = KeyedUpload(emulator->port(), pdf);
    EXPECT_TRUE(res) << "retry " << attempt;
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << "retry " << attempt << ": " << res->body;
    ids.push_back(Json(res->body).value("id", ""));
  }
  EXPECT_EQ(ids[0], ids[1]);
  httplib::Client client("127.0.0.1", emulator->port());
  client.set_basic_auth(kKey, "");
  nlohmann::json list = Json(client.Get("/v1/files?limit=100")->body);
  EXPECT_EQ(list["data"].size(), 1u) << list.dump();
  if (list["data"].size() == 1) {
    EXPECT_EQ(list["data"][0]["id"], ids[0]);
  }
  EXPECT_EQ(emulator->StopWith(SIGTERM), 0);
  // Nothing else is left behind: one content and one record, no temp file.
  EXPECT_THAT(Names(dir / "files"), ::testing::ElementsAre(ids[0] + ".bin", ids[0] + ".json"));
  EXPECT_THAT(Names(dir / "tmp"), ::testing::IsEmpty());
  return ids[0];
}

class CrashPointTest : public ::testing::Test {
 protected:
  // A data folder that an earlier start already made, so that the hook counts the upload's
  // steps only (the first start writes the folder's marker).
  void SetUp() override {
    auto emulator = Start(made_.path());
    ASSERT_TRUE(emulator->started());
    ASSERT_EQ(emulator->StopWith(SIGTERM), 0);
  }
  // The keyed request (with `purpose`) sent to the binary started on a fresh folder with the
  // hook set to ACTION at durable step `step`.
  struct Shot {
    fs::path dir;
    std::unique_ptr<EmulatorProcess> emulator;
    httplib::Result res{nullptr, httplib::Error::Unknown};
    std::string fired;  // the hook's line; empty when the request took fewer steps
  };
  Shot Fire(int step, const std::string& action, const std::string& purpose = "dispute_evidence") {
    Shot shot;
    shot.dir = work_.path() / fmt::format("{}-{}-{}", action, purpose, step);
    fs::copy(made_.path(), shot.dir, fs::copy_options::recursive);
    shot.emulator = Start(shot.dir, fmt::format("{}:{}", step, action));
    EXPECT_TRUE(shot.emulator->started());
    shot.res = KeyedUpload(shot.emulator->port(), pdf_, purpose);
    if (!shot.res) {
      EXPECT_EQ(shot.emulator->Wait(), 128 + SIGKILL);
    }
    shot.fired = FiredStep(*shot.emulator);
    if (!shot.fired.empty()) std::cout << "step: " << shot.fired << "\n";
    return shot;
  }

  TempDir made_, work_;
  const std::string pdf_ = MakePdf(4096);
};

TEST_F(CrashPointTest, AKillAtAnyDurableStepLeavesOneUploadThatBothRetriesName) {
  // `kill`: the process dies instead of taking step N; `kill-after`: right after it, so that
  // the last row is a death between the last step and the answer.
  for (const std::string action : {"kill", "kill-after"}) {
    int steps = 0;
    for (int step = 1; step < 30; ++step) {
      SCOPED_TRACE(fmt::format("{} at durable step {}", action, step));
      Shot shot = Fire(step, action);
      if (shot.res) {
        // Past the upload's last step: it was answered, and the sweep is over.
        EXPECT_EQ(shot.fired, "");
        EXPECT_EQ(shot.res->status, 200);
        EXPECT_EQ(shot.emulator->StopWith(SIGTERM), 0);
        break;
      }
      ++steps;
      RetryTwiceAndCheckOneUpload(shot.dir, pdf_);
    }
    EXPECT_GE(steps, kFewestSteps) << action;
  }
}

TEST_F(CrashPointTest, AFailedStepIsNeverAcknowledgedAndLeavesOneUpload) {
  int steps = 0;
  for (int step = 1; step < 30; ++step) {
    SCOPED_TRACE(fmt::format("ENOSPC at durable step {}", step));
    Shot shot = Fire(step, "enospc");
    ASSERT_TRUE(shot.res);
    if (shot.fired.empty()) {
      EXPECT_EQ(shot.res->status, 200);
      EXPECT_EQ(shot.emulator->StopWith(SIGTERM), 0);
      break;  // past the upload's last step
    }
    ++steps;
    EXPECT_EQ(shot.res->status, 500) << shot.res->body;
    EXPECT_THAT(shot.res->body, HasSubstr("Could not store the upload."));
    // The same process, the hook spent: the retries store the upload once.
    std::vector<std::string> ids;
    for (int attempt = 0; attempt < 2; ++attempt) {
      httplib::Result retry = KeyedUpload(shot.emulator->port(), pdf_);
      ASSERT_TRUE(retry);
      EXPECT_EQ(retry->status, 200) << retry->body;
      ids.push_back(Json(retry->body).value("id", ""));
    }
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(shot.emulator->StopWith(SIGTERM), 0);
    const std::string log = shot.emulator->Stderr();
    EXPECT_THAT(log, HasSubstr("No space left on device"));
    EXPECT_THAT(log, Not(HasSubstr(kKey)));
    // After a restart the key still names that upload, and it is the only one.
    EXPECT_EQ(RetryTwiceAndCheckOneUpload(shot.dir, pdf_), ids[0]);
  }
  EXPECT_GE(steps, kFewestSteps);
}

TEST_F(CrashPointTest, AKeptRefusalThatCannotBeWrittenIsAnswered500AndForgotten) {
  // A refusal is kept for its key in a file of its own (write, fsync, rename, folder fsync).
  int steps = 0;
  for (int step = 1; step < 30; ++step) {
    SCOPED_TRACE(fmt::format("ENOSPC at durable step {}", step));
    Shot shot = Fire(step, "enospc", "no_such_purpose");
    ASSERT_TRUE(shot.res);
    if (shot.fired.empty()) {
      EXPECT_EQ(shot.res->status, 400);
      EXPECT_EQ(shot.emulator->StopWith(SIGTERM), 0);
      break;
    }
    ++steps;
    EXPECT_EQ(shot.res->status, 500) << shot.res->body;
    EXPECT_EQ(shot.emulator->StopWith(SIGTERM), 0);
    EXPECT_THAT(shot.emulator->Stderr(), HasSubstr("No space left on device"));
    EXPECT_THAT(Names(shot.dir / "idempotency"), ::testing::IsEmpty());
    // Nothing was kept: the next request with the key is refused afresh, and that refusal is
    // the one replayed.
    auto restarted = Start(shot.dir);
    ASSERT_TRUE(restarted->started());
    httplib::Result first = KeyedUpload(restarted->port(), pdf_, "no_such_purpose");
    httplib::Result second = KeyedUpload(restarted->port(), pdf_, "no_such_purpose");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 400);
    EXPECT_FALSE(first->has_header("Idempotent-Replayed"));
    EXPECT_EQ(second->status, 400);
    EXPECT_EQ(second->get_header_value("Idempotent-Replayed"), "true");
    EXPECT_EQ(restarted->StopWith(SIGTERM), 0);
  }
  EXPECT_EQ(steps, 4);
}

}  // namespace
}  // namespace tolvex::emulator::testing
