// Streamed uploads: the bytes on the wire against the in-memory body, the
// body's reads at any offset, retries, progress, cancellation, time limits,
// and files that fail, grow or shrink while they are sent.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/random.h"
#include "internal/upload_body.h"
#include "testing_util/log_capture.h"
#include "testing_util/raw_server.h"
#include "testing_util/status_matchers.h"
#include "testing_util/temp_dir.h"
#include "tests/transfer_support.h"
#include "tolvex/fileupload/client.h"
#include "tolvex/transport.h"

namespace tolvex::fileupload {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_util::BodyPace;
using testing_util::BodyServer;
using testing_util::ClientFor;
using testing_util::FixedBoundary;
using testing_util::IsOk;
using testing_util::MustOpen;
using testing_util::RawServer;
using testing_util::ScriptedServer;
using testing_util::StatusIs;
using testing_util::TempDir;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr char kRecord[] = R"({"id":"file_up","object":"file","size":3,"purpose":"p"})";

std::string Answer(int status = 200, const std::string& extra = "") {
  const std::string body = status == 200 ? kRecord : R"({"error":{"type":"api_error"}})";
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Bytes that differ from piece to piece, so that a piece sent twice or out
// of place shows.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 4093);
  return s;
}

// A file of `size` bytes that reads as zeros and takes no room on disk.
std::string SparseFile(const TempDir& dir, const std::string& name, int64_t size) {
  const std::string path = dir.path() + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

// Resets the read hook at the end of a test.
class ReadHook {
 public:
  explicit ReadHook(std::function<void(int64_t)> hook) {
    internal::SetUploadReadHookForTesting(std::move(hook));
  }
  ~ReadHook() { internal::SetUploadReadHookForTesting(nullptr); }
};

// --- The body ---------------------------------------------------------------

TEST(UploadBodyTest, ReadsInAnyPiecesGiveAppendDetailsBytes) {
  FixedBoundary fixed;
  TempDir dir;
  const std::string content = Pattern(100'000);
  File for_memory = MustOpen(dir.Write("a \"b\".bin", content));
  File for_stream = MustOpen(for_memory.name());
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &for_memory;
  std::string want;
  ASSERT_THAT(params.AppendDetails(&want).err, IsOk());
  params.File = &for_stream;
  Result<internal::UploadBody> made =
      internal::UploadBody::Make(params, internal::UploadBody::Read::kFixed);
  ASSERT_THAT(made.err, IsOk());
  const internal::UploadBody* body = &*made.value;
  ASSERT_TRUE(body->fixed());
  EXPECT_EQ(body->boundary(), testing_util::kFixedBoundary);
  ASSERT_EQ(body->size(), static_cast<int64_t>(want.size()));
  // Pieces that end inside the head, across the head and the file, inside
  // the file, across the file and the tail, and the whole body at once.
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65'537}, want.size()}) {
    SCOPED_TRACE(piece);
    std::string got;
    std::vector<char> buf(piece);
    while (static_cast<int64_t>(got.size()) < body->size()) {
      Result<size_t> n = body->ReadAt(static_cast<int64_t>(got.size()), buf.data(), piece);
      ASSERT_THAT(n.err, IsOk());
      ASSERT_GT(*n.value, 0u);
      got.append(buf.data(), *n.value);
    }
    EXPECT_EQ(got, want);
  }
  // Reading again from the middle (a rewind) gives the same bytes.
  char again[10];
  ASSERT_THAT(body->ReadAt(50'000, again, sizeof again).err, IsOk());
  EXPECT_EQ(std::string(again, sizeof again), want.substr(50'000, sizeof again));
  // The file's position was never moved.
  EXPECT_EQ(for_stream.position(), 0);
}

TEST(UploadBodyTest, OnlyAFileOfUnknownSizeHasNoFixedBody) {
  FixedBoundary fixed;
  TempDir dir;
  FileUploadParams no_file;
  no_file.Purpose = "dispute_evidence";
  Result<internal::UploadBody> purpose_only =
      internal::UploadBody::Make(no_file, internal::UploadBody::Read::kFixed);
  ASSERT_THAT(purpose_only.err, IsOk());
  ASSERT_TRUE(purpose_only.value->fixed());
  std::string want;
  ASSERT_THAT(no_file.AppendDetails(&want).err, IsOk());
  std::string got(want.size(), '\0');
  ASSERT_EQ(purpose_only.value->size(), static_cast<int64_t>(want.size()));
  ASSERT_EQ(purpose_only.value->ReadAt(0, got.data(), got.size()).value.value_or(0), want.size());
  EXPECT_EQ(got, want);
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << "x"; });
  File pipe = MustOpen(fifo);
  FileUploadParams params;
  params.File = &pipe;
  Result<internal::UploadBody> from_pipe =
      internal::UploadBody::Make(params, internal::UploadBody::Read::kFixed);
  ASSERT_THAT(from_pipe.err, IsOk());
  EXPECT_FALSE(from_pipe.value->fixed());
  char buf[4];
  [[maybe_unused]] Result<size_t> drained = pipe.Read(buf, sizeof buf);
  writer.join();
}

// --- The wire ---------------------------------------------------------------

// The bytes a loopback server receives from `New` and from `Upload` of the
// same file under the same idempotency key are the same, head and body, for
// every size that matters. (Without a key of the caller's, `Upload` makes one
// where `New` sends none.)
TEST(UploadWireTest, StreamedAndInMemoryBodiesAreTheSameBytes) {
  FixedBoundary fixed;
  TempDir dir;
  RawServer server([](const std::string&) { return Answer(); });
  const Client client = ClientFor(server.url(), "sk_test_wire");
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {
      {"empty", 0},
      {"small", 734},
      // Several of libcurl's 512 KiB upload pieces, and a part of one.
      {"several pieces", 3 * 512 * 1024 + 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(std::string(c.name) + ".pdf", Pattern(c.size));
    File a = MustOpen(path), b = MustOpen(path);
    FileUploadParams params;
    params.Purpose = "dispute_evidence";
    params.idempotency_key = "wire-test";
    params.File = &a;
    ASSERT_THAT(client.New(&params).err, IsOk());
    params.File = &b;
    Result<FileUpload> streamed = client.Upload(params);
    ASSERT_THAT(streamed.err, IsOk());
    EXPECT_EQ(streamed.value->ID, "file_up");
    const std::vector<std::string> heads = server.heads();
    const std::vector<std::string> bodies = server.bodies();
    ASSERT_GE(bodies.size(), 2u);
    const std::string& memory = bodies[bodies.size() - 2];
    const std::string& stream = bodies.back();
    EXPECT_EQ(stream.size(), memory.size());
    EXPECT_TRUE(stream == memory) << "the bodies differ";
    EXPECT_EQ(heads[heads.size() - 2], heads.back());
    EXPECT_THAT(heads.back(), HasSubstr("Content-Length: " + std::to_string(memory.size())));
    EXPECT_THAT(heads.back(), ::testing::Not(HasSubstr("chunked")));
  }
}

TEST(UploadWireTest, SendsFromTheFilesPositionAndLeavesItThere) {
  FixedBoundary fixed;
  TempDir dir;
  RawServer server([](const std::string&) { return Answer(); });
  const Client client = ClientFor(server.url(), "sk_test_wire");
  File file = MustOpen(dir.Write("pos.bin", "0123456789"));
  char skip[4];
  ASSERT_EQ(*file.Read(skip, sizeof skip).value, 4u);
  FileUploadParams params;
  params.File = &file;
  ASSERT_THAT(client.Upload(params).err, IsOk());
  EXPECT_THAT(server.bodies().back(), HasSubstr("\r\n\r\n456789\r\n--"));
  EXPECT_EQ(file.position(), 4);
}

TEST(UploadWireTest, AFileOfUnknownSizeIsSentFromMemory) {
  FixedBoundary fixed;
  TempDir dir;
  RawServer server([](const std::string&) { return Answer(); });
  const Client client = ClientFor(server.url(), "sk_test_wire");
  const std::string content = Pattern(300'000);
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << content; });
  File pipe = MustOpen(fifo);
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &pipe;
  std::vector<Progress> seen;
  UploadOptions options;
  options.progress = [&](const Progress& p) {
    seen.push_back(p);
    return true;
  };
  Result<FileUpload> got = client.Upload(params, options);
  writer.join();
  ASSERT_THAT(got.err, IsOk());
  File again = MustOpen(dir.Write("same.bin", content));
  params.File = &again;
  std::string want;
  ASSERT_THAT(params.AppendDetails(&want).err, IsOk());
  // Only the file name differs: the pipe's against the copy's.
  EXPECT_EQ(server.bodies().back().size() + 4, want.size());
  EXPECT_THAT(server.bodies().back(), HasSubstr(content));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().bytes, static_cast<int64_t>(server.bodies().back().size()));
}

// The random source behind boundaries fails: both calls give its error, and
// nothing is sent.
TEST(UploadWireTest, AFailedRandomSourceFailsNewAndUploadAndSendsNothing) {
  TempDir dir;
  RawServer server([](const std::string&) { return Answer(); });
  const Client client = ClientFor(server.url(), "sk_test_wire");
  File file = MustOpen(dir.Write("a.bin", "abc"));
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &file;
  const internal::RandomSource old =
      internal::SetRandomSourceForTesting([](unsigned char*, int) { return 0; });
  const Status by_new = client.New(&params).err;
  const Status by_upload = client.Upload(params).err;
  internal::SetRandomSourceForTesting(old);
  for (const Status& err : {by_new, by_upload}) {
    EXPECT_THAT(err,
                StatusIs(StatusCode::kUnknown, "the secure random source failed: no reason given"));
  }
  EXPECT_THAT(server.heads(), IsEmpty());
}

extern "C" void IgnoreSignal(int) {}

// A pipe whose writer sends a little and then nothing: the cancellation and
// the time limits end the upload while its body is still being read, and
// nothing is sent; the progress callback still hears of the end.
TEST(UploadWireTest, APipeThatFallsSilentStillEndsOnTime) {
  TempDir dir;
  RawServer server([](const std::string&) { return Answer(); });
  const Client client = ClientFor(server.url(), "sk_test_wire");
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = IgnoreSignal;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before), 0);
  struct Case {
    const char* name;
    bool cancel;
    std::optional<milliseconds> timeout;
    seconds stall;
    StatusCode code;
    bool signal = false;  // a signal handled by the program cuts the wait short
    bool by_new = false;  // New, with `timeout` as the client's limit on a whole call
  };
  const Case cases[] = {
      {"cancelled after 300 ms", true, std::nullopt, seconds(30), StatusCode::kCancelled},
      {"a limit of 500 ms", false, milliseconds(500), seconds(30), StatusCode::kDeadlineExceeded},
      {"a stall limit of 1 s", false, std::nullopt, seconds(1), StatusCode::kDeadlineExceeded},
      {"a limit of 500 ms, and a signal", false, milliseconds(500), seconds(30),
       StatusCode::kDeadlineExceeded, true},
      // The largest limits are no limits; in the clock's nanoseconds they
      // wrapped into the past and ended the wait at once.
      {"the largest limits, cancelled after 300 ms", true, milliseconds::max(), seconds::max(),
       StatusCode::kCancelled},
      // New reads the pipe whole before it sends; the client's limit counts that reading.
      {"New, a limit of 500 ms", false, milliseconds(500), seconds(30),
       StatusCode::kDeadlineExceeded, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir.path() + "/" + c.name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Holds the pipe open, silent after its first bytes, until told (or for
    // 5 s, so that a wait that ignores its limits shows as a slow case).
    std::promise<void> done;
    std::thread writer([&] {
      std::ofstream out(fifo, std::ios::binary);
      out << "%PDF-" << std::flush;
      done.get_future().wait_for(seconds(5));
    });
    File pipe = MustOpen(fifo);
    FileUploadParams params;
    params.Purpose = "dispute_evidence";
    params.File = &pipe;
    CancellationToken token;
    UploadOptions options;
    options.cancel = &token;
    options.timeout = c.timeout;
    options.stall_timeout = c.stall;
    int progress_calls = 0;
    options.progress = [&](const Progress&) {
      ++progress_calls;
      return true;
    };
    const pthread_t uploader = ::pthread_self();
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(300));
      if (c.cancel) token.Cancel();
      if (c.signal) ::pthread_kill(uploader, SIGUSR1);
    });
    const auto start = std::chrono::steady_clock::now();
    Client limited = client;
    limited.timeout = c.timeout;
    const Status err = c.by_new ? limited.New(&params).err : client.Upload(params, options).err;
    const auto took = std::chrono::steady_clock::now() - start;
    done.set_value();
    writer.join();
    canceller.join();
    EXPECT_THAT(err, StatusIs(c.code));
    EXPECT_LT(took, milliseconds(2000));
    EXPECT_THAT(server.heads(), IsEmpty());
    EXPECT_EQ(progress_calls, c.by_new ? 0 : 1);
  }
  ::sigaction(SIGUSR1, &before, nullptr);
}

