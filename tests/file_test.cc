// The file handle that uploads read from.

#include "tolvex/file.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "testing_util/temp_dir.h"

namespace tolvex {
namespace {

using testing_util::MustOpen;
using testing_util::TempDir;

TEST(FileTest, OpenFailureNamesThePathAndTheReason) {
  TempDir dir;
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Result<File> f = File::Open("test_data.pdf");
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(f.value.has_value());
  EXPECT_EQ(f.err.Text(), "open test_data.pdf: no such file or directory");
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

TEST(FileTest, OpensCloseOnExec) {
  TempDir dir;
  // The descriptor is the lowest free one: find it through /proc.
  File file = MustOpen(dir.Write("c.bin", "x"));
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == std::filesystem::path(file.name())) {
      const int fd = std::stoi(entry.path().filename().string());
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tolvex
