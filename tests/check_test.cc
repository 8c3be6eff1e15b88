// The check executable as a whole: the real binary runs against a scripted
// loopback stand-in of the service, and the test looks at its standard
// output, standard error, exit status and the requests that arrived.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing_util/loopback_server.h"
#include "testing_util/scoped_env.h"

namespace tolvex {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_util::LoopbackServer;
using testing_util::ReceivedRequest;
using testing_util::Reply;

constexpr char kKey[] = "sk_test_check";
constexpr char kUploaded[] =
    R"({"id":"file_x","object":"file_upload","created":1420000000,"size":734,)"
    R"("purpose":"dispute_evidence","url":"https://files.example/file_x","mimetype":"application/pdf"})";
constexpr char kRefusal[] =
    R"({"error":{"type":"invalid_request_error","message":"Invalid purpose","param":"purpose"}})";
constexpr char kRefusalText[] =
    R"({"type":"invalid_request_error","message":"Invalid purpose","param":"purpose"})";
constexpr char kMissing[] =
    R"({"error":{"type":"invalid_request_error","message":"No such file upload"}})";
constexpr char kMissingText[] =
    R"({"type":"invalid_request_error","message":"No such file upload"})";
constexpr char kKeyMessage[] =
    "TOLVEX_KEY environment variable is not set, but is needed to run tests!\n";

struct Exit {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Runs the check executable in `workdir` with `args`. The environment is the
// test's own, without anything that could send traffic elsewhere, with both
// endpoints on `server`, and with TOLVEX_KEY as `key` (unset when no value).
Exit RunCheck(const LoopbackServer& server, const std::vector<std::string>& args,
              std::optional<std::string> key = kKey, const std::string& workdir = SOURCE_DIR) {
  std::map<std::string, std::string> extra = {{"TOLVEX_UPLOADS_URL", server.url() + "/v1"},
                                              {"TOLVEX_API_URL", server.url() + "/v1"}};
  if (key) extra["TOLVEX_KEY"] = *key;
  std::vector<std::string> env = testing_util::ChildEnvironment(extra);

  std::vector<std::string> argv_text = {CHECK_BIN};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  char out_name[] = "/tmp/check_out_XXXXXX";
  char err_name[] = "/tmp/check_err_XXXXXX";
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  unlink(out_name);
  unlink(err_name);
  Exit result;
  if (out_fd < 0 || err_fd < 0) {
    ADD_FAILURE() << "cannot make capture files";
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (chdir(workdir.c_str()) != 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int wstatus = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "the check executable did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = ReadAll(out_fd);
  result.err = ReadAll(err_fd);
  close(out_fd);
  close(err_fd);
  // The key never shows, whatever else happened.
  if (key && !key->empty()) {
    EXPECT_THAT(result.out, Not(HasSubstr(*key)));
    EXPECT_THAT(result.err, Not(HasSubstr(*key)));
  }
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The check's reports without their indent and "client_test.cc:NN: ".
std::vector<std::string> Reports(const std::string& out) {
  std::vector<std::string> reports;
  static const RE2 kReport(R"(    client_test\.cc:\d+: (.*))");
  for (const std::string& line : Lines(out)) {
    std::string text;
    if (RE2::FullMatch(line, kReport, &text)) reports.push_back(text);
  }
  return reports;
}

std::vector<std::string> Targets(const LoopbackServer& server) {
  std::vector<std::string> targets;
  for (const ReceivedRequest& r : server.requests()) targets.push_back(r.method + " " + r.target);
  return targets;
}

// A stand-in that answers uploads with `post` and fetches with `get`.
void Script(LoopbackServer* server, Reply post, Reply get) {
  server->SetHandler(
      [post, get](const ReceivedRequest& r) { return r.method == "POST" ? post : get; });
}

Reply Json(std::string body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/check_dir_XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(CheckTest, RoundTripOutcomes) {
  TempDir empty_dir;
  // Opens, but cannot be read: the body cannot be built.
  TempDir unreadable_dir;
  std::filesystem::create_directory(unreadable_dir.path() + "/test_data.pdf");
  const std::string kFailLine = "--- FAIL: TestFileUploadNewThenGet";
  struct Case {
    std::string name;
    Reply post;
    Reply get;
    std::string workdir;
    std::vector<std::string> reports;  // in order
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"accepted",
       Json(kUploaded),
       Json(kUploaded),
       SOURCE_DIR,
       {},
       {"POST /v1/files", "GET /v1/files/file_x"}},
      {"wrong size",
       Json(
           R"({"id":"file_x","size":1000,"purpose":"dispute_evidence","mimetype":"application/pdf"})"),
       Json(kUploaded),
       SOURCE_DIR,
       {"(POST) Size 1000 does not match expected size 734"},
       {"POST /v1/files", "GET /v1/files/file_x"}},
      // An empty record from each refusal: no identifier report, both being empty.
      {"both refused",
       Json(kRefusal, 400),
       Json(kMissing, 404),
       SOURCE_DIR,
       {kRefusalText, "(POST) Size 0 does not match expected size 734",
        "(POST) Purpose  does not match expected purpose dispute_evidence",
        "(POST) Mime  does not match expected mime application/pdf", kMissingText},
       {"POST /v1/files", "GET /v1/files/"}},
      {"other identifier",
       Json(kUploaded),
       Json(R"({"id":"file_y"})"),
       SOURCE_DIR,
       {"(GET) File upload id \"file_y\" does not match expected id \"file_x\""},
       {"POST /v1/files", "GET /v1/files/file_x"}},
      {"fetch refused",
       Json(kUploaded),
       Json(kMissing, 404),
       SOURCE_DIR,
       {kMissingText, "(GET) File upload id \"\" does not match expected id \"file_x\""},
       {"POST /v1/files", "GET /v1/files/file_x"}},
      // Accepted without an identifier: the fetch names the collection, whose
      // record has no identifier either; that is no success.
      {"accepted without an identifier",
       Json(R"({"size":734,"purpose":"dispute_evidence","mimetype":"application/pdf"})"),
       Json(R"({"object":"list","data":[]})"),
       SOURCE_DIR,
       {"(POST) File upload id is empty"},
       {"POST /v1/files", "GET /v1/files/"}},
      // An answer that echoes the key does not put it on the output.
      {"the key echoed",
       Json(std::string(R"({"id":")") + kKey + R"(","size":734,"purpose":")" + kKey +
            R"(","mimetype":"application/pdf"})"),
       Json(kUploaded),
       SOURCE_DIR,
       {"(POST) Purpose [redacted] does not match expected purpose dispute_evidence",
        "(GET) File upload id \"file_x\" does not match expected id \"[redacted]\""},
       {"POST /v1/files", std::string("GET /v1/files/") + kKey}},
      // The upload still goes out without the document.
      {"no document",
       Json(kUploaded),
       Json(kUploaded),
       empty_dir.path(),
       {"Unable to open test file upload file open test_data.pdf: no such file or directory"},
       {"POST /v1/files", "GET /v1/files/file_x"}},
      // No record at all: the error is the only report and nothing is sent.
      {"unreadable document",
       Json(kUploaded),
       Json(kUploaded),
       unreadable_dir.path(),
       {"read test_data.pdf: is a directory"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    Script(&server, c.post, c.get);
    const Exit run = RunCheck(server, {}, kKey, c.workdir);
    EXPECT_THAT(Reports(run.out), ElementsAreArray(c.reports));
    EXPECT_THAT(Targets(server), ElementsAreArray(c.targets));
    if (c.reports.empty()) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, "PASS\n");
    } else {
      EXPECT_EQ(run.status, 1);
      const std::vector<std::string> lines = Lines(run.out);
      ASSERT_EQ(lines.size(), c.reports.size() + 2) << run.out;
      EXPECT_TRUE(RE2::FullMatch(lines.front(), kFailLine + R"( \(\d+\.\d\ds\))")) << lines.front();
      EXPECT_EQ(lines.back(), "FAIL");
    }
  }
}

TEST(CheckTest, SendsTheDocumentUnderTheKeyAndLogsEachRequest) {
  LoopbackServer server;
  Script(&server, Json(kUploaded), Json(kUploaded));
  const Exit run = RunCheck(server, {});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  const std::vector<ReceivedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::ifstream pdf(std::string(SOURCE_DIR) + "/test_data.pdf", std::ios::binary);
  const std::string document((std::istreambuf_iterator<char>(pdf)), {});
  ASSERT_EQ(document.size(), 734u);
  ASSERT_EQ(requests[0].parts.size(), 2u);
  EXPECT_EQ(requests[0].parts[0].name, "purpose");
  EXPECT_EQ(requests[0].parts[0].content, "dispute_evidence");
  EXPECT_EQ(requests[0].parts[1].name, "file");
  EXPECT_EQ(requests[0].parts[1].filename, "test_data.pdf");
  EXPECT_EQ(requests[0].parts[1].content, document);
  for (const ReceivedRequest& r : requests) {
    EXPECT_EQ(r.Header("Authorization"), "Basic c2tfdGVzdF9jaGVjazo=");  // "sk_test_check:"
  }

  const std::string kPrefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_TRUE(RE2::FullMatch(lines[0], kPrefix + R"(Requesting POST "/v1/files")")) << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], kPrefix + R"(Requesting GET "/v1/files/file_x")"))
      << lines[1];
}

TEST(CheckTest, KeyFromTheEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::string authorization;  // empty: the process must stop first
  };
  const Case cases[] = {
      {"unset", std::nullopt, ""},
      {"empty", "", ""},
      // Blanks are part of the key: "  sk_test_blank  :".
      {"blanks kept", "  sk_test_blank  ", "Basic ICBza190ZXN0X2JsYW5rICA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    Script(&server, Json(kUploaded), Json(kUploaded));
    const Exit run = RunCheck(server, {}, c.key);
    if (c.authorization.empty()) {
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.err, kKeyMessage);
      EXPECT_THAT(run.out, IsEmpty());
      EXPECT_THAT(server.requests(), IsEmpty());
      EXPECT_EQ(server.connections(), 0u);
    } else {
      EXPECT_EQ(run.status, 0) << run.out;
      ASSERT_EQ(server.requests().size(), 2u);
      for (const ReceivedRequest& r : server.requests()) {
        EXPECT_EQ(r.Header("Authorization"), c.authorization);
      }
    }
  }
}