// The limit on the whole upload counts the time that reading a pipe took:
// what is left of it is all the exchange gets.
TEST(UploadWireTest, APipesLimitCoversItsReadingAndItsExchange) {
  TempDir dir;
  RawServer server([](const std::string&) {
    std::this_thread::sleep_for(milliseconds(600));
    return Answer();
  });
  const Client client = ClientFor(server.url(), "sk_test_wire");
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << "%PDF-" << std::flush;
    std::this_thread::sleep_for(milliseconds(600));
    out << "1.4";
  });
  File pipe = MustOpen(fifo);
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &pipe;
  UploadOptions options;
  options.timeout = milliseconds(900);
  const auto start = std::chrono::steady_clock::now();
  const Status err = client.Upload(params, options).err;
  const auto took = std::chrono::steady_clock::now() - start;
  writer.join();
  EXPECT_THAT(err, StatusIs(StatusCode::kDeadlineExceeded));
  EXPECT_LT(took, milliseconds(1150));
}

// The kernel's own files tell no true size: they go as a pipe does, read
// whole first, where announcing their size would fail the upload.
TEST(UploadWireTest, AKernelFileIsSentFromMemory) {
  RawServer server([](const std::string&) { return Answer(); });
  const Client client = ClientFor(server.url(), "sk_test_wire");
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(content.empty());
  File proc = MustOpen("/proc/self/cmdline");
  EXPECT_EQ(proc.Remaining(), std::nullopt);
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &proc;
  ASSERT_THAT(client.Upload(params).err, IsOk());
  EXPECT_THAT(server.bodies().back(), HasSubstr(content));
}

