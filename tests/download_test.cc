// Downloads of an upload's contents: byte for byte into a sink or a file,
// refusals, transfers that break part way, retries, progress and
// cancellation.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing_util/emulator_admin.h"
#include "testing_util/log_capture.h"
#include "testing_util/status_matchers.h"
#include "testing_util/temp_dir.h"
#include "tests/transfer_support.h"
#include "tolvex/fileupload/client.h"
#include "tolvex/transport.h"

namespace tolvex::fileupload {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_util::ClientFor;
using testing_util::IsOk;
using testing_util::MustOpen;
using testing_util::ScriptedServer;
using testing_util::StatusIs;
using testing_util::TempDir;

// Keeps what it is given, and how it ended.
class MemorySink final : public DownloadSink {
 public:
  Status Write(std::string_view data) override {
    ++writes;
    if (!refuse.ok()) return refuse;
    bytes.append(data);
    return Status();
  }
  Status Close() override {
    ++closes;
    return Status();
  }
  void Abort(const Status& why) override { aborts.push_back(why); }

  std::string bytes;
  int writes = 0;
  int closes = 0;
  std::vector<Status> aborts;
  Status refuse;  // what Write returns when not ok
};

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 13 + i / 4091);
  return s;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names in `dir`.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class DownloadTest : public testing_util::EmulatorTest {
 protected:
  // A client of the emulator whose answers in memory may not exceed 1 MiB:
  // a download's sink is not held to that.
  static Client EmulatorClient() {
    TransportOptions transport;
    transport.max_response_bytes = int64_t{1} << 20;
    return EmulatorTest::EmulatorClient(transport);
  }

  // Uploads `content` and returns the record's id.
  static std::string Uploaded(const std::string& content) {
    TempDir dir;
    File file = MustOpen(dir.Write("up.bin", content));
    FileUploadParams params;
    params.Purpose = "dispute_evidence";
    params.File = &file;
    Result<FileUpload> got = EmulatorClient().Upload(params);
    EXPECT_THAT(got.err, IsOk());
    return got.value ? got.value->ID : "";
  }

  static void ScriptFault(const std::string& json) {
    testing_util::ScriptFault(emulator_->port(), json);
  }

  testing_util::LogCapture log_;
};

