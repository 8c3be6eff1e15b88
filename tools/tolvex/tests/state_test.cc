// The record of past uploads on its own: what its thread keeps, the size of
// its log, and damage found after the database opened.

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
constexpr int kLanes = 8;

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
    return UploadState::Open(
        path_, [this](const std::string& w) { warnings_.push_back(w); }, kLanes);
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
  constexpr int kThreads = kLanes, kEach = 300;  // several batches, and a part of one
  auto state = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
        state->Remember(t, account_, kPurpose, Digest(i), Upload(i));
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
  state->Remember(0, account_, kPurpose, Digest(-1), Upload(-1));
  state.reset();  // no Flush
  auto again = Open();
  // Noted before the account's rows are read, so later than the row it
  // replaces: lookups give what the database held, and the next state the
  // newer row.
  again->Remember(0, account_, kPurpose, Digest(0), Upload(99));
  const std::optional<StoredUpload> last = again->Find(account_, kPurpose, Digest(-1));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->id, "file_-1");
  EXPECT_EQ(last->created, 1420000000 - 1);
  EXPECT_FALSE(again->Find(account_, "other_purpose", Digest(1)).has_value());
  const std::optional<StoredUpload> held = again->Find(account_, kPurpose, Digest(0));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->id, "file_0");
  // What is pending at Close is written by the time it returns, though its
  // thread may still be closing the database; what was found is found still.
  again->Remember(0, account_, kPurpose, Digest(-2), Upload(-2));
  again->Close();
  EXPECT_TRUE(again->Find(account_, kPurpose, Digest(-1)).has_value());
  auto after = Open();
  EXPECT_TRUE(after->Find(account_, kPurpose, Digest(-2)).has_value());
  const std::optional<StoredUpload> renoted = after->Find(account_, kPurpose, Digest(0));
  ASSERT_TRUE(renoted.has_value());
  EXPECT_EQ(renoted->id, "file_99");
  EXPECT_THAT(warnings_, IsEmpty());
}

// A log (WAL) that has outgrown its limit, as runs that each commit a little
// leave it, is copied into the database during the next run, and starts
// again small: the first process to open the database reads all of it.
TEST_F(StateTest, ALogPastItsLimitStartsAgainSmall) {
  const std::string log = path_ + "-wal";
  {
    auto state = Open();
    state->Remember(0, account_, kPurpose, Digest(0), Upload(0));
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // One commit at a time, as many short runs make it.
    for (int i = 0; fs::file_size(log) <= 2u << 20; ++i) {
      const std::string insert =
          "INSERT INTO uploaded VALUES ('other', 'p', '" + std::to_string(i) + "', 'file_x', 0)";
      ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
  }
  {
    auto state = Open();
    EXPECT_TRUE(state->Find(account_, kPurpose, Digest(0)).has_value());
    state->Remember(0, account_, kPurpose, Digest(1), Upload(1));
  }
  EXPECT_LE(fs::file_size(log), 1u << 20);
  EXPECT_TRUE(Open()->Find(account_, kPurpose, Digest(1)).has_value());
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
    for (int i = 0; i < kRows; ++i) state->Remember(0, account_, kPurpose, Digest(i), Upload(i));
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
  state->Remember(0, account_, kPurpose, Digest(kRows + 2), Upload(kRows + 2));
  state.reset();

  warnings_.clear();
  auto again = Open();
  EXPECT_TRUE(again->Find(account_, kPurpose, Digest(kRows + 2)).has_value());
  again->Remember(0, account_, kPurpose, Digest(kRows + 3), Upload(kRows + 3));
  again->Flush();
  EXPECT_THAT(warnings_, IsEmpty());
}

// A database made with the first table, keyed by content, serves its rows
// all the same: they move into the table of rows in the order noted, once,
// and the old table is gone.
TEST_F(StateTest, RowsOfTheFirstTableMoveOnce) {
  fs::create_directories(fs::path(path_).parent_path());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE uploads (account TEXT NOT NULL, purpose TEXT NOT NULL,"
                           " content TEXT NOT NULL, id TEXT NOT NULL, created INTEGER NOT NULL,"
                           " PRIMARY KEY (account, purpose, content)) WITHOUT ROWID",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO uploads VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr),
        SQLITE_OK);
    for (int i = 0; i < 3; ++i) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex;
      for (unsigned char c : Digest(i)) hex += {kHex[c >> 4], kHex[c & 0xf]};
      const StoredUpload u = Upload(i);
      sqlite3_bind_text(insert, 1, account_.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, kPurpose, -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, hex.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, u.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 5, u.created);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);  // the second run finds them moved already
    auto state = Open();
    for (int i = 0; i < 3; ++i) {
      const std::optional<StoredUpload> found = state->Find(account_, kPurpose, Digest(i));
      ASSERT_TRUE(found.has_value()) << i;
      // The first content was noted again by the run before.
      const StoredUpload expected = Upload(i == 0 && run == 1 ? 7 : i);
      EXPECT_EQ(found->id, expected.id);
      EXPECT_EQ(found->created, expected.created);
    }
    // Noted again, as when two processes upload one file: the later row counts.
    state->Remember(0, account_, kPurpose, Digest(0), Upload(7 + run));
  }
  auto last = Open();
  const std::optional<StoredUpload> again = last->Find(account_, kPurpose, Digest(0));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, Upload(8).id);
  last.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema WHERE name='uploads'", -1,
                               &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  EXPECT_THAT(warnings_, IsEmpty());
}

}  // namespace
}  // namespace tolvex::cli