// A retry sends the whole body again from its first byte, under the same
// idempotency key.
TEST(UploadWireTest, ARetrySendsTheSameBodyAgain) {
  FixedBoundary fixed;
  TempDir dir;
  std::atomic<int> seen{0};
  RawServer server([&](const std::string&) {
    return ++seen == 1 ? Answer(503, "Retry-After: 0\r\n") : Answer();
  });
  Client client = ClientFor(server.url(), "sk_test_wire");
  client.max_network_retries = 1;
  File file = MustOpen(dir.Write("r.bin", Pattern(2 * kMiB + 5)));
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &file;
  testing_util::LogCapture log;
  ASSERT_THAT(client.Upload(params).err, IsOk());
  const std::vector<std::string> bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].size(), bodies[1].size());
  EXPECT_TRUE(bodies[0] == bodies[1]);
  const std::vector<std::string> heads = server.heads();
  auto key = [](const std::string& head) {
    const size_t at = head.find("Idempotency-Key: ");
    return at == std::string::npos ? std::string() : head.substr(at, head.find("\r\n", at) - at);
  };
  EXPECT_FALSE(key(heads[0]).empty());
  EXPECT_EQ(key(heads[0]), key(heads[1]));
}

// The service's word that an answer replays an earlier upload reaches a
// caller that asks for it, and only on success; a caller that does not ask
// gets the same call.
TEST(UploadWireTest, AReplayIsReportedWhenAskedFor) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    bool replayed;  // what the flag holds afterwards (it starts true for a refusal)
  };
  const Case cases[] = {
      {"a replay", Answer(200, "Idempotent-Replayed: true\r\n"), true, true},
      {"a first upload", Answer(), true, false},
      {"another value", Answer(200, "Idempotent-Replayed: false\r\n"), true, false},
      // A failed call leaves the flag alone.
      {"a refusal", Answer(400, "Idempotent-Replayed: true\r\n"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&) { return c.answer; });
    Client client = ClientFor(server.url(), "sk_test_wire");
    client.max_network_retries = 0;
    File file = MustOpen(dir.Write("r.bin", Pattern(1000)));
    FileUploadParams params;
    params.Purpose = "dispute_evidence";
    params.File = &file;
    bool replayed = !c.ok;
    fileupload::UploadOptions options;
    options.replayed = &replayed;
    testing_util::LogCapture log;
    EXPECT_EQ(client.Upload(params, options).ok(), c.ok);
    EXPECT_EQ(replayed, c.replayed);
  }
}