TEST_F(DownloadTest, ContentsArriveByteForByteInASinkAndInAFile) {
  const std::string content = Pattern(3 * 1024 * 1024 + 17);
  const std::string id = Uploaded(content);
  std::vector<Progress> seen;
  DownloadOptions options;
  options.progress = [&](const Progress& p) {
    seen.push_back(p);
    return true;
  };
  MemorySink sink;
  Result<int64_t> got = EmulatorClient().Download(id, sink, options);
  ASSERT_THAT(got.err, IsOk());
  EXPECT_EQ(*got.value, static_cast<int64_t>(content.size()));
  EXPECT_TRUE(sink.bytes == content);
  EXPECT_EQ(sink.closes, 1);
  EXPECT_TRUE(sink.aborts.empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().bytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(seen.back().total, static_cast<int64_t>(content.size()));

  // The longest name a file may have: the temporary file beside it must be
  // creatable too.
  for (const std::string& name : {std::string("out.bin"), std::string(255, 'n')}) {
    SCOPED_TRACE(name.size());
    TempDir dir;
    const std::string path = dir.path() + "/" + name;
    Result<int64_t> to_file = EmulatorClient().DownloadToFile(id, path);
    ASSERT_THAT(to_file.err, IsOk());
    EXPECT_EQ(*to_file.value, static_cast<int64_t>(content.size()));
    EXPECT_TRUE(ReadWhole(path) == content);
    EXPECT_THAT(Names(dir.path()), ElementsAre(name));
  }
  EXPECT_THAT(log_.messages(),
              ::testing::Contains(HasSubstr("Requesting GET \"/v1/files/" + id + "/contents\"")));
}

TEST_F(DownloadTest, ARefusalIsTheSameErrorAndLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.Write("kept.bin", "old contents");
  MemorySink sink;
  Result<int64_t> got = EmulatorClient().Download("file_missing", sink);
  EXPECT_FALSE(got.value.has_value());
  ASSERT_THAT(got.err, StatusIs(StatusCode::kApiError, HasSubstr("No such file upload")));
  EXPECT_EQ(got.err.api_error()->Code, "resource_missing");
  EXPECT_EQ(got.err.http_status(), 404);
  EXPECT_EQ(got.err.Text(), EmulatorClient().Get("file_missing").err.Text());
  EXPECT_EQ(sink.writes, 0);
  EXPECT_EQ(sink.closes, 0);
  ASSERT_EQ(sink.aborts.size(), 1u);
  EXPECT_EQ(sink.aborts[0].code(), StatusCode::kApiError);

  Result<int64_t> to_file = EmulatorClient().DownloadToFile("file_missing", path);
  EXPECT_THAT(to_file.err, StatusIs(StatusCode::kApiError));
  // The file already there is left as it was, and no temporary file stays.
  EXPECT_EQ(ReadWhole(path), "old contents");
  EXPECT_THAT(Names(dir.path()), ElementsAre("kept.bin"));
}

// What already sits at the path decides where the bytes go: a file is
// replaced but keeps its permissions, a link keeps pointing at the file that
// now holds them, a device is written into rather than replaced by a file; a
// folder, a link to nothing or a pipe is refused.
TEST_F(DownloadTest, WhatIsAtThePathDecidesWhereTheBytesGo) {
  const std::string content = Pattern(200'000);
  const std::string id = Uploaded(content);
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;  // what is at dir/target first
    const char* holder;              // the name in dir whose contents become the download's
    std::vector<std::string> names;  // what dir holds afterwards
    StatusCode code = StatusCode::kOk;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, "target", {"target"}},
      {"a private file",
       [](const std::string& dir) {
         std::ofstream(dir + "/target") << "old";
         ::chmod((dir + "/target").c_str(), 0600);
       },
       "target",
       {"target"}},
      {"a link to a file",
       [](const std::string& dir) {
         std::ofstream(dir + "/real") << "old";
         ::symlink("real", (dir + "/target").c_str());
       },
       "real",
       {"real", "target"}},
      {"a link to a device",
       [](const std::string& dir) { ::symlink("/dev/null", (dir + "/target").c_str()); },
       nullptr,
       {"target"}},
      // Its reader would take a partial download for the whole: a sink of
      // the caller's writes into a pipe.
      {"a FIFO",
       [](const std::string& dir) { ::mkfifo((dir + "/target").c_str(), 0600); },
       nullptr,
       {"target"},
       StatusCode::kInvalidArgument},
      {"a folder",
       [](const std::string& dir) { ::mkdir((dir + "/target").c_str(), 0700); },
       nullptr,
       {"target"},
       StatusCode::kInvalidArgument},
      {"a link to nothing",
       [](const std::string& dir) { ::symlink("missing", (dir + "/target").c_str()); },
       nullptr,
       {"target"},
       StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir.path());
    const std::string target = dir.path() + "/target";
    struct stat before = {};
    const bool existed = ::stat(target.c_str(), &before) == 0;
    Result<int64_t> got = EmulatorClient().DownloadToFile(id, target);
    EXPECT_THAT(got.err, StatusIs(c.code));
    EXPECT_THAT(Names(dir.path()), ElementsAreArray(c.names));
    if (c.code != StatusCode::kOk) continue;
    EXPECT_EQ(*got.value, static_cast<int64_t>(content.size()));
    if (c.holder) {
      EXPECT_TRUE(ReadWhole(dir.path() + "/" + c.holder) == content);
    }
    struct stat after = {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, existed ? before.st_mode & S_IFMT : S_IFREG);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    }
  }
  EXPECT_THAT(EmulatorClient().DownloadToFile(id, "").err, StatusIs(StatusCode::kInvalidArgument));
}

