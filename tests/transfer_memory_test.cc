// Memory stays bounded whatever the size of a streamed upload or a
// download: each transfer runs in a child process of its own, which reports
// its own peak resident memory.

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testing_util/temp_dir.h"
#include "tests/transfer_support.h"

namespace tolvex {
namespace {

using testing_util::BodyServer;
using testing_util::ScriptedServer;
using testing_util::TempDir;

constexpr int64_t kMiB = int64_t{1} << 20;

// Under AddressSanitizer the helper's memory holds the sanitizer's own
// bookkeeping, so only the transfers themselves are checked there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBoundsHold = false;
#else
constexpr bool kBoundsHold = true;
#endif

struct Peak {
  bool ok = false;
  long kib = 0;         // peak resident memory
  long long bytes = 0;  // moved
  std::string error;
};

// Runs the helper with `args` and reads what it reports.
Peak RunHelper(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> argv = {const_cast<char*>(TRANSFER_MEMORY_HELPER)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Peak peak;
  peak.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
            std::sscanf(text.c_str(), "%ld %lld", &peak.kib, &peak.bytes) == 2;
  peak.error = text;
  return peak;
}

// A 1 GiB file (sparse: it takes no room on disk) goes to a server that
// counts the bytes and keeps none of them.
TEST(TransferMemoryTest, AStreamedUploadOfAGibibyteStaysUnder32MiB) {
  TempDir dir;
  const std::string path = dir.Write("big.bin", "");
  ASSERT_EQ(::truncate(path.c_str(), 1024 * kMiB), 0);
  BodyServer server(R"({"id":"file_big","object":"file","size":1073741824})");
  const Peak peak = RunHelper({"upload", server.url(), path});
  ASSERT_TRUE(peak.ok) << peak.error;
  EXPECT_EQ(peak.bytes, 1024 * kMiB);
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0], server.announced()[0]);
  EXPECT_GT(server.received()[0], 1024 * kMiB);
  if (kBoundsHold) {
    EXPECT_LT(peak.kib, 32 * 1024) << "peak resident memory in KiB";
  }
}

// The same measurement sees a body held in memory: `New` of a 64 MiB file
// needs more than the file.
TEST(TransferMemoryTest, TheMeasurementSeesABodyHeldInMemory) {
  TempDir dir;
  const std::string path = dir.Write("mid.bin", "");
  ASSERT_EQ(::truncate(path.c_str(), 64 * kMiB), 0);
  BodyServer server(R"({"id":"file_mid","object":"file"})");
  const Peak peak = RunHelper({"new", server.url(), path});
  ASSERT_TRUE(peak.ok) << peak.error;
  EXPECT_GT(peak.kib, 64 * 1024);
}

TEST(TransferMemoryTest, ADownloadOfHalfAGibibyteStaysUnder32MiB) {
  const int64_t size = 512 * kMiB;
  ScriptedServer server([&](int conn, int, const std::string&) {
    ScriptedServer::Send(conn,
                         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Length: " +
                             std::to_string(size) + "\r\n\r\n");
    const std::string block(kMiB, 'z');
    for (int64_t sent = 0; sent < size; sent += kMiB) ScriptedServer::Send(conn, block);
  });
  const Peak peak = RunHelper({"download", server.url(), "file_big"});
  ASSERT_TRUE(peak.ok) << peak.error;
  EXPECT_EQ(peak.bytes, size);
  if (kBoundsHold) {
    EXPECT_LT(peak.kib, 32 * 1024) << "peak resident memory in KiB";
  }
}

}  // namespace
}  // namespace tolvex