// A kept-alive connection that the server resets while the next request is
// being sent: nothing reached the server whole, and the body goes again on
// a fresh connection. Whether the reset shows first to a send or to a
// receive decides who sends it again: libcurl itself (rewinding the body
// through the seek callback), or the transport; both rows must end well.
TEST(UploadWireTest, ABodyCutOffOnAReusedConnectionGoesAgainOnAFreshOne) {
  TempDir dir;
  const std::string path = dir.Write("again.bin", Pattern(16 * kMiB));
  for (const size_t read_before_reset : {size_t{0}, size_t(kMiB)}) {
    SCOPED_TRACE(read_before_reset);
    std::vector<size_t> whole;  // the body bytes of each request read whole
    ScriptedServer server([&](int conn, int index, const std::string& received) {
      whole.push_back(ScriptedServer::ReadBody(conn, received).size());
      ScriptedServer::Send(conn, Answer());  // kept alive: no "Connection: close"
      if (index > 0) return;
      // The next request's head and some of its body, then a reset.
      char buf[65536];
      size_t got = 0;
      do {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      } while (got < read_before_reset);
      const linger abort_on_close{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    });
    const Client client = ClientFor(server.url(), "sk_test_wire");
    testing_util::LogCapture log;
    for (int i = 0; i < 2; ++i) {
      File file = MustOpen(path);
      FileUploadParams params;
      params.File = &file;
      EXPECT_THAT(client.Upload(params).err, IsOk()) << "upload " << i;
    }
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[0], whole[1]);
    EXPECT_GT(whole[1], size_t(16 * kMiB));
  }
}

