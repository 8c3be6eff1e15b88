// The file handle that uploads read from.

#include "tolvex/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing_util/temp_dir.h"

namespace tolvex {
namespace {

using testing_util::MustOpen;
using testing_util::TempDir;

// Exercises File against real files: failed and renamed opens, sequential and positioned reads,
// moves, and the descriptor's flags. Failures are read from the err of the Result that File::Open
// returns, while MustOpen serves the tests where opening is only setup. Two tests change the
// working directory or a folder's permissions and must put them back before they end. The last one
// looks through /proc, so it needs Linux.
TEST(FileTest, OpenFailureNamesThePathAndTheReason) {
  TempDir dir;
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Result<File> f = File::Open("test_data.pdf");
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(f.value.has_value());
  EXPECT_EQ(f.err.Text(), "open test_data.pdf: no such file or directory");
  EXPECT_EQ(f.err.code(), StatusCode::kNotFound);
}

TEST(FileTest, OpenFailuresHaveTheKindsAUserLooksFor) {
  TempDir dir;
  const std::filesystem::path locked = std::filesystem::path(dir.path()) / "locked";
  std::filesystem::create_directories(locked / "inner");
  // Without search permission on this folder, no lookup below it can succeed, so "inner" has to be
  // made first.
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  // A path below a regular file fails with ENOTDIR rather than ENOENT, yet the same kNotFound is
  // expected.
  const std::filesystem::path plain = std::filesystem::path(dir.path()) / "plain";
  { std::ofstream(plain) << "x"; }
  struct Case {
    std::string path;
    StatusCode code;
  };
  std::vector<Case> cases = {
      {(std::filesystem::path(dir.path()) / "missing").string(), StatusCode::kNotFound},
      // A file taken for a folder on the way.
      {(plain / "below").string(), StatusCode::kNotFound},
  };
  // Root passes every permission check.
  if (::geteuid() != 0) {
    // "x" was never created, but the lookup is stopped at "locked" before that can be noticed.
    cases.push_back({(locked / "inner" / "x").string(), StatusCode::kPermissionDenied});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(File::Open(c.path).err.code(), c.code);
  }
  // Restored so that the folder can be emptied again; the checks above are EXPECTs, so a failed
  // one still gets here.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  EXPECT_EQ(StatusCodeToString(StatusCode::kNotFound), "NOT_FOUND");
  EXPECT_EQ(StatusCodeToString(StatusCode::kPermissionDenied), "PERMISSION_DENIED");
}

TEST(FileTest, OpensUnderAnotherName) {
  Result<File> f = File::Open("/dev/null", "report.pdf");
  ASSERT_TRUE(f.ok()) << f.err.Text();
  EXPECT_EQ(f.value->name(), "report.pdf");
  // The second argument does not reach the error: the message keeps the path that was tried.
  EXPECT_EQ(File::Open("/nonexistent/x", "y.pdf").err.Text(),
            "open /nonexistent/x: no such file or directory");
}

TEST(FileTest, ReportsItsNameAndWhatRemains) {
  TempDir dir;
  const std::string path = dir.Write("r.bin", "hello");
  File file = MustOpen(path);
  EXPECT_EQ(file.name(), path);
  EXPECT_EQ(file.Remaining(), std::optional<int64_t>(5));
  char buf[2];
  ASSERT_EQ(*file.Read(buf, 2).value, 2u);
  EXPECT_EQ(file.Remaining(), std::optional<int64_t>(3));
  File moved = std::move(file);
  EXPECT_EQ(moved.name(), path);
  EXPECT_EQ(moved.Remaining(), std::optional<int64_t>(3));
}

TEST(FileTest, ReadsAtAnOffsetWithoutMovingItsPosition) {
  TempDir dir;
  File file = MustOpen(dir.Write("at.bin", "0123456789"));
  char buf[4];
  // Moves the position off zero, so that a ReadAt which disturbed or reset it would show below.
  ASSERT_EQ(*file.Read(buf, 2).value, 2u);
  struct Row {
    int64_t offset;
    size_t want;
    std::string got;
  };
  const Row rows[] = {
      {0, 4, "0123"},
      {8, 4, "89"},  // a short read at the end
      {10, 4, ""},   // at the end, and past it
      {99, 4, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offset);
    Result<size_t> n = file.ReadAt(buf, row.want, row.offset);
    // Reading at or past the end is a success with a count of 0, not an error.
    ASSERT_TRUE(n.err.ok()) << n.err.Text();
    EXPECT_EQ(std::string(buf, *n.value), row.got);
  }
  // Still 2 after four ReadAt calls, which leaves 10 - 2 = 8 bytes, and the next Read yields '2'.
  EXPECT_EQ(file.position(), 2);
  EXPECT_EQ(file.Remaining(), std::optional<int64_t>(8));
  ASSERT_EQ(*file.Read(buf, 1).value, 1u);
  EXPECT_EQ(buf[0], '2');
}

TEST(FileTest, OpensCloseOnExec) {
  TempDir dir;
  // The descriptor is the lowest free one: find it through /proc.
  File file = MustOpen(dir.Write("c.bin", "x"));
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, an unreadable link gives an empty path that matches nothing, instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == std::filesystem::path(file.name())) {
      const int fd = std::stoi(entry.path().filename().string());
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      found = true;
    }
  }
  // Without this, the test would pass when no link matched and the flag was never checked.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tolvex