TEST(CheckTest, SelectionAndRunnerOptions) {
  const std::string kRun = "=== RUN   TestFileUploadNewThenGet";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool sends;           // the check ran
    std::string out_re;   // the whole standard output
    std::string err_has;  // a part of standard error
  };
  const Case cases[] = {
      {{}, 0, true, "PASS\n", ""},
      {{"-test.run", ""}, 0, true, "PASS\n", ""},
      {{"-test.run", "NewThen"}, 0, true, "PASS\n", ""},
      {{"-run=FileUpload"}, 0, true, "PASS\n", ""},
      {{"--test.run", "^TestFileUploadNewThenGet$"}, 0, true, "PASS\n", ""},
      // Nothing selected is a pass.
      {{"-test.run", "NoSuchCheck"}, 0, false, "PASS\n", "no tests to run"},
      {{"-test.run", "(NewThen"},
       1,
       false,
       "",
       "testing: invalid regexp for -test.run: missing ): "},
      {{"-test.v"},
       0,
       true,
       kRun + R"(\n--- PASS: TestFileUploadNewThenGet \(\d+\.\d\ds\)\nPASS\n)",
       ""},
      {{"-v", "-test.count=2"},
       0,
       true,
       "(" + kRun + R"(\n--- PASS: \S+ \(\d+\.\d\ds\)\n){2}PASS\n)",
       ""},
      {{"-test.list", "."}, 0, false, "TestFileUploadNewThenGet\n", ""},
      {{"-test.list=Nothing"}, 0, false, "", ""},
      {{"-test.bogus"}, 2, false, "", "flag provided but not defined: -test.bogus\nUsage of "},
      {{"-h"}, 0, false, "", "Usage of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LoopbackServer server;
    Script(&server, Json(kUploaded), Json(kUploaded));
    const Exit run = RunCheck(server, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(server.requests().empty(), !c.sends);
    EXPECT_TRUE(RE2::FullMatch(run.out, c.out_re)) << run.out;
    EXPECT_THAT(run.err, HasSubstr(c.err_has));
  }
}

TEST(CheckTest, TimeLimitNamesTheRunningCheck) {
  LoopbackServer server;
  Reply slow = Json(kUploaded);
  slow.delay = std::chrono::seconds(20);
  Script(&server, Json(kUploaded), slow);
  const Exit run = RunCheck(server, {"-test.timeout", "1s"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("panic: test timed out after 1s\n"
                                 "running tests:\n"
                                 "\tTestFileUploadNewThenGet (1s)\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("PASS")));
  EXPECT_THAT(Targets(server), ElementsAre("POST /v1/files", "GET /v1/files/file_x"));
}

}  // namespace
}  // namespace tolvex