// When the body goes again on a fresh connection, the limit on the whole
// upload still counts from the first send: the second gets what is left. Rows:
// the server's reset shows to a send (the transport sends again) or to a
// receive (libcurl does).
TEST(UploadWireTest, ASecondSendOnAFreshConnectionKeepsTheWholeLimit) {
  TempDir dir;
  const std::string path = SparseFile(dir, "limited.bin", 64 * kMiB);
  for (const bool half_closed : {true, false}) {
    SCOPED_TRACE(half_closed ? "reset seen by a send" : "reset seen by a receive");
    ScriptedServer server([&](int conn, int index, const std::string& received) {
      if (index > 0) {
        // Reads nothing until the client gives up.
        char c;
        while (::read(conn, &c, 1) > 0) {
        }
        return;
      }
      ScriptedServer::ReadBody(conn, received);
      ScriptedServer::Send(conn, Answer());  // kept alive
      // The upload's first 2.5 s are read slowly, then the connection is reset.
      char buf[16384];
      if (half_closed) {
        if (::read(conn, buf, sizeof buf) <= 0) return;
        ::shutdown(conn, SHUT_WR);
      }
      const auto until = std::chrono::steady_clock::now() + milliseconds(2500);
      while (std::chrono::steady_clock::now() < until) {
        if (::read(conn, buf, sizeof buf) <= 0) break;
        std::this_thread::sleep_for(milliseconds(100));
      }
      const linger abort_on_close{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    });
    const Client client = ClientFor(server.url(), "sk_test_wire");
    testing_util::LogCapture log;
    {
      File small = MustOpen(dir.Write("small.bin", "x"));
      FileUploadParams params;
      params.File = &small;
      ASSERT_THAT(client.Upload(params).err, IsOk());
    }
    File file = MustOpen(path);
    FileUploadParams params;
    params.File = &file;
    UploadOptions options;
    options.timeout = milliseconds(3000);
    options.stall_timeout = seconds(0);
    const auto start = std::chrono::steady_clock::now();
    const Status err = client.Upload(params, options).err;
    // The text tells the limit, not the reset that libcurl recovered from.
    EXPECT_THAT(err, StatusIs(StatusCode::kDeadlineExceeded, Not(HasSubstr("reset"))));
    // 5.5 s when the second send had a limit of its own.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(4300));
  }
}

// `UploadFile` opens the file before anything is sent, and gives a value or
// an error, never both.
TEST(UploadWireTest, UploadFileOfAPathThatCannotBeOpenedSendsNothing) {
  RawServer server([](const std::string&) { return Answer(); });
  Result<FileUpload> got =
      ClientFor(server.url(), "k").UploadFile("/nonexistent/evidence.pdf", "dispute_evidence");
  EXPECT_FALSE(got);
  EXPECT_FALSE(got.value.has_value());
  EXPECT_THAT(got.status(),
              StatusIs(StatusCode::kNotFound, HasSubstr("open /nonexistent/evidence.pdf")));
  EXPECT_THAT(server.heads(), IsEmpty());
}

// --- Progress and time limits -------------------------------------------------

TEST(UploadProgressTest, ReportsAtMostEvery100msAndOnceAtTheEnd) {
  TempDir dir;
  // Slow enough that the upload takes well over 100 ms.
  BodyServer server(kRecord, BodyPace::Slow(256 * 1024, milliseconds(20)));
  const Client client = ClientFor(server.url(), "k");
  File file = MustOpen(SparseFile(dir, "p.bin", 16 * kMiB));
  FileUploadParams params;
  params.File = &file;
  struct Call {
    Progress p;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Call> calls;
  UploadOptions options;
  options.progress = [&](const Progress& p) {
    calls.push_back({p, std::chrono::steady_clock::now()});
    return true;
  };
  ASSERT_THAT(client.Upload(params, options).err, IsOk());
  const int64_t total = server.announced().back();
  ASSERT_GE(calls.size(), 3u);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].p.total, total);
    if (i == 0) continue;
    EXPECT_GE(calls[i].p.bytes, calls[i - 1].p.bytes);
    // The last call comes when the transfer ends, however soon.
    if (i + 1 < calls.size()) {
      EXPECT_GE(calls[i].at - calls[i - 1].at, milliseconds(100));
    }
  }
  EXPECT_EQ(calls.back().p.bytes, total);
}