// A pipe, however it is named, and a socket are refused before anything is
// sent: /dev/stdout in a pipeline is a link of /proc to "pipe:[...]".
TEST_F(DownloadTest, APipeOrASocketIsRefusedBeforeAnythingIsSent) {
  ScriptedServer server(
      [](int, int, const std::string&) { ADD_FAILURE() << "a request was sent"; });
  const Client client = ClientFor(server.url(), "sk_test_pipe");
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = dir.path() + "/socket";
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  for (const std::string& path : {fifo, fmt::format("/proc/self/fd/{}", ends[1]), socket_path}) {
    SCOPED_TRACE(path);
    Result<int64_t> got = client.DownloadToFile("file_x", path);
    EXPECT_THAT(got.err, StatusIs(StatusCode::kInvalidArgument, HasSubstr("a sink of your own")));
  }
  EXPECT_THAT(Names(dir.path()), ElementsAre("fifo", "socket"));
  ::close(listener);
  ::close(ends[0]);
  ::close(ends[1]);
}

// A transfer that breaks part way is an error, never a silently short file:
// the sink is told, and no file (temporary or final) is left behind.
TEST_F(DownloadTest, ATransferThatBreaksPartWayTellsTheSinkAndLeavesNoFile) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 1000000\r\n\r\n";
  const std::string half = Pattern(500'000);
  struct Row {
    const char* name;
    std::function<void(int conn)> answer;
    StatusCode code;
    const char* text;
  };
  const Row rows[] = {
      {"closed after half the announced length",
       [&](int conn) { ScriptedServer::Send(conn, head + half); }, StatusCode::kUnavailable,
       "transfer closed with 500000 bytes remaining"},
      {"reset after half the announced length",
       [&](int conn) {
         ScriptedServer::Send(conn, head + half);
         ScriptedServer::Reset(conn);
       },
       StatusCode::kUnavailable, "reset"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server([&](int conn, int, const std::string&) { row.answer(conn); });
    const Client client = ClientFor(server.url(), "sk_test_reset");
    MemorySink sink;
    Result<int64_t> got = client.Download("file_x", sink);
    EXPECT_THAT(got.err, StatusIs(row.code, HasSubstr(row.text)));
    EXPECT_EQ(sink.closes, 0);
    ASSERT_EQ(sink.aborts.size(), 1u);
    EXPECT_EQ(sink.aborts[0].code(), row.code);
    EXPECT_LE(sink.bytes.size(), half.size());
    EXPECT_TRUE(half.compare(0, sink.bytes.size(), sink.bytes) == 0);

    TempDir dir;
    Result<int64_t> to_file = client.DownloadToFile("file_x", dir.path() + "/out.bin");
    EXPECT_THAT(to_file.err, StatusIs(row.code));
    EXPECT_TRUE(Names(dir.path()).empty());
  }
  EXPECT_THAT(log_.messages(), ::testing::Contains(HasSubstr("Cannot parse Tolvex response: ")));
}

// Only a 200 answer that holds the stored bytes, as many as the record's
// size when the caller gives it, makes a download. Anything else fails
// (kDataLoss): a coded or partial answer before a byte reaches the sink,
// one of the wrong length once that shows, and no file is left.
TEST_F(DownloadTest, OnlyAWholeUncodedBodyOfTheRecordsSizeIsTaken) {
  const std::string content = Pattern(1000);
  auto answer = [](const std::string& head_fields, std::string_view body) {
    return "HTTP/1.1 " + head_fields + "\r\n\r\n" + std::string(body);
  };
  const std::string length = "Content-Length: 1000";
  struct Row {
    const char* name;
    std::string bytes;  // the whole answer; the connection closes after it
    std::optional<int64_t> expected_size;
    const char* error;     // empty: the download succeeds
    bool nothing_written;  // the sink sees no byte
  };
  const Row rows[] = {
      {"a body as stored", answer("200 OK\r\n" + length, content), 1000, "", false},
      {"a body said to be as stored",
       answer("200 OK\r\nContent-Encoding: identity\r\n" + length, content), 1000, "", false},
      // No length announced: the body ends when the connection closes.
      {"ended by closing, of the record's size", answer("200 OK", content), 1000, "", false},
      {"ended by closing, no size given", answer("200 OK", content.substr(0, 600)), std::nullopt,
       "", false},
      {"gzip-coded", answer("200 OK\r\nContent-Encoding: gzip\r\n" + length, content), 1000,
       "coded \"gzip\"", true},
      // A later field cannot undo an earlier coding.
      {"gzip-coded, then said to be as stored",
       answer("200 OK\r\nContent-Encoding: gzip\r\nContent-Encoding: identity\r\n" + length,
              content),
       std::nullopt, "coded \"gzip\"", true},
      {"a part of the file",
       answer("206 Partial Content\r\nContent-Range: bytes 0-9/1000\r\nContent-Length: 10",
              content.substr(0, 10)),
       std::nullopt, "status is 206", true},
      // No body at all, so no byte to check it at.
      {"no content", answer("204 No Content", ""), std::nullopt, "status is 204", true},
      {"ended by closing, shorter than the record", answer("200 OK", content.substr(0, 600)), 1000,
       "end after 600 bytes, where the record's size is 1000", false},
      {"ended by closing, longer than the record", answer("200 OK", content + content), 1000,
       "run past the record's size, 1000 bytes", false},
      {"announced and sent longer than the record",
       answer("200 OK\r\nContent-Length: 2000", content + content), 1000, "run past", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(
        [&](int conn, int, const std::string&) { ScriptedServer::Send(conn, row.bytes); });
    Client client = ClientFor(server.url(), "sk_test_whole");
    client.max_network_retries = 2;  // none of these is worth another attempt
    DownloadOptions options;
    options.expected_size = row.expected_size;
    MemorySink sink;
    const size_t logged_before = log_.text().size();
    Result<int64_t> got = client.Download("file_x", sink, options);
    TempDir dir;
    Result<int64_t> to_file = client.DownloadToFile("file_x", dir.path() + "/out.bin", options);
    if (*row.error == '\0') {
      ASSERT_THAT(got.err, IsOk());
      EXPECT_EQ(*got.value, static_cast<int64_t>(sink.bytes.size()));
      EXPECT_TRUE(content.compare(0, sink.bytes.size(), sink.bytes) == 0);
      EXPECT_EQ(sink.closes, 1);
      ASSERT_THAT(to_file.err, IsOk());
      EXPECT_TRUE(ReadWhole(dir.path() + "/out.bin") == sink.bytes);
      continue;
    }
    EXPECT_THAT(got.err, StatusIs(StatusCode::kDataLoss, HasSubstr(row.error)));
    // Each refusal has its log line, as every failed call does.
    EXPECT_THAT(log_.text().substr(logged_before), HasSubstr(row.error));
    EXPECT_EQ(sink.closes, 0);
    EXPECT_EQ(sink.aborts.size(), 1u);
    if (row.nothing_written) {
      EXPECT_EQ(sink.writes, 0);
    }
    EXPECT_LE(sink.bytes.size(), content.size());
    EXPECT_THAT(to_file.err, StatusIs(StatusCode::kDataLoss, HasSubstr(row.error)));
    EXPECT_TRUE(Names(dir.path()).empty());
  }
}

// A download asks for the stored bytes, with no content coding; the other
// calls' requests carry no such field, as they never did.
TEST_F(DownloadTest, OnlyADownloadAsksForTheBytesAsStored) {
  std::mutex mu;
  std::vector<std::string> heads;
  ScriptedServer server([&](int conn, int, const std::string& head) {
    {
      std::lock_guard<std::mutex> lock(mu);
      heads.push_back(head);
    }
    ScriptedServer::Send(conn,
                         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  });
  const Client client = ClientFor(server.url(), "sk_test_heads");
  MemorySink sink;
  ASSERT_THAT(client.Download("file_x", sink).err, IsOk());
  ASSERT_THAT(client.Get("file_x").err, IsOk());
  ASSERT_THAT(client.List().err, StatusIs(StatusCode::kOk));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_THAT(heads[0], HasSubstr("GET /v1/files/file_x/contents HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nAccept-Encoding: identity\r\n"));
  for (size_t i = 1; i < heads.size(); ++i) {
    SCOPED_TRACE(heads[i]);
    EXPECT_THAT(heads[i], Not(HasSubstr("ccept-Encoding")));
  }
}

// A retried download starts over on the wire, but the sink sees each byte
// once, in order.
TEST_F(DownloadTest, ARetryWritesNoByteTwice) {
  const std::string content = Pattern(1'000'000);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 1000000\r\n\r\n";
  ScriptedServer server([&](int conn, int index, const std::string&) {
    ScriptedServer::Send(conn, head + (index == 0 ? content.substr(0, 600'000) : content));
  });
  Client client = ClientFor(server.url(), "sk_test_retry");
  client.max_network_retries = 2;
  MemorySink sink;
  Result<int64_t> got = client.Download("file_x", sink);
  ASSERT_THAT(got.err, IsOk());
  EXPECT_EQ(*got.value, 1'000'000);
  EXPECT_TRUE(sink.bytes == content);
  EXPECT_EQ(sink.closes, 1);
  EXPECT_TRUE(sink.aborts.empty());
  EXPECT_THAT(log_.messages(), ::testing::Contains(HasSubstr("Retrying request to Tolvex")));
}

TEST_F(DownloadTest, ASinkThatFailsEndsTheDownloadWithItsError) {
  const std::string id = Uploaded(Pattern(2 * 1024 * 1024));
  struct Case {
    Status refuse;
    StatusCode code;
  };
  Error refusal;
  refusal.Msg = "not the service's";
  const Case cases[] = {
      {Status(StatusCode::kResourceExhausted, "the disk is full"), StatusCode::kResourceExhausted},
      // Kinds that are retried when the exchange fails are not when the sink
      // does: sending again would hand it the same bytes.
      {Status(StatusCode::kUnavailable, "the socket downstream was reset"),
       StatusCode::kUnavailable},
      {Status(StatusCode::kDeadlineExceeded, "the reader downstream is slow"),
       StatusCode::kDeadlineExceeded},
      // kApiError promises the service's error object, which a sink cannot give.
      {Status(refusal), StatusCode::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuse.Text());
    MemorySink sink;
    sink.refuse = c.refuse;
    Client client = EmulatorClient();
    client.max_network_retries = 2;
    Result<int64_t> got = client.Download(id, sink);
    EXPECT_THAT(got.err, StatusIs(c.code, HasSubstr(c.refuse.Text())));
    EXPECT_EQ(sink.writes, 1);
    EXPECT_EQ(sink.aborts.size(), 1u);
    EXPECT_EQ(sink.closes, 0);
  }
}

// The emulator sends the head, then nothing: the stall limit ends it, or a
// token does, well before the stall limit.
TEST_F(DownloadTest, AStalledBodyEndsAtTheStallLimitOrWhenCancelled) {
  const std::string id = Uploaded(Pattern(1000));
  {
    ScriptFault(R"({"method":"GET","path":"/v1/files/*","action":"stall","ms":60000})");
    MemorySink sink;
    DownloadOptions options;
    options.stall_timeout = seconds(1);
    Result<int64_t> got = EmulatorClient().Download(id, sink, options);
    EXPECT_THAT(got.err, StatusIs(StatusCode::kDeadlineExceeded));
    EXPECT_EQ(sink.aborts.size(), 1u);
  }
  {
    ScriptFault(R"({"method":"GET","path":"/v1/files/*","action":"stall","ms":60000})");
    MemorySink sink;
    CancellationToken token;
    DownloadOptions options;
    options.cancel = &token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(300));
      token.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    Result<int64_t> got = EmulatorClient().Download(id, sink, options);
    canceller.join();
    EXPECT_THAT(got.err, StatusIs(StatusCode::kCancelled));
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
    EXPECT_EQ(sink.aborts.size(), 1u);
  }
}

}  // namespace
}  // namespace tolvex::fileupload
