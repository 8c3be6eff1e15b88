// The record of past uploads on its own: what its writer thread keeps, and
// damage found after the database opened.

#include "tools/tolvex/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing_util/temp_dir.h"

namespace tolvex::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kPurpose[] = "dispute_evidence";

// A content digest of 32 bytes, one for each `i`.
std::string Digest(int i) {
  std::string d(32, '\0');
  for (int b = 0; b < 4; ++b) d[b] = static_cast<char>(i >> (8 * b));
  return d;
}

StoredUpload Upload(int i) { return {"file_" + std::to_string(i), 1420000000 + i}; }

class StateTest : public ::testing::Test {
 protected:
  std::unique_ptr<UploadState> Open() {
    return UploadState::Open(path_, [this](const std::string& w) { warnings_.push_back(w); });
  }

  const std::string account_ = UploadState::Account("sk_test_state");
  testing_util::TempDir tmp_;
  const std::string path_ = (fs::path(tmp_.path()) / "tolvex" / "uploads.db").string();
  std::vector<std::string> warnings_;
};

// Records noted from many threads at once reach the database: what a
// `Flush` returned from is there for another connection at once, and what
// is still pending when the state ends is written by then.
TEST_F(StateTest, EveryRecordNotedReachesTheDatabase) {
  constexpr int kThreads = 8, kEach = 300;  // several batches, and a part of one
  auto state = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
        state->Remember(account_, kPurpose, Digest(i), Upload(i));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  state->Flush();
  {
    auto other = Open();
    for (int i = 0; i < kThreads * kEach; ++i) {
      ASSERT_TRUE(other->Find(account_, kPurpose, Digest(i)).has_value()) << i;
    }
  }
  state->Remember(account_, kPurpose, Digest(-1), Upload(-1));
  state.reset();  // no Flush
  auto again = Open();
  const std::optional<StoredUpload> last = again->Find(account_, kPurpose, Digest(-1));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->id, "file_-1");
  EXPECT_EQ(last->created, 1420000000 - 1);
  EXPECT_FALSE(again->Find(account_, "other_purpose", Digest(1)).has_value());
  EXPECT_THAT(warnings_, IsEmpty());
}

// Damage past the schema's page opens without complaint and shows when the
// account's rows are read: the database is started again then, with what
// the run read before the damage and what it notes, and serves the next run
// without a warning.
TEST_F(StateTest, DamageFoundWhenReadingRebuildsTheDatabase) {
  constexpr int kRows = 400;  // pages of the table beyond the first
  {
    auto state = Open();
    for (int i = 0; i < kRows; ++i) state->Remember(account_, kPurpose, Digest(i), Upload(i));
  }
  {
    // Into the database file itself, so that the damage is not in the log.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const auto size = fs::file_size(path_);
  ASSERT_GT(size, 4 * 4096u);
  {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * 4096);  // the pages after the schema's and the table's root
    f << std::string(size - 2 * 4096, '\xff');
  }

  auto state = Open();
  EXPECT_THAT(warnings_, IsEmpty());
  EXPECT_FALSE(state->Find(account_, kPurpose, Digest(kRows + 1)).has_value());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("damaged"));
  state->Remember(account_, kPurpose, Digest(kRows + 2), Upload(kRows + 2));
  state.reset();

  warnings_.clear();
  auto again = Open();
  EXPECT_TRUE(again->Find(account_, kPurpose, Digest(kRows + 2)).has_value());
  again->Remember(account_, kPurpose, Digest(kRows + 3), Upload(kRows + 3));
  again->Flush();
  EXPECT_THAT(warnings_, IsEmpty());
}

}  // namespace
}  // namespace tolvex::cli