// The 80 s limit on a whole exchange would fail a slow but healthy upload:
// a streamed upload has a stall limit instead, and its own overall limit
// when asked for one. A transport whose whole-exchange limit is 300 ms
// stands in for the 80 s one.
TEST(UploadLimitsTest, AStallLimitReplacesTheLimitOnTheWholeExchange) {
  TempDir dir;
  BodyServer server(kRecord, BodyPace::Slow(128 * 1024, milliseconds(20)));
  TransportOptions short_limit;
  short_limit.timeout = milliseconds(300);
  const Client client = ClientFor(server.url(), "k", short_limit);
  const std::string path = SparseFile(dir, "slow.bin", 12 * kMiB);
  struct Case {
    const char* name;
    bool streamed;  // `Upload`, else `New`
    seconds stall;
    std::optional<milliseconds> timeout;
    StatusCode code;
  };
  const Case cases[] = {
      {"New: the whole-exchange limit", false, {}, {}, StatusCode::kDeadlineExceeded},
      {"Upload with a stall limit", true, seconds(5), {}, StatusCode::kOk},
      // Zero turns the stall limit off; the whole-exchange limit stays off too.
      {"Upload without a stall limit", true, seconds(0), {}, StatusCode::kOk},
      {"Upload with an overall limit", true, seconds(30), milliseconds(300),
       StatusCode::kDeadlineExceeded},
      // The largest limit is none; added to the clock, it wrapped into the
      // past and failed the call before anything was sent.
      {"Upload with an overall limit of milliseconds::max()", true, seconds(30),
       milliseconds::max(), StatusCode::kOk},
  };
  testing_util::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File file = MustOpen(path);
    FileUploadParams params;
    params.File = &file;
    UploadOptions options;
    options.stall_timeout = c.stall;
    options.timeout = c.timeout;
    const Status err = c.streamed ? client.Upload(params, options).err : client.New(&params).err;
    EXPECT_THAT(err, StatusIs(c.code));
  }
}

// A server that stops reading: the stall limit ends the upload, or a token
// cancelled from another thread does, long before a far stall limit would.
TEST(UploadLimitsTest, AStuckUploadEndsAtTheStallLimitOrWhenCancelled) {
  TempDir dir;
  const std::string path = SparseFile(dir, "stuck.bin", 256 * kMiB);
  struct Row {
    const char* name;
    seconds stall;
    bool cancel;
    StatusCode code;
  };
  const Row rows[] = {
      {"stall limit", seconds(1), false, StatusCode::kDeadlineExceeded},
      {"token", seconds(120), true, StatusCode::kCancelled},
  };
  testing_util::LogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BodyServer server(kRecord, BodyPace::StopsReading());
    File file = MustOpen(path);
    FileUploadParams params;
    params.File = &file;
    CancellationToken token;
    UploadOptions options;
    options.stall_timeout = row.stall;
    options.cancel = &token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(500));
      if (row.cancel) token.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    Result<FileUpload> got = ClientFor(server.url(), "k").Upload(params, options);
    canceller.join();
    EXPECT_THAT(got.err, StatusIs(row.code));
    // Generous: the point is that it ends at all, long before the 80 s
    // limit (and, for the token, the 120 s stall limit).
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(40));
  }
}

TEST(UploadLimitsTest, ATokenCancelledBeforehandSendsNothing) {
  RawServer server([](const std::string&) { return Answer(); });
  CancellationToken token;
  token.Cancel();
  UploadOptions options;
  options.cancel = &token;
  const FileUploadParams params;
  Result<FileUpload> got = ClientFor(server.url(), "k").Upload(params, options);
  EXPECT_THAT(got.err, StatusIs(StatusCode::kCancelled));
  EXPECT_THAT(server.heads(), IsEmpty());
}

TEST(UploadLimitsTest, ACancellationEndsTheWaitBeforeARetry) {
  RawServer server([](const std::string&) { return Answer(503, "Retry-After: 30\r\n"); });
  TempDir dir;
  File file = MustOpen(dir.Write("a.bin", Pattern(100)));
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &file;
  fileupload::Client client = ClientFor(server.url(), "k");
  client.max_network_retries = 2;
  CancellationToken token;
  UploadOptions options;
  options.cancel = &token;
  testing_util::LogCapture log;
  std::thread canceller([&] {
    while (log.text().find("Retrying request to Tolvex") == std::string::npos) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    token.Cancel();
  });
  Result<FileUpload> got = client.Upload(params, options);
  canceller.join();
  EXPECT_THAT(got.err, StatusIs(StatusCode::kCancelled));
  EXPECT_EQ(server.heads().size(), 1u);
}

// --- Failures part way, against the emulator --------------------------------

class UploadFailureTest : public testing_util::EmulatorTest {
 protected:
  // The records the emulator holds.
  static size_t Stored() {
    Result<FileUploadList> page = EmulatorClient().List();
    EXPECT_THAT(page.err, IsOk());
    return page.value ? page.value->data.size() : 0;
  }
};

TEST_F(UploadFailureTest, EachFailurePartWayGivesItsKindAndStoresNothing) {
  TempDir dir;
  const int64_t size = 8 * kMiB;
  struct Case {
    const char* name;
    StatusCode code;
    const char* text;  // a part of the error text
    // Called before each read of the file with the offset about to be read;
    // `file` is the one being sent.
    std::function<void(int64_t offset, File& file, CancellationToken& token)> at_read;
    bool cancel_from_callback = false;
  };
  const Case cases[] = {
      // The descriptor becomes a directory's: every read after it fails.
      {"read error", StatusCode::kDataLoss, "is a directory",
       [&](int64_t offset, File& file, CancellationToken&) {
         if (offset < kMiB) return;
         const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ::dup2(dir_fd, testing_util::DescriptorOf(file));
         ::close(dir_fd);
       }},
      {"file shrinks", StatusCode::kDataLoss, "the file shrank while it was sent",
       [&](int64_t offset, File& file, CancellationToken&) {
         if (offset >= kMiB) {
           ASSERT_EQ(::truncate(file.name().c_str(), kMiB), 0);
         }
       }},
      // Bytes appended while the last ones were sent: the closing
      // delimiter must not go out.
      {"file grows", StatusCode::kDataLoss, "the file grew while it was sent",
       [&](int64_t offset, File& file, CancellationToken&) {
         if (offset == size) std::ofstream(file.name(), std::ios::app) << "more";
       }},
      {"token cancelled part way", StatusCode::kCancelled, "cancelled",
       [](int64_t offset, File&, CancellationToken& token) {
         if (offset >= kMiB) token.Cancel();
       }},
      // The progress callback is called at most every 100 ms: a pause in
      // the middle makes sure it is called part way, and it says stop.
      {"progress callback says stop", StatusCode::kCancelled, "cancelled",
       [paused = false](int64_t offset, File&, CancellationToken&) mutable {
         if (offset >= kMiB && !std::exchange(paused, true)) {
           std::this_thread::sleep_for(milliseconds(150));
         }
       },
       true},
  };
  const size_t before = Stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File file = MustOpen(dir.Write(std::string(c.name) + ".bin", Pattern(size)));
    CancellationToken token;
    ReadHook hook([&](int64_t offset) { c.at_read(offset, file, token); });
    FileUploadParams params;
    params.Purpose = "dispute_evidence";
    params.File = &file;
    UploadOptions options;
    options.cancel = &token;
    std::vector<Progress> seen;
    // The callback says stop at its first call once bytes went out.
    options.progress = [&](const Progress& p) {
      seen.push_back(p);
      return !c.cancel_from_callback || p.bytes == 0;
    };
    testing_util::LogCapture log;
    Result<FileUpload> got = EmulatorClient().Upload(params, options);
    EXPECT_THAT(got.err, StatusIs(c.code, HasSubstr(c.text)));
    EXPECT_FALSE(got.value.has_value());  // an error, and no record beside it
    EXPECT_THAT(log.text(), HasSubstr("Request to Tolvex failed: "));
    if (c.cancel_from_callback) {
      // No last call after the callback said stop.
      ASSERT_FALSE(seen.empty());
      EXPECT_GT(seen.back().bytes, 0);
      EXPECT_LT(seen.back().bytes, seen.back().total);
      for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].bytes, 0);
    }
  }
  EXPECT_EQ(Stored(), before);
  // And the same emulator still takes a whole upload.
  File ok = MustOpen(dir.Write("ok.bin", Pattern(size)));
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &ok;
  Result<FileUpload> stored = EmulatorClient().Upload(params);
  ASSERT_THAT(stored.err, IsOk());
  EXPECT_EQ(stored.value->Size, size);
  EXPECT_EQ(Stored(), before + 1);
}

// A small file with an idempotency key is read whole before its request goes
// out, in one read that also finds its end: a change found then fails the
// upload before anything is sent.
TEST(UploadWireTest, ASmallFileThatChangesBeforeItIsReadSendsNothing) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* text;  // a part of the error text
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"grows", "the file grew while it was sent",
       [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; }},
      {"shrinks", "the file shrank while it was sent",
       [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 10), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([](const std::string&) { return Answer(); });
    File file = MustOpen(dir.Write(std::string(c.name) + ".bin", Pattern(1000)));
    bool changed = false;
    ReadHook hook([&](int64_t) {
      if (!std::exchange(changed, true)) c.change(file.name());
    });
    FileUploadParams params;
    params.Purpose = "dispute_evidence";
    params.File = &file;
    testing_util::LogCapture quiet;
    Client client = ClientFor(server.url(), "k");
    client.max_network_retries = 1;  // a key: the body is read whole first
    Result<FileUpload> got = client.Upload(params);
    EXPECT_THAT(got.err, StatusIs(StatusCode::kDataLoss, HasSubstr(c.text)));
    EXPECT_THAT(server.heads(), IsEmpty());
  }
}

}  // namespace
}  // namespace tolvex::fileupload
