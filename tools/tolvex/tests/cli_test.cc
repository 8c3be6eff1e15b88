// The tolvex command-line tool as a whole: the real binary runs against the
// emulator (started on a free loopback port), and the tests look at its
// exit status, its output, and what reached the emulator.

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "testing_util/scoped_env.h"
#include "testing_util/temp_dir.h"
#include "tolvex/backend.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using testing_util::TempDir;
using namespace std::chrono_literals;

constexpr char kKey[] = "sk_test_cli_4b9e2f7a1c6d8e3f55a0";
constexpr char kOtherKey[] = "sk_test_cli_other_90c1d2e3f4a5b6";
constexpr char kPurpose[] = "dispute_evidence";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `size` bytes that differ from one `seed` to another.
std::string Content(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "not a JSON line: " << line;
      continue;
    }
    out.push_back(std::move(j));
  }
  return out;
}

// Records by their "path".
std::map<std::string, json> ByPath(const std::vector<json>& records) {
  std::map<std::string, json> out;
  for (const json& r : records) {
    EXPECT_TRUE(out.emplace(r.value("path", ""), r).second) << "two records for " << r.dump();
  }
  return out;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int ExitStatus(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// A child process. Its standard output and error go to files, or both to a
// pseudo-terminal whose bytes `out()` gives.
class Child {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to the test's, less TOLVEX_* and proxies
    fs::path dir = fs::temp_directory_path();
    bool terminal = false;
    unsigned short rows = 30;  // of the terminal
    unsigned short cols = 100;
    bool full_stdout = false;    // standard output refuses every write (/dev/full)
    bool closed_stdout = false;  // standard output is a pipe that nobody reads any more
    bool no_stdout = false;      // standard output is not open at all (`>&-`)
    int in = -1;                 // a descriptor for standard input, else /dev/null
    std::optional<uid_t> user;   // runs as this user and group (a test run as root)
  };

  Child(std::vector<std::string> argv, const Options& options)
      : out_path_(options.dir / ".child.out"), err_path_(options.dir / ".child.err") {
    std::vector<std::string> envs = testing_util::ChildEnvironment(options.env);
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = options.dir.string();

    if (options.terminal) {
      winsize ws{};
      ws.ws_col = options.cols;
      ws.ws_row = options.rows;
      pid_ = forkpty(&master_, nullptr, nullptr, &ws);
      if (pid_ == 0) {
        if (!BecomeUser(options.user) || chdir(dir.c_str()) != 0) _exit(127);
        execve(args[0], args.data(), envp.data());
        _exit(127);
      }
      reader_ = std::thread([this] {
        char buf[4096];
        for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
          if (n <= 0) continue;
          std::lock_guard lock(mu_);
          terminal_.append(buf, static_cast<size_t>(n));
        }
      });
      return;
    }
    int out = -1;
    if (options.closed_stdout) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) == 0) {
        close(ends[0]);
        out = ends[1];
      }
    } else {
      out = options.full_stdout
                ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = options.in >= 0 ? fcntl(options.in, F_DUPFD_CLOEXEC, 0)
                                   : open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      if (!BecomeUser(options.user)) _exit(127);
      if (chdir(dir.c_str()) != 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(127);
      }
      if (options.no_stdout) close(1);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(in);
    close(out);
    close(err);
  }
  ~Child() {
    if (pid_ > 0) Signal(SIGKILL);
    if (pid_ > 0) Wait(60s);
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
  }

  void Signal(int sig) const { kill(pid_, sig); }

  // The exit status (128 + the signal's number for a signal), or -1 when it
  // did not end within `limit`: it is then killed.
  int Wait(std::chrono::seconds limit) {
    int wstatus = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid_, &wstatus, WNOHANG) == pid_; }, limit);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();  // the terminal reports EOF once the child is gone
    return ended ? ExitStatus(wstatus) : -1;
  }

  std::string out() const {
    if (master_ < 0) return ReadFile(out_path_);
    std::lock_guard lock(mu_);
    return terminal_;
  }
  std::string err() const { return master_ < 0 ? ReadFile(err_path_) : ""; }

 private:
  // In the child: takes on `user` as its user and group, if given.
  static bool BecomeUser(std::optional<uid_t> user) {
    return !user || (setgroups(0, nullptr) == 0 && setgid(*user) == 0 && setuid(*user) == 0);
  }

  pid_t pid_ = -1;
  fs::path out_path_, err_path_;
  int master_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string terminal_;
};

// The emulator on a free loopback port, with its admin routes.
class Emulator {
 public:
  // `env`: the emulator's settings beyond its keys, such as TOLVEX_EMULATOR_RATE_LIMIT.
  explicit Emulator(const fs::path& dir, std::map<std::string, std::string> env = {})
      : dir_(dir / "emulator") {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "keys") << kKey << "\n" << kOtherKey << "\n";
    child_.emplace(std::vector<std::string>{EMULATOR_BIN, "--port", "0", "--key-file",
                                            (dir_ / "keys").string(), "--quiet"},
                   Child::Options{std::move(env), dir_, false});
    WaitUntil([&] { return child_->out().find('\n') != std::string::npos; });
    const std::string first = child_->out();
    port_ = std::atoi(first.c_str() + first.rfind(':', first.find('\n')) + 1);
    if (port_ <= 0) ADD_FAILURE() << "the emulator did not start: " << child_->err();
  }
  ~Emulator() { Kill(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  void Kill() {
    if (child_) {
      child_->Signal(SIGKILL);
      child_->Wait(30s);
      child_.reset();
    }
  }

  void Fault(const json& fault) const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post("/__admin/faults", fault.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }

  // Empties the store and forgets faults and idempotency keys.
  void Reset() const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post("/__admin/reset", "", "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }

  // The requests that reached it, oldest first.
  std::vector<json> Journal() const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/__admin/requests");
    if (!r || r->status != 200) return {};
    return json::parse(r->body)["data"].get<std::vector<json>>();
  }
  std::vector<json> Posts() const {
    std::vector<json> out;
    for (const json& e : Journal()) {
      if (e["method"] == "POST" && e["path"] == "/v1/files") out.push_back(e);
    }
    return out;
  }

  // Stores `content` as a file named `filename` (sent as it is, whatever it
  // holds) with `purpose`; its id.
  std::string Store(const std::string& filename, const std::string& content,
                    const std::string& purpose = kPurpose) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_basic_auth(kKey, "");
    const httplib::MultipartFormDataItems items = {
        {"purpose", purpose, "", ""}, {"file", content, filename, "application/octet-stream"}};
    auto r = c.Post("/v1/files", items);
    if (!r || r->status != 200) {
      ADD_FAILURE() << "cannot store " << testing::PrintToString(filename) << ": "
                    << (r ? r->body : "no answer");
      return "";
    }
    return json::parse(r->body)["id"];
  }

  // Every stored record, through the API's own list, page after page.
  std::vector<json> Files() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_basic_auth(kKey, "");
    std::vector<json> out;
    std::string after;
    for (;;) {
      auto r = c.Get("/v1/files?limit=100" + (after.empty() ? "" : "&starting_after=" + after));
      if (!r || r->status != 200) {
        ADD_FAILURE() << "cannot list the emulator's files";
        return out;
      }
      const json page = json::parse(r->body);
      for (const json& f : page["data"]) out.push_back(f);
      if (!page["has_more"].get<bool>() || page["data"].empty()) return out;
      after = page["data"].back()["id"];
    }
  }

 private:
  fs::path dir_;
  std::optional<Child> child_;
  int port_ = 0;
};

struct Outcome {
  int status = -1;
  std::string out, err;
};

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() : emulator_(tmp_.path()), work_(fs::path(tmp_.path()) / "work") {
    fs::create_directories(work_);
  }

  // The record of past uploads lives in the test's own folder.
  Child::Options ToolOptions(std::optional<std::string> key = kKey) const {
    Child::Options o{{{"TOLVEX_UPLOADS_URL", emulator_.base()},
                      {"XDG_STATE_HOME", (fs::path(tmp_.path()) / "state").string()}},
                     work_,
                     false};
    if (key) o.env["TOLVEX_KEY"] = *key;
    return o;
  }

  // An emulator of the test's own that refuses more than `per_second`
  // requests a second per key.
  Emulator RateLimited(int per_second) const {
    return Emulator(fs::path(tmp_.path()) / "limited",
                    {{"TOLVEX_EMULATOR_RATE_LIMIT", std::to_string(per_second)}});
  }
  // `ToolOptions()` pointed at `emulator`.
  Child::Options ToolOptionsFor(const Emulator& emulator) const {
    Child::Options o = ToolOptions();
    o.env["TOLVEX_UPLOADS_URL"] = emulator.base();
    return o;
  }

  static std::vector<std::string> Argv(std::vector<std::string> args) {
    args.insert(args.begin(), TOLVEX_BIN);
    return args;
  }

  // Runs the tool in the work folder to its end.
  Outcome Tool(std::vector<std::string> args, std::optional<std::string> key = kKey) {
    Child child(Argv(std::move(args)), ToolOptions(key));
    Outcome run;
    run.status = child.Wait(120s);
    run.out = child.out();
    run.err = child.err();
    // Whatever happened, the key never shows.
    for (const char* k : {kKey, kOtherKey}) {
      EXPECT_THAT(run.out, Not(HasSubstr(k)));
      EXPECT_THAT(run.err, Not(HasSubstr(k)));
    }
    return run;
  }

  // Removes the record of past uploads.
  void ForgetPastUploads() const { fs::remove_all(fs::path(tmp_.path()) / "state"); }

  // Writes `content` to `name` in the work folder.
  std::string Write(const std::string& name, const std::string& content) const {
    const fs::path p = work_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return name;
  }

  // `count` files of `size` bytes, each with other bytes; their names.
  std::vector<std::string> WriteFiles(int count, size_t size, const std::string& stem = "doc") {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      names.push_back(Write(stem + std::to_string(i) + ".bin",
                            Content(size, static_cast<unsigned>(i) * 7919 + size)));
    }
    return names;
  }

  std::vector<std::string> UploadArgs(const std::vector<std::string>& files,
                                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"files", "upload"};
    args.insert(args.end(), files.begin(), files.end());
    args.insert(args.end(), {"--purpose", kPurpose});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  TempDir tmp_;
  Emulator emulator_;
  fs::path work_;
};

TEST_F(ToolTest, UploadsConcurrentlyThenListsGetsAndDownloadsByteForByte) {
  std::vector<std::string> files;
  const std::vector<size_t> sizes = {1, 4096, 65537, 1 << 20, 3 << 20};
  for (size_t i = 0; i < sizes.size(); ++i) {
    files.push_back(Write("in/f" + std::to_string(i) + ".bin", Content(sizes[i], i)));
  }
  files.push_back(Write("in/test_data.pdf", ReadFile(fs::path(SOURCE_DIR) / "test_data.pdf")));

  const Outcome up = Tool(UploadArgs(files, {"--concurrency", "3", "--json"}));
  ASSERT_EQ(up.status, 0) << up.err;
  const std::map<std::string, json> records = ByPath(JsonLines(up.out));
  ASSERT_THAT(records, SizeIs(files.size())) << up.out;
  std::set<std::string> ids;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(records.count(f));
    const json& r = records.at(f);
    EXPECT_EQ(r["status"], "uploaded");
    EXPECT_EQ(r["size"], fs::file_size(work_ / f));
    EXPECT_EQ(r["purpose"], kPurpose);
    EXPECT_TRUE(ids.insert(r["id"].get<std::string>()).second);
  }
  EXPECT_EQ(records.at("in/test_data.pdf")["mimetype"], "application/pdf");
  // Not a terminal: plain lines, one per file, and the summary; no escape
  // sequence anywhere.
  EXPECT_THAT(up.err, HasSubstr("[6/6] uploaded "));
  EXPECT_THAT(up.err, HasSubstr("Uploaded 6 files"));
  EXPECT_EQ(up.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(up.err.find('\x1b'), std::string::npos);

  // Each file exactly once, despite the concurrency.
  EXPECT_THAT(emulator_.Files(), SizeIs(files.size()));

  const Outcome all = Tool({"files", "list", "--all", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::set<std::string> listed;
  for (const json& r : JsonLines(all.out)) listed.insert(r["id"].get<std::string>());
  EXPECT_EQ(listed, ids);

  const Outcome page = Tool({"files", "list", "--limit", "2", "--json"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_THAT(JsonLines(page.out), SizeIs(2));
  EXPECT_THAT(page.err, HasSubstr("--all"));

  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::string id = records.at(f)["id"];
    const Outcome get = Tool({"files", "get", id, "--json"});
    ASSERT_EQ(get.status, 0) << get.err;
    const std::vector<json> got = JsonLines(get.out);
    ASSERT_THAT(got, SizeIs(1));
    json want = records.at(f);
    want.erase("path");
    want.erase("status");
    EXPECT_EQ(got[0], want);

    const std::string to = "back/" + fs::path(f).filename().string();
    fs::create_directories(work_ / "back");
    const Outcome dl = Tool({"files", "download", id, "-o", to});
    ASSERT_EQ(dl.status, 0) << dl.err;
    EXPECT_EQ(ReadFile(work_ / to), ReadFile(work_ / f));
  }

  // To standard output, and into a folder under the record's file name.
  const std::string pdf_id = records.at("in/test_data.pdf")["id"];
  const Outcome piped = Tool({"files", "download", pdf_id, "-o", "-"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, ReadFile(work_ / "in/test_data.pdf"));
  fs::create_directories(work_ / "named");
  const Outcome into_dir = Tool({"files", "download", pdf_id, "-o", "named"});
  ASSERT_EQ(into_dir.status, 0) << into_dir.err;
  EXPECT_EQ(ReadFile(work_ / "named" / "test_data.pdf"), ReadFile(work_ / "in/test_data.pdf"));
}

// At the service's rate limit the refusals slow every transfer down, the
// summary tells them, and every file is stored once.
TEST_F(ToolTest, ABulkRunAtTheRateLimitStoresEveryFileOnce) {
  Emulator limited = RateLimited(20);
  const std::vector<std::string> files = WriteFiles(80, 512);
  const Child::Options options = ToolOptionsFor(limited);
  Child child(Argv(UploadArgs(files, {"--concurrency", "8"})), options);
  ASSERT_EQ(child.Wait(120s), 0) << child.err();
  EXPECT_THAT(child.err(), HasSubstr("Uploaded 80 files"));
  EXPECT_THAT(child.err(), HasSubstr("refused for the rate (429)"));
  int accepted = 0, refused = 0;
  std::set<std::string> keys;
  for (const json& post : limited.Posts()) {
    accepted += post["status"] == 200 ? 1 : 0;
    refused += post["status"] == 429 ? 1 : 0;
    if (post["status"] == 200) keys.insert(post["headers"]["Idempotency-Key"].get<std::string>());
  }
  EXPECT_GT(refused, 0);  // 80 uploads at once against a burst of 20
  EXPECT_EQ(accepted, 80);
  EXPECT_THAT(keys, SizeIs(80));  // one accepted upload per file, none replayed
}

// Downloads at the rate limit are retried and paced as uploads are: every
// record arrives whole.
TEST_F(ToolTest, ADownloadOfManyAtTheRateLimitGetsEveryRecord) {
  Emulator limited = RateLimited(20);
  const std::vector<std::string> files = WriteFiles(40, 512);
  const Child::Options options = ToolOptionsFor(limited);
  Child up(Argv(UploadArgs(files, {"--concurrency", "8"})), options);
  ASSERT_EQ(up.Wait(120s), 0) << up.err();
  Child down(Argv({"files", "download", "--all", "-o", "back", "-c", "8"}), options);
  ASSERT_EQ(down.Wait(120s), 0) << down.err();
  EXPECT_THAT(down.err(), HasSubstr("Downloaded 40 of 40 records"));
  EXPECT_THAT(down.err(), HasSubstr("refused for the rate (429)"));
  for (const std::string& f : files) {
    EXPECT_EQ(ReadFile(work_ / "back" / fs::path(f).filename()), ReadFile(work_ / f)) << f;
  }
}

// Every command retries a refusal for the rate: a lookup made as the
// bucket is empty waits its turn instead of failing.
TEST_F(ToolTest, AGetAtTheRateLimitWaitsItsTurn) {
  Emulator limited = RateLimited(1);
  const std::string id = limited.Store("one.bin", "one");
  const Child::Options options = ToolOptionsFor(limited);
  Child get(Argv({"files", "get", id, "--json"}), options);
  ASSERT_EQ(get.Wait(60s), 0) << get.err();
  EXPECT_EQ(JsonLines(get.out()).at(0)["id"], id);
  int refused = 0;
  for (const json& e : limited.Journal()) refused += e["status"] == 429 ? 1 : 0;
  EXPECT_GT(refused, 0);  // the store took the one request of the burst
}

TEST_F(ToolTest, RerunAfterSigkillCreatesEachFileOnce) {
  const std::vector<std::string> files = WriteFiles(30, 10000);
  // Slow enough to be killed part way; the second run is slowed as well.
  emulator_.Fault({{"method", "POST"},
                   {"path", "/v1/files"},
                   {"action", "delay"},
                   {"ms", 100},
                   {"count", 100}});
  const std::vector<std::string> args = UploadArgs(files, {"--concurrency", "2", "--json"});

  std::map<std::string, json> first;
  {
    Child run(Argv(args), ToolOptions());
    ASSERT_TRUE(WaitUntil([&] { return JsonLines(run.out()).size() >= 4; }))
        << run.out() << run.err();
    run.Signal(SIGKILL);
    EXPECT_EQ(run.Wait(30s), 128 + SIGKILL);
    first = ByPath(JsonLines(run.out()));
  }
  ASSERT_GE(first.size(), 4u);
  ASSERT_LT(first.size(), files.size()) << "the first run was not killed part way";

  const Outcome second = Tool(args);
  ASSERT_EQ(second.status, 0) << second.err;
  const std::map<std::string, json> records = ByPath(JsonLines(second.out));
  ASSERT_THAT(records, SizeIs(files.size()));
  std::set<std::string> ids;
  for (const auto& [path, r] : records) {
    SCOPED_TRACE(path);
    ids.insert(r["id"].get<std::string>());
    // What the first run uploaded is not uploaded again. (A file whose
    // upload the kill cut short may have been stored: it is then replayed,
    // "already_uploaded" too.)
    if (first.count(path)) {
      EXPECT_EQ(r["status"], "already_uploaded");
      EXPECT_EQ(r["id"], first.at(path)["id"]);
    } else {
      EXPECT_THAT(r["status"], ::testing::AnyOf("uploaded", "already_uploaded"));
    }
  }
  EXPECT_THAT(ids, SizeIs(files.size()));

  std::set<std::string> stored;
  for (const json& f : emulator_.Files()) {
    EXPECT_TRUE(stored.insert(f["id"].get<std::string>()).second);
  }
  EXPECT_EQ(stored, ids);
}

TEST_F(ToolTest, ResumeKeysOnTheWire) {
  Write("a/report.bin", Content(5000, 1));
  Write("b/report.bin", Content(5000, 1));  // the same bytes under the same name elsewhere
  Write("a/renamed.bin", Content(5000, 1));
  Write("a/changed.bin", Content(5000, 2));
  // The Idempotency-Key of the one upload of `args` as it arrived. The
  // record of past uploads is forgotten first: it would spare the upload.
  auto key_of = [&](std::vector<std::string> args, const char* key = kKey) {
    ForgetPastUploads();
    const size_t before = emulator_.Posts().size();
    const Outcome run = Tool(std::move(args), key);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<json> posts = emulator_.Posts();
    EXPECT_EQ(posts.size(), before + 1);
    return posts.empty() ? std::string() : posts.back()["headers"].value("Idempotency-Key", "");
  };
  const std::vector<std::string> base = {"files", "upload", "a/report.bin", "-p", kPurpose};
  const std::string first = key_of(base);
  EXPECT_TRUE(RE2::FullMatch(first, "[0-9a-f]{64}")) << first;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    const char* key;
    bool same;
  };
  const Case cases[] = {
      {"the same command again", base, kKey, true},
      // The folders are not part of the key: a copy moved elsewhere resumes.
      {"same bytes and name in another folder",
       {"files", "upload", "b/report.bin", "-p", kPurpose},
       kKey,
       true},
      {"other name", {"files", "upload", "a/renamed.bin", "-p", kPurpose}, kKey, false},
      {"other bytes", {"files", "upload", "a/changed.bin", "-p", kPurpose}, kKey, false},
      {"other purpose",
       {"files", "upload", "a/report.bin", "-p", "identity_document"},
       kKey,
       false},
      {"other secret key", base, kOtherKey, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = key_of(c.args, c.key);
    EXPECT_EQ(key == first, c.same) << key;
  }

  // --no-resume: a fresh key each time.
  std::vector<std::string> fresh = base;
  fresh.push_back("--no-resume");
  const std::string one = key_of(fresh), two = key_of(fresh);
  EXPECT_FALSE(one.empty());
  EXPECT_NE(one, first);
  EXPECT_NE(one, two);
}

// A pipe can be read only once: resuming would need it twice (to hash, then
// to send), so it goes whole with a fresh key, and the user is told.
TEST_F(ToolTest, APipeIsUploadedWholeWithAFreshKey) {
  const std::string content = Content(3000, 7);
  const std::string pipe = (work_ / "pipe.bin").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(pipe, std::ios::binary) << content; });
  const Outcome run = Tool(UploadArgs({"pipe.bin"}, {"--json"}));
  writer.join();
  ASSERT_EQ(run.status, 0) << run.err;
  const std::map<std::string, json> records = ByPath(JsonLines(run.out));
  ASSERT_THAT(records, SizeIs(1)) << run.out;
  EXPECT_EQ(records.at("pipe.bin")["status"], "uploaded");
  EXPECT_EQ(records.at("pipe.bin")["size"], content.size());
  EXPECT_THAT(run.err, HasSubstr("pipe.bin: not a regular file"));
  const std::vector<json> posts = emulator_.Posts();
  ASSERT_FALSE(posts.empty());
  EXPECT_FALSE(RE2::FullMatch(posts.back()["headers"].value("Idempotency-Key", ""), "[0-9a-f]{64}"))
      << "a resume key from a hash of what the upload could not read again";
}

// A pipe cannot be replaced by a file renamed into place: the bytes go into
// it as they come, a FIFO's or standard output's alike. A FIFO without a
// reader, or whose reader stops reading, is waited for until Ctrl-C ends
// the wait; a reader that leaves fails the download.
TEST_F(ToolTest, DownloadsIntoPipesAsTheBytesCome) {
  const std::string content = Content(3 << 20, 11);
  Write("big.bin", content);
  const Outcome up = Tool({"files", "upload", "big.bin", "-p", kPurpose, "--json"});
  ASSERT_EQ(up.status, 0) << up.err;
  const std::string id = JsonLines(up.out).at(0)["id"];
  const std::string fifo = (work_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    SCOPED_TRACE("a FIFO with a reader");
    std::string got;
    std::thread reader([&] { got = ReadFile(fifo); });
    const Outcome run = Tool({"files", "download", id, "-o", "fifo"});
    reader.join();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(got == content);
  }
  {
    SCOPED_TRACE("/dev/stdout in a pipeline");
    Child run({"/bin/sh", "-c",
               fmt::format("'{}' files download {} -o /dev/stdout | cat", TOLVEX_BIN, id)},
              ToolOptions());
    ASSERT_EQ(run.Wait(120s), 0) << run.err();
    // The record's line follows on standard output, which the file is.
    EXPECT_TRUE(run.out().compare(0, content.size(), content) == 0);
  }
  enum Reader { kNone, kStops, kLeaves };  // after 16 bytes: holds its end, or closes it
  struct Case {
    const char* name;
    Reader reader;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"no reader, Ctrl-C", kNone, 130, "interrupted"},
      {"a reader that stops reading, Ctrl-C", kStops, 130, "interrupted"},
      {"a reader that leaves", kLeaves, 1, "Broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      if (c.reader == kNone) return;
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      char head[16];
      if (fd < 0 || ::read(fd, head, sizeof head) <= 0) return;
      while (c.reader == kStops && !ended) std::this_thread::sleep_for(10ms);
      ::close(fd);
    });
    Child run(Argv({"files", "download", id, "-o", "fifo"}), ToolOptions());
    if (c.reader != kLeaves) {
      // The record is fetched first, then the FIFO opened and waited on.
      std::this_thread::sleep_for(1s);
      run.Signal(SIGINT);
    }
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(run.Wait(60s), c.status) << run.err();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    EXPECT_THAT(run.err(), HasSubstr(c.err));
    ended = true;
    if (c.reader == kNone) {
      // Nothing waits on the FIFO's other end now: open it and let go.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    reader.join();
  }
}

// The tool takes a download only as the record describes it: a body of
// another length than the record's size, a coded one or a part of the file
// fails, and leaves no file.
TEST_F(ToolTest, DownloadsOnlyTheWholeFileAsStored) {
  Write("doc.bin", Content(1000, 5));
  const Outcome up = Tool({"files", "upload", "doc.bin", "-p", kPurpose, "--json"});
  ASSERT_EQ(up.status, 0) << up.err;
  const std::string id = JsonLines(up.out).at(0)["id"];
  struct Case {
    const char* name;
    json fault;
    const char* err;
  };
  const Case cases[] = {
      {"shorter than the record",
       {{"status", 200}, {"body", std::string(600, 'x')}},
       "end after 600 bytes, where the record's size is 1000"},
      {"gzip-coded",
       {{"status", 200},
        {"body", std::string(1000, 'x')},
        {"headers", {{"Content-Encoding", "gzip"}}}},
       "coded \"gzip\""},
      {"a part of the file",
       {{"status", 206},
        {"body", std::string(10, 'x')},
        {"headers", {{"Content-Range", "bytes 0-9/1000"}}}},
       "status is 206"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    fault["method"] = "GET";
    fault["path"] = "/v1/files/" + id + "/contents";
    fault["action"] = "status";
    fault["content_type"] = "application/octet-stream";
    emulator_.Fault(fault);
    fs::remove_all(work_ / "out");
    fs::create_directories(work_ / "out");
    const Outcome run = Tool({"files", "download", id, "-o", "out/doc.bin"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
    EXPECT_TRUE(fs::is_empty(work_ / "out"));
  }
}

// Pages that cycle (A, B, A...) would have `list --all` print the same
// records forever: it stops at the first record that comes again, fails, and
// says why.
TEST_F(ToolTest, ListAllStopsWhenThePagesCycle) {
  httplib::Server server;
  server.Get("/v1/files", [](const httplib::Request& req, httplib::Response& res) {
    const bool after_a = req.get_param_value("starting_after") == "file_3";
    json page = {
        {"object", "list"}, {"has_more", true}, {"url", "/v1/files"}, {"data", json::array()}};
    for (const char* id : after_a ? std::vector<const char*>{"file_2", "file_1"}
                                  : std::vector<const char*>{"file_4", "file_3"}) {
      page["data"].push_back({{"id", id}, {"object", "file"}, {"size", 1}, {"purpose", kPurpose}});
    }
    res.set_content(page.dump(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  Child::Options options = ToolOptions();
  options.env["TOLVEX_UPLOADS_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  Child run(Argv({"files", "list", "--all", "--json"}), options);
  const int status = run.Wait(60s);
  server.stop();
  serving.join();
  EXPECT_EQ(status, 1) << run.err();
  std::vector<std::string> ids;
  for (const json& r : JsonLines(run.out())) ids.push_back(r["id"]);
  EXPECT_THAT(ids, ::testing::ElementsAre("file_4", "file_3", "file_2", "file_1"));
  EXPECT_THAT(run.err(), AllOf(HasSubstr("DATA_LOSS"), HasSubstr("came a second time")));
}

// The key read from standard input, and the file after it: guards against the
// key's read taking the start of the file with it, and the upload succeeding short.
TEST_F(ToolTest, AKeyOnStandardInputLeavesTheRestForTheUpload) {
  const std::string content = Content(100'000, 9);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Child::Options o = ToolOptions(std::nullopt);
  o.in = ends[0];
  Child run(Argv(UploadArgs({"/dev/stdin"}, {"--json", "--key-file", "-"})), o);
  ::close(ends[0]);
  const std::string input = std::string(kKey) + "\n" + content;
  EXPECT_EQ(::write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(ends[1]);
  const int status = run.Wait(120s);
  ASSERT_EQ(status, 0) << run.err();
  const std::vector<json> records = JsonLines(run.out());
  ASSERT_THAT(records, SizeIs(1)) << run.out();
  EXPECT_EQ(records[0]["size"], content.size());

  // Standard input redirected from a file: opened again, the file starts
  // over, key line included. The command is refused before anything goes out,
  // whichever name the file is given by.
  const std::string held = Write("held.txt", input);
  for (const std::string& name : {std::string("/dev/stdin"), held}) {
    SCOPED_TRACE(name);
    Child::Options f = ToolOptions(std::nullopt);
    f.in = ::open((work_ / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(f.in, 0);
    Child refused(Argv(UploadArgs({name}, {"--json", "--key-file", "-"})), f);
    ::close(f.in);
    EXPECT_EQ(refused.Wait(120s), 2) << refused.err();
    EXPECT_THAT(refused.err(), HasSubstr("whose first line was the key"));
    EXPECT_THAT(refused.err(), Not(HasSubstr(kKey)));
  }
  EXPECT_THAT(emulator_.Files(), SizeIs(1));
}

// With -v the library's lines show, and a refusal's line carries the answer's
// body as it came: without a display drawn (get, list), it must not reach the
// terminal raw.
TEST_F(ToolTest, VerboseLinesCarryNoEscapeSequences) {
  for (const char* command : {"get", "list"}) {
    SCOPED_TRACE(command);
    emulator_.Fault({{"method", "GET"},
                     {"path", "/v1/files*"},
                     {"action", "status"},
                     {"status", 400},
                     {"body",
                      "<html>\x1b[2J\x1b]0;title\x07"
                      "bad</html>"},
                     {"content_type", "text/html"}});
    std::vector<std::string> args = {"-v", "files", command};
    if (std::string_view(command) == "get") args.push_back("file_x");
    const Outcome run = Tool(args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Unparsable error returned from Tolvex: <html>"));
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\x07'), std::string::npos) << run.err;
  }
}

TEST_F(ToolTest, RecursiveUploadsEveryFileBelowAFolder) {
  for (const char* name : {"in/a.bin", "in/sub/b.bin", "in/sub/deeper/c.bin"}) {
    Write(name, Content(100, static_cast<unsigned>(std::string(name).size())));
  }
  fs::create_directories(work_ / "in/empty");
  // Neither a link to nothing nor a link to a folder (which would loop) is sent.
  fs::create_symlink("missing", work_ / "in/sub/dangling");
  fs::create_directory_symlink("..", work_ / "in/sub/up");
  const Outcome run = Tool(UploadArgs({"in"}, {"--recursive", "--json"}));
  ASSERT_EQ(run.status, 0) << run.err;
  std::set<std::string> paths;
  for (const auto& [path, r] : ByPath(JsonLines(run.out))) {
    EXPECT_EQ(r["status"], "uploaded") << path;
    paths.insert(path);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"in/a.bin", "in/sub/b.bin", "in/sub/deeper/c.bin"}));
}

// A folder below that cannot be read fails by its name, with the reason; the
// files that can be read go up all the same.
TEST_F(ToolTest, AFolderThatCannotBeReadFailsByName) {
  Write("in/a/one.bin", Content(100, 1));
  Write("in/b/two.bin", Content(100, 2));
  fs::permissions(work_ / "in/b", fs::perms::none);
  Child::Options o = ToolOptions();
  std::vector<std::string> argv = Argv(UploadArgs({"in"}, {"--recursive", "--json"}));
  if (geteuid() == 0) {
    // Root reads any folder: the tool runs as nobody, from a copy that
    // nobody may run, in a work folder that nobody may enter and read.
    const fs::path tmp = tmp_.path();
    for (fs::path up = tmp.parent_path(); up != up.parent_path(); up = up.parent_path()) {
      if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none) {
        fs::permissions(work_ / "in/b", fs::perms::owner_all);
        GTEST_SKIP() << up << " is closed to other users, so nobody cannot run the tool";
      }
    }
    o.user = 65534;
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    for (const fs::path& p : {tmp, work_, work_ / "in", work_ / "in/a"}) fs::permissions(p, open);
    fs::copy_file(TOLVEX_BIN, tmp / "tolvex");
    fs::permissions(tmp / "tolvex", open);
    argv[0] = (tmp / "tolvex").string();
  }
  {
    Child run(argv, o);
    EXPECT_EQ(run.Wait(120s), 1) << run.err();
    const std::map<std::string, json> records = ByPath(JsonLines(run.out()));
    ASSERT_THAT(records, SizeIs(2)) << run.out();
    EXPECT_EQ(records.at("in/a/one.bin")["status"], "uploaded");
    EXPECT_EQ(records.at("in/b")["status"], "failed");
    EXPECT_THAT(run.err(), HasSubstr("in/b: "));
    EXPECT_THAT(run.err(), HasSubstr("ermission denied"));
  }
  // On a terminal every item is looked at first, for the bars; guards against
  // the folder failing as "is a directory" whatever --recursive says.
  o.terminal = true;
  Child shown(argv, o);
  EXPECT_EQ(shown.Wait(120s), 1) << shown.out();
  fs::permissions(work_ / "in/b", fs::perms::owner_all);
  EXPECT_THAT(shown.out(), HasSubstr("ermission denied"));
  EXPECT_THAT(shown.out(), Not(HasSubstr("is a directory")));
}

// The service stores an upload and the connection drops before its answer:
// the retry carries the same key, and the service replays instead of storing
// a second copy.
TEST_F(ToolTest, RetryAfterALostAnswerStoresOneCopy) {
  const std::vector<std::string> files = WriteFiles(1, 3000);
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    int status;
  };
  const Case cases[] = {
      {"resume keys", {}, 0},
      // The library's own key, the same for every attempt of the call.
      {"fresh keys", {"--no-resume"}, 0},
      {"no retry", {"--retries", "0"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.Reset();
    ForgetPastUploads();
    emulator_.Fault({{"method", "POST"}, {"path", "/v1/files"}, {"action", "store_then_drop"}});
    const std::vector<std::string> args = UploadArgs(files, c.extra);
    const Outcome run = Tool(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_THAT(emulator_.Files(), SizeIs(1));
    if (c.status != 0) {
      EXPECT_THAT(run.out, HasSubstr("UNAVAILABLE"));
      // Running the command again finds the stored copy.
      EXPECT_EQ(Tool(args).status, 0);
      EXPECT_THAT(emulator_.Files(), SizeIs(1));
    }
  }
}

// Files of one content go one after the other, and only the first goes out:
// one file given twice shares one resume key, so sent together the second
// would be refused for a key still being processed (which, with no retry,
// would fail the command); copies under other names have keys of their own,
// so sent together each would be stored.
TEST_F(ToolTest, FilesOfOneContentAreStoredOnceAndAllSucceed) {
  // Large enough that the uploads would overlap if sent together.
  const std::vector<std::string> files = WriteFiles(1, 8 << 20);
  const std::string bytes = Content(8 << 20, 0);
  const std::string copy_a = Write("copy_a.bin", bytes), copy_b = Write("copy_b.bin", bytes);
  const struct {
    const char* name;
    std::vector<std::string> paths;
  } cases[] = {
      {"one path twice", {files[0], files[0]}},
      {"copies under other names", {copy_a, copy_b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.Reset();
    const Outcome run = Tool(UploadArgs(c.paths, {"--retries", "0", "--json"}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::vector<json> records = JsonLines(run.out);
    ASSERT_THAT(records, SizeIs(2)) << run.out;
    std::sort(records.begin(), records.end(),
              [](const json& a, const json& b) { return a["status"] > b["status"]; });
    EXPECT_EQ(records[0]["status"], "uploaded");
    EXPECT_EQ(records[1]["status"], "already_uploaded");
    EXPECT_EQ(records[0]["id"], records[1]["id"]);
    EXPECT_THAT(emulator_.Files(), SizeIs(1));
    EXPECT_THAT(emulator_.Posts(), SizeIs(1));
  }
}

TEST_F(ToolTest, MissingEmptyAndFolderArgumentsFailAloneAndAreNamed) {
  const std::vector<std::string> good = WriteFiles(2, 2000);
  Write("empty.bin", "");
  fs::create_directories(work_ / "folder");
  std::vector<std::string> files = {good[0], "missing.pdf", "empty.bin", "folder", good[1]};
  const Outcome run = Tool(UploadArgs(files, {"--json"}));
  EXPECT_EQ(run.status, 1);
  const std::map<std::string, json> records = ByPath(JsonLines(run.out));
  ASSERT_THAT(records, SizeIs(files.size())) << run.out;
  for (const std::string& f : good) EXPECT_EQ(records.at(f)["status"], "uploaded") << f;

  struct Want {
    std::string path;
    std::string kind;
    bool request_id;  // refused by the service, so its answer had one
  };
  for (const Want& w :
       {Want{"missing.pdf", "NOT_FOUND", false},
        // The service refuses an empty file.
        Want{"empty.bin", "API_ERROR", true}, Want{"folder", "INVALID_ARGUMENT", false}}) {
    SCOPED_TRACE(w.path);
    const json& r = records.at(w.path);
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["error"]["kind"], w.kind);
    EXPECT_EQ(r["error"].contains("request_id"), w.request_id) << r.dump();
    if (w.request_id) {
      EXPECT_THAT(run.err, HasSubstr(r["error"]["request_id"].get<std::string>()));
    }
    EXPECT_THAT(run.err, HasSubstr("  " + w.path + ": " + w.kind));
  }
  EXPECT_THAT(run.err, HasSubstr("Uploaded 2 of 5 files"));
  EXPECT_THAT(run.err, HasSubstr("0 already uploaded, 3 failed"));
  EXPECT_THAT(emulator_.Files(), SizeIs(2));
}

// Records that cannot be written (a full disk) fail the command: a script
// must not take an empty output for success.
TEST_F(ToolTest, RecordsThatCannotBeWrittenFailTheCommand) {
  const std::vector<std::string> files = WriteFiles(2, 1000);
  const Outcome first = Tool(UploadArgs(files, {"--json"}));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string id = JsonLines(first.out).at(0)["id"];
  const std::vector<std::vector<std::string>> cases = {
      UploadArgs(files, {"--quiet"}),  // replayed, then the records refused
      {"files", "get", id},
      {"files", "list"},
      {"files", "download", id, "-o", "back.bin"},
  };
  struct Output {
    const char* name;
    bool full, closed, none;
  };
  const Output outputs[] = {
      {"a full disk", true, false, false},
      // A reader that went away (`tolvex ... | head -c 0`), which must not
      // end the tool by SIGPIPE with the batch half done.
      {"a closed pipe", false, true, false},
      // No descriptor 1 at all: the first file or socket opened would take
      // its number and receive the records.
      {"no standard output", false, false, true},
  };
  for (const std::vector<std::string>& args : cases) {
    for (const Output& o : outputs) {
      SCOPED_TRACE(::testing::PrintToString(args) + ", " + o.name);
      Child::Options options = ToolOptions();
      options.full_stdout = o.full;
      options.closed_stdout = o.closed;
      options.no_stdout = o.none;
      Child run(Argv(args), options);
      EXPECT_EQ(run.Wait(120s), 1) << run.err();
      EXPECT_THAT(run.err(), HasSubstr("standard output"));
    }
  }
}

TEST_F(ToolTest, RefusedKeyIsNamedStopsTheBatchAndNeverShows) {
  const std::vector<std::string> files = WriteFiles(5, 1000);
  const std::string wrong = "sk_test_cli_refused_0123456789abcdef";
  Write("key.txt", wrong + "\n");
  std::vector<std::string> args =
      UploadArgs(files, {"--key-file", "key.txt", "--concurrency", "1"});
  const Outcome run = Tool(args, std::nullopt);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("API_ERROR (HTTP 401, request req_"));
  EXPECT_THAT(run.err, HasSubstr("the other 4 files were not tried"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr(wrong)));
  // No later file can succeed with that key: the tool stopped after one.
  EXPECT_THAT(emulator_.Posts(), SizeIs(1));
  EXPECT_THAT(emulator_.Files(), SizeIs(0));
}

// Uploads in a row that reach nobody stop the batch: the rest would spend
// their retries for nothing. The message names the address in use.
TEST_F(ToolTest, EmulatorGoneMidwayStopsTheBatchAfterARunOfFailures) {
  const std::vector<std::string> files = WriteFiles(10, 4000);
  emulator_.Fault({{"method", "POST"},
                   {"path", "/v1/files"},
                   {"action", "delay"},
                   {"ms", 150},
                   {"count", 100}});
  Child run(Argv(UploadArgs(files, {"--concurrency", "1", "--retries", "1", "--json"})),
            ToolOptions());
  ASSERT_TRUE(WaitUntil([&] { return JsonLines(run.out()).size() >= 2; })) << run.err();
  emulator_.Kill();
  EXPECT_EQ(run.Wait(120s), 1);
  const std::map<std::string, json> records = ByPath(JsonLines(run.out()));
  ASSERT_THAT(records, SizeIs(files.size()));
  int uploaded = 0, unavailable = 0, not_started = 0;
  for (const auto& [path, r] : records) {
    SCOPED_TRACE(path);
    if (r["status"] == "uploaded") {
      ++uploaded;
    } else if (r["status"] == "not_started") {
      ++not_started;
      EXPECT_THAT(run.err(), HasSubstr("\n  " + path + "\n"));
    } else {
      EXPECT_EQ(r["status"], "failed");
      EXPECT_EQ(r["error"]["kind"], "UNAVAILABLE");
      EXPECT_THAT(run.err(), HasSubstr("  " + path + ": UNAVAILABLE"));
      ++unavailable;
    }
  }
  EXPECT_GE(uploaded, 2);
  EXPECT_EQ(unavailable, 3);
  EXPECT_EQ(not_started, static_cast<int>(files.size()) - uploaded - 3);
  EXPECT_THAT(run.err(), HasSubstr("3 uploads in a row reached no service at " + emulator_.base() +
                                   " (the address that TOLVEX_UPLOADS_URL gives"));
}

TEST_F(ToolTest, CommandLine) {
  const std::string secret = "sk_live_OnTheCommandLine_9f8e7d6c";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;  // in standard output or error
    bool with_key = true;
  };
  const Case cases[] = {
      {{"--version"}, 0, fmt::format("tolvex-cpp library {}", kClientVersion)},
      {{"--help"}, 0, "files"},
      {{"files", "upload", "--help"}, 0, "--no-resume"},
      // Every command's help ends with where the key comes from and the exit statuses.
      {{"files", "upload", "--help"}, 0, "Exit status: 0 success"},
      {{"files", "get", "--help"}, 0, "ID"},
      {{"files", "list", "--help"}, 0, "--all"},
      {{"files", "download", "--help"}, 0, "--output"},
      // A key given on the command line is refused, and not echoed.
      {{"files", "upload", "x.pdf", "-p", kPurpose, "--key", secret}, 2, "`ps`"},
      {{"files", "list", "--key=" + secret}, 2, "`ps`"},
      // Nor under a mistyped option, or given to one that takes no key.
      {{"files", "list", "--kex", secret}, 2, "not expected"},
      {{"files", "list", "-k", secret}, 2, "not expected"},
      {{"files", "list", "--json=" + secret}, 2, "--json"},
      {{"files", "list", "--limit", secret}, 2, "--limit"},
      // Stuck to a short option, alone or after others.
      {{"files", "list", "-l" + secret}, 2, "--limit"},
      {{"-k" + secret, "files", "list"}, 2, "not expected"},
      {{"files", "list", "-ql" + secret}, 2, "--limit"},
      {{"files", "upload", "-p", kPurpose}, 2, "FILE is required"},
      {{"files", "upload", "x.pdf"}, 2, "--purpose"},
      {{"files", "upload", "x.pdf", "-p", kPurpose, "--concurrency", "0"}, 2, "--concurrency"},
      {{"files", "list", "--limit", "101"}, 2, "--limit"},
      // An empty identifier would fetch the collection as if it were a record.
      {{"files", "get", ""}, 2, "cannot be empty"},
      {{"files", "download", ""}, 2, "cannot be empty"},
      {{"files", "frobnicate"}, 2, "unknown command 'frobnicate'"},
      // A misspelt command is named with the one meant.
      {{"files", "uplod", "x.pdf", "-p", kPurpose},
       2,
       "unknown command 'uplod' (did you mean 'upload'?)"},
      {{"files", "lsit"}, 2, "unknown command 'lsit' (did you mean 'list'?)"},
      {{"flies", "list"}, 2, "unknown command 'flies' (did you mean 'files'?)"},
      {{"help"}, 0, "files"},
      {{"help", "files"}, 0, "Usage: tolvex files [OPTIONS] SUBCOMMAND"},
      {{"help", "upload"}, 0, "--dry-run"},
      {{"files", "help", "download"}, 0, "--all"},
      // A key typed as the command is not echoed in the refusal.
      {{secret, "list"}, 2, "unknown command '[redacted]'"},
      // No command: the ones there are, as a usage error.
      {{}, 2, "a command is required"},
      {{"--json"}, 2, "files"},
      {{"files"}, 2, "download"},
      {{"files", "get", "file_x"}, 2, "TOLVEX_KEY", /*with_key=*/false},
      // A key given where the key file's path goes, by mistake: not echoed either.
      {{"files", "get", "file_x", "--key-file", secret},
       2,
       "cannot read the file given to --key-file",
       false},
      // Reaches the service, which has no such upload.
      {{"files", "get", "file_missing"}, 1, "API_ERROR (HTTP 404, request req_"},
      // Global options after the command.
      {{"files", "list", "--json", "--quiet"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome run = Tool(c.args, c.with_key ? std::optional<std::string>(kKey) : std::nullopt);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, HasSubstr(c.says));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(secret)));
  }
}

// The key in use, typed where a file or an identifier goes, would be repeated
// in records and messages: the command is refused before anything is sent.
TEST_F(ToolTest, AnArgumentHoldingTheKeyIsRefusedAndNothingIsSent) {
  // A file named after the key exists: only the refusal keeps it from the wire.
  const std::string named = Write(std::string(kKey) + ".pdf", "%PDF-1.4\n");
  const std::string doc = Write("doc.pdf", "%PDF-1.4\n");
  Write("key.txt", std::string(kKey) + "\n");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env_key;
  };
  const Case cases[] = {
      {UploadArgs({doc, named}), kKey},
      {UploadArgs({kKey}), kKey},
      {{"files", "get", kKey}, kKey},
      {{"files", "download", kKey, "-o", "out.pdf"}, kKey},
      {{"files", "list", "--starting-after", kKey}, kKey},
      // The key read from a file is looked for just the same.
      {{"files", "get", kKey, "--key-file", "key.txt"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome run = Tool(c.args, c.env_key);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("Nothing was sent"));
  }
  EXPECT_FALSE(fs::exists(work_ / "out.pdf"));
  // The one request that reached the emulator is this list's.
  EXPECT_EQ(Tool({"files", "list"}).status, 0);
  EXPECT_THAT(emulator_.Journal(), SizeIs(1));
}

// Plays what the tool wrote to its terminal on a screen of `height` lines,
// keeping the lines that scroll off its top as a terminal's history does:
// the cursor cannot go back up to them. It knows only the sequences that the
// tool may send (hide and show the cursor, up N lines, clear to the end) and
// fails on any other.
struct Screen {
  explicit Screen(size_t height) : height(height) {}

  size_t height;
  size_t top = 0;  // the first line on the screen; those above are history
  std::vector<std::string> lines{""};
  size_t row = 0, col = 0;
  bool cursor_shown = true;
  int hides = 0;

  void Play(const std::string& bytes) {
    static const RE2 kSequence(R"(^\x1b\[(\?25[lh]|\d+A|J))");
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\x1b') {
        std::string s;
        const std::string rest = bytes.substr(i, 16);
        if (!RE2::PartialMatch(rest, kSequence, &s)) {
          ADD_FAILURE() << "unexpected escape sequence: " << testing::PrintToString(rest);
          return;
        }
        if (s == "?25l") {
          cursor_shown = false;
          ++hides;
        } else if (s == "?25h") {
          cursor_shown = true;
        } else if (s == "J") {
          lines[row].resize(std::min(col, lines[row].size()));
          lines.resize(row + 1);
        } else {
          row -= std::min<size_t>(row - top, std::stoul(s));
        }
        i += 1 + s.size();  // past the escape, the bracket and the sequence
      } else if (c == '\r') {
        col = 0;
      } else if (c == '\n') {
        if (++row == lines.size()) lines.emplace_back();
        top = std::max(top, row + 1 - std::min(height, row + 1));
      } else {
        std::string& line = lines[row];
        if (line.size() <= col) line.resize(col + 1, ' ');
        line[col++] = c;
      }
    }
  }
};

// The record's file name, as the service keeps it, in every view; a download
// into a folder takes it, made safe: nothing lands outside the folder, and
// no byte of it reaches the terminal raw.
TEST_F(ToolTest, NamesInEveryViewAndSafeDownloadNames) {
  struct Case {
    std::string filename;  // as stored
    std::string local;     // the download's name; empty: the record's id
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../escaped.sh", ".._.._escaped.sh"},  // no way out of the folder
      {"/etc/passwd", "_etc_passwd"},
      {"c1\xc2\x9bz.txt", "c1_z.txt"},  // a C1 control in UTF-8
      {"..", ""},
      {"", ""},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf"},  // UTF-8 stays
  };
  std::map<std::string, const Case*> by_id;
  for (const Case& c : cases) {
    const std::string id = emulator_.Store(c.filename, "content of " + c.filename + "!");
    ASSERT_FALSE(id.empty());
    by_id[id] = &c;
  }

  const Outcome listed = Tool({"files", "list", "--all", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<json> records = JsonLines(listed.out);
  ASSERT_THAT(records, SizeIs(by_id.size()));
  for (const json& r : records) {
    const Case& c = *by_id.at(r["id"].get<std::string>());
    SCOPED_TRACE(testing::PrintToString(c.filename));
    // No value is left out for a name that is empty.
    EXPECT_EQ(r.value("filename", ""), c.filename);
  }
  const Outcome text = Tool({"files", "list", "--all"});
  EXPECT_THAT(text.out, HasSubstr("report.pdf"));
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.out.find('\x07'), std::string::npos);
  for (const auto& [id, c] : by_id) {
    if (c->filename != "report.pdf") continue;
    const Outcome got = Tool({"files", "get", id});
    EXPECT_THAT(got.out, HasSubstr("filename  report.pdf\n"));
    const Outcome got_json = Tool({"files", "get", id, "--json"});
    EXPECT_EQ(JsonLines(got_json.out).at(0)["filename"], "report.pdf");
  }

  const Outcome all = Tool({"files", "download", "--all", "-o", "out", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::set<std::string> want, made;
  for (const auto& [id, c] : by_id) want.insert(c->local.empty() ? id : c->local);
  for (const auto& entry : fs::recursive_directory_iterator(work_ / "out")) {
    made.insert(entry.path().filename().string());
  }
  EXPECT_EQ(made, want);
  EXPECT_FALSE(fs::exists(work_ / "escaped.sh"));
  EXPECT_FALSE(fs::exists(fs::path(tmp_.path()) / "escaped.sh"));
  for (const auto& [id, c] : by_id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ReadFile(work_ / "out" / (c->local.empty() ? id : c->local)),
              "content of " + c->filename + "!");
  }

  // One record, into the working folder under its name; a file of another
  // size there is not replaced unless asked.
  std::string report;
  for (const auto& [id, c] : by_id) {
    if (c->filename == "report.pdf") report = id;
  }
  Write("report.pdf", "something else");
  const Outcome refused = Tool({"files", "download", report});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("--force"));
  EXPECT_EQ(ReadFile(work_ / "report.pdf"), "something else");
  const Outcome forced = Tool({"files", "download", report, "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(ReadFile(work_ / "report.pdf"), "content of report.pdf!");
}

// A rerun sends no file's bytes: the record of past uploads answers, even
// once the service forgot its idempotency keys (their lifetime passed: a
// reset empties them, and the store, and the journal).
TEST_F(ToolTest, RerunSendsNothingEvenPastTheKeysLifetime) {
  const std::vector<std::string> files = WriteFiles(5, 20000);
  const Outcome first = Tool(UploadArgs(files, {"--json"}));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::map<std::string, json> uploaded = ByPath(JsonLines(first.out));
  ASSERT_THAT(emulator_.Posts(), SizeIs(files.size()));

  auto expect_nothing_sent = [&](const Outcome& run, size_t posts_before) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(emulator_.Posts(), SizeIs(posts_before));
    const std::map<std::string, json> again = ByPath(JsonLines(run.out));
    ASSERT_THAT(again, SizeIs(files.size()));
    for (const auto& [path, r] : again) {
      SCOPED_TRACE(path);
      EXPECT_EQ(r["status"], "already_uploaded");
      EXPECT_EQ(r["id"], uploaded.at(path)["id"]);
      EXPECT_EQ(r["created"], uploaded.at(path)["created"]);
    }
    EXPECT_THAT(run.err, HasSubstr("Uploaded 0 files (0 B)"));
    EXPECT_THAT(run.err, HasSubstr("5 already uploaded, 0 failed"));
  };
  {
    SCOPED_TRACE("the same command again");
    expect_nothing_sent(Tool(UploadArgs(files, {"--json"})), files.size());
  }
  {
    SCOPED_TRACE("past the keys' lifetime");
    emulator_.Reset();
    expect_nothing_sent(Tool(UploadArgs(files, {"--json"})), 0);
    EXPECT_THAT(emulator_.Files(), SizeIs(0));
  }
  // Text says it too.
  const Outcome text = Tool(UploadArgs({files[0]}));
  EXPECT_THAT(text.out,
              HasSubstr("already uploaded " + uploaded.at(files[0])["id"].get<std::string>()));

  // --no-resume neither reads nor writes the record.
  const Outcome fresh = Tool(UploadArgs(files, {"--no-resume", "--json"}));
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_THAT(emulator_.Posts(), SizeIs(files.size()));
  for (const json& r : JsonLines(fresh.out)) EXPECT_EQ(r["status"], "uploaded");
}

// Two processes at once on one record of past uploads: neither fails on the
// other's lock, no file is stored twice, and what both noted serves a third.
TEST_F(ToolTest, TwoProcessesShareTheRecordOfPastUploads) {
  std::vector<std::string> files;
  for (const std::string& f : WriteFiles(40, 2000)) files.push_back((work_ / f).string());
  const std::vector<std::string> args = UploadArgs(files, {"--concurrency", "8", "--json"});
  // Each in a folder of its own, where its output goes.
  std::vector<Child::Options> options(2, ToolOptions());
  for (size_t i = 0; i < options.size(); ++i) {
    options[i].dir = work_ / ("process" + std::to_string(i));
    fs::create_directories(options[i].dir);
  }
  Child one(Argv(args), options[0]), two(Argv(args), options[1]);
  EXPECT_EQ(one.Wait(120s), 0) << one.err();
  EXPECT_EQ(two.Wait(120s), 0) << two.err();
  for (const Child* c : {&one, &two}) {
    EXPECT_THAT(c->err(), Not(HasSubstr("warning"))) << c->err();
    EXPECT_THAT(JsonLines(c->out()), SizeIs(files.size()));
  }
  EXPECT_THAT(emulator_.Files(), SizeIs(files.size()));
  const size_t posts = emulator_.Posts().size();
  const Outcome third = Tool(args);
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_THAT(emulator_.Posts(), SizeIs(posts));
}

// A record of past uploads that cannot be read is started again empty, with
// a warning; one that cannot be had at all leaves the run to the service's
// idempotency keys. Neither fails the run.
TEST_F(ToolTest, ADamagedRecordOfPastUploadsNeverFailsTheRun) {
  const std::vector<std::string> files = WriteFiles(3, 1000);
  const fs::path db = fs::path(tmp_.path()) / "state" / "tolvex" / "uploads.db";
  ASSERT_EQ(Tool(UploadArgs(files)).status, 0);
  ASSERT_TRUE(fs::exists(db));

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"not a database", std::string(8192, 'x')},
      // The header of a database, then pages of nonsense.
      {"damaged pages", ReadFile(db).substr(0, 100) + std::string(8192, '\xff')},
      {"empty", ""},  // a fresh database, no warning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fs::path(db.string() + "-wal"));
    fs::remove(fs::path(db.string() + "-shm"));
    std::ofstream(db, std::ios::binary | std::ios::trunc) << c.bytes;
    const Outcome run = Tool(UploadArgs(files, {"--json"}));
    EXPECT_EQ(run.status, 0) << run.err;
    if (!c.bytes.empty()) {
      EXPECT_THAT(run.err, HasSubstr("damaged")) << run.err;
    }
    // Started again empty: the service replays each file.
    for (const json& r : JsonLines(run.out)) EXPECT_EQ(r["status"], "already_uploaded");
    // And it serves the next run.
    const size_t posts = emulator_.Posts().size();
    const Outcome again = Tool(UploadArgs(files));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, Not(HasSubstr("warning")));
    EXPECT_THAT(emulator_.Posts(), SizeIs(posts));
  }
  EXPECT_THAT(emulator_.Files(), SizeIs(files.size()));

  // No folder can be made for it (a file is in the way): warned, and done.
  Child::Options o = ToolOptions();
  Write("not-a-folder", "");
  o.env["XDG_STATE_HOME"] = (work_ / "not-a-folder").string();
  Child run(Argv(UploadArgs(files)), o);
  EXPECT_EQ(run.Wait(60s), 0) << run.err();
  EXPECT_THAT(run.err(), HasSubstr("record of past uploads cannot be used"));
}

// --dry-run says what would happen to each file and sends nothing at all.
TEST_F(ToolTest, DryRunSendsNothing) {
  const std::vector<std::string> files = WriteFiles(3, 3000);
  ASSERT_EQ(Tool(UploadArgs({files[0]})).status, 0);
  emulator_.Reset();  // the journal too
  Write("empty.bin", "");
  fs::create_directories(work_ / "folder");
  const Outcome run =
      Tool(UploadArgs({files[0], files[1], files[2], "missing.bin", "folder", "empty.bin"},
                      {"--dry-run", "--json"}));
  EXPECT_EQ(run.status, 1) << run.err;  // some would be refused
  const std::map<std::string, json> r = ByPath(JsonLines(run.out));
  ASSERT_THAT(r, SizeIs(6)) << run.out;
  EXPECT_EQ(r.at(files[0])["status"], "already_uploaded");
  EXPECT_EQ(r.at(files[1])["status"], "would_upload");
  EXPECT_EQ(r.at(files[1])["size"], 3000);
  EXPECT_EQ(r.at(files[2])["status"], "would_upload");
  EXPECT_EQ(r.at("missing.bin")["status"], "refused");
  EXPECT_EQ(r.at("missing.bin")["error"]["kind"], "NOT_FOUND");
  EXPECT_EQ(r.at("folder")["status"], "refused");
  EXPECT_EQ(r.at("empty.bin")["status"], "refused");
  EXPECT_THAT(run.err, HasSubstr("nothing was sent: 2 files would be uploaded, 1 already "
                                 "uploaded, 3 refused"));
  EXPECT_THAT(emulator_.Journal(), SizeIs(0));
}

// Include and exclude rules on the paths below the folder, the first that
// matches deciding, as rclone reads them; the files of --files-from and of
// standard input join the list.
TEST_F(ToolTest, IncludeExcludeInOrderAndFileLists) {
  for (const char* name :
       {"tree/a.pdf", "tree/b.log", "tree/tmp/c.pdf", "tree/tmp/d.txt", "tree/sub/deep/e.pdf"}) {
    Write(name, name);
  }
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"no rule", {}, {"a.pdf", "b.log", "tmp/c.pdf", "tmp/d.txt", "sub/deep/e.pdf"}},
      // '*' crosses folders: a glob without '/' matches at any depth.
      {"an include leaves out the rest",
       {"--include", "*.pdf"},
       {"a.pdf", "tmp/c.pdf", "sub/deep/e.pdf"}},
      {"exclude first", {"--exclude", "tmp/*", "--include", "*.pdf"}, {"a.pdf", "sub/deep/e.pdf"}},
      {"include first",
       {"--include", "*.pdf", "--exclude", "tmp/*"},
       {"a.pdf", "tmp/c.pdf", "sub/deep/e.pdf"}},
      {"excludes only",
       {"--exclude", "*.log", "--exclude", "sub/*"},
       {"a.pdf", "tmp/c.pdf", "tmp/d.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"-r", "--dry-run", "--json"};
    extra.insert(extra.end(), c.rules.begin(), c.rules.end());
    const Outcome run = Tool(UploadArgs({"tree"}, extra));
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<std::string> got;
    for (const json& r : JsonLines(run.out)) got.insert(r["path"].get<std::string>().substr(5));
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(Tool(UploadArgs({"tree"}, {"--include", "*.pdf"})).status, 2);  // without -r

  // What -r leaves out is named, unless the filters leave it out anyway.
  fs::create_symlink("nowhere", work_ / "tree/dangling.pdf");
  fs::create_directory_symlink(work_ / "tree/sub", work_ / "tree/loop");
  ASSERT_EQ(::mkfifo((work_ / "tree/fifo.pdf").c_str(), 0600), 0);
  const Outcome warned = Tool(UploadArgs({"tree"}, {"-r", "--dry-run", "--exclude", "*.log"}));
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_THAT(warned.err, HasSubstr("warning: skipped tree/dangling.pdf: a link to nothing"));
  EXPECT_THAT(warned.err,
              HasSubstr("warning: skipped tree/loop: a link to a folder, not followed"));
  EXPECT_THAT(warned.err, HasSubstr("warning: skipped tree/fifo.pdf: a FIFO, not a regular file"));
  const Outcome filtered = Tool(UploadArgs({"tree"}, {"-r", "--dry-run", "--include", "*.txt"}));
  EXPECT_THAT(filtered.err, Not(HasSubstr("warning")));
  for (const char* gone : {"dangling.pdf", "loop", "fifo.pdf"}) fs::remove(work_ / "tree" / gone);

  // A list of paths in a file and on standard input; "-" as a file.
  Write("list.txt", "tree/a.pdf\n\ntree/tmp/d.txt\n");
  const Outcome listed = Tool(UploadArgs({}, {"--files-from", "list.txt", "--json"}));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(ByPath(JsonLines(listed.out)), SizeIs(2));
  const std::string piped = Write("piped.txt", "tree/b.log\n");
  for (const auto& [args, name] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {UploadArgs({}, {"--files-from", "-", "--json"}), "b.log"},
           {UploadArgs({"-"}, {"--name", "from-stdin.log", "--json"}), "from-stdin.log"}}) {
    SCOPED_TRACE(name);
    Child::Options o = ToolOptions();
    const int in = open((work_ / piped).c_str(), O_RDONLY | O_CLOEXEC);
    o.in = in;
    Child run(Argv(args), o);
    EXPECT_EQ(run.Wait(60s), 0) << run.err();
    close(in);
    const std::vector<json> records = JsonLines(run.out());
    ASSERT_THAT(records, SizeIs(1));
    const Outcome got = Tool({"files", "get", records[0]["id"], "--json"});
    EXPECT_EQ(JsonLines(got.out).at(0)["filename"], name);
  }
}

// `download --all` with the listing's filters; run again, it fetches only
// what is not there with the record's size.
TEST_F(ToolTest, DownloadAllFiltersAndResumes) {
  std::map<std::string, std::string> stored;  // name: content
  for (int i = 0; i < 4; ++i) {
    const std::string name = fmt::format("f{}.bin", i);
    stored[name] = Content(5000 + i, i);
    emulator_.Store(name, stored[name]);
  }
  emulator_.Store("identity.bin", "other purpose", "identity_document");
  const std::vector<std::string> args = {"files",  "download", "--all", "-p",
                                         kPurpose, "-o",       "out",   "--json"};
  const Outcome first = Tool(args);
  ASSERT_EQ(first.status, 0) << first.err;
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(work_ / "out")) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"f0.bin", "f1.bin", "f2.bin", "f3.bin"}));

  auto contents_fetched = [&] {
    int n = 0;
    for (const json& e : emulator_.Journal()) {
      n += e["path"].get<std::string>().find("/contents") != std::string::npos;
    }
    return n;
  };
  const int before = contents_fetched();
  fs::remove(work_ / "out/f1.bin");
  Write("out/f2.bin", "short");  // another size: not replaced without --force
  const Outcome second = Tool(args);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(contents_fetched(), before + 1);
  std::map<std::string, std::string> status;
  for (const json& r : JsonLines(second.out)) status[r["filename"]] = r["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"f0.bin", "already there"},
                                                        {"f1.bin", "downloaded"},
                                                        {"f3.bin", "already there"}}));
  EXPECT_THAT(second.err, HasSubstr("f2.bin: a file is there already (--force replaces it)"));
  EXPECT_THAT(second.err, HasSubstr("2 already there, 1 failed"));

  std::vector<std::string> forced = args;
  forced.push_back("--force");
  EXPECT_EQ(Tool(forced).status, 0);
  for (const auto& [name, content] : stored) EXPECT_EQ(ReadFile(work_ / "out" / name), content);

  // A range of creation times that holds none of them.
  const Outcome none =
      Tool({"files", "download", "--all", "--created-after", "2999-01-01", "-o", "none"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(fs::is_empty(work_ / "none"));
}

// Records named by id go where their order gives: of two with one file
// name, the later takes its id in front. One id that names no record stops
// the run before anything is written.
TEST_F(ToolTest, DownloadsTheRecordsNamedInTheirOrder) {
  const std::string a = emulator_.Store("same.bin", "first");
  const std::string b = emulator_.Store("same.bin", "second");
  const std::string c = emulator_.Store("other.bin", "third");
  const Outcome run = Tool({"files", "download", a, b, c, "-o", "back", "-c", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(work_ / "back/same.bin"), "first");
  EXPECT_EQ(ReadFile(work_ / "back" / (b + "-same.bin")), "second");
  EXPECT_EQ(ReadFile(work_ / "back/other.bin"), "third");

  const Outcome missing = Tool({"files", "download", a, "file_nope", c, "-o", "none"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("download file_nope: "));
  EXPECT_FALSE(fs::exists(work_ / "none/same.bin"));
}

// A dry run says what each record would come to, and writes nothing: no
// folder made, no file touched, no content fetched.
TEST_F(ToolTest, ADryRunDownloadWritesNothing) {
  emulator_.Store("new.bin", "new");
  emulator_.Store("same.bin", "same");
  emulator_.Store("other.bin", "other");
  Write("out/same.bin", "SAME");  // the record's size: taken as there already
  Write("out/other.bin", "o");    // another size: refused without --force
  const Outcome run = Tool({"files", "download", "--all", "-o", "out", "--dry-run", "--json"});
  EXPECT_EQ(run.status, 1);
  std::map<std::string, std::string> status;
  for (const json& r : JsonLines(run.out)) status[r["filename"]] = r["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"new.bin", "would download"},
                                                        {"same.bin", "already there"}}));
  EXPECT_THAT(run.err, HasSubstr("other.bin: a file is there already"));
  EXPECT_THAT(run.err, HasSubstr("Dry run, nothing was written: 1 record would be downloaded, "
                                 "1 already there, 1 refused."));
  EXPECT_FALSE(fs::exists(work_ / "out/new.bin"));
  EXPECT_EQ(ReadFile(work_ / "out/other.bin"), "o");

  const Outcome fresh = Tool({"files", "download", "--all", "-o", "fresh", "--dry-run"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_FALSE(fs::exists(work_ / "fresh"));
  for (const json& e : emulator_.Journal()) {
    EXPECT_EQ(e["path"].get<std::string>().find("/contents"), std::string::npos) << e["path"];
  }
}

// Records are downloaded `-c` at a time, and Ctrl-C cancels every one in
// flight: none leaves a file behind, and the run says what it got.
TEST_F(ToolTest, DownloadsSeveralAtOnceAndCtrlCStopsThemAll) {
  for (int i = 0; i < 6; ++i) {
    const std::string id = emulator_.Store(fmt::format("f{}.bin", i), Content(60000, i));
    emulator_.Fault({{"method", "GET"},
                     {"path", "/v1/files/" + id + "/contents"},
                     {"action", "stall"},
                     {"chunked", true},
                     {"body", std::string(5000, 'x')}});
  }
  auto fetching = [&] {
    int n = 0;
    for (const json& e : emulator_.Journal()) {
      n += e["path"].get<std::string>().find("/contents") != std::string::npos;
    }
    return n;
  };
  Child run(Argv({"files", "download", "--all", "-o", "out", "-c", "3"}), ToolOptions());
  ASSERT_TRUE(WaitUntil([&] { return fetching() == 3; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fetching(), 3);  // no fourth while three are under way
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(30s), 130);
  EXPECT_THAT(run.err(), HasSubstr("interrupted; nothing was written to out/"));
  EXPECT_THAT(run.err(), HasSubstr("Downloaded 0 of 6 records"));
  EXPECT_TRUE(fs::is_empty(work_ / "out"));
}

// A refusal of what every file shares (the purpose) stops the batch after
// the first: the others are listed as not started.
TEST_F(ToolTest, ARefusedPurposeStopsTheBatch) {
  const std::vector<std::string> files = WriteFiles(8, 1000);
  const Outcome run = Tool({"files", "upload", files[0], files[1], files[2], files[3], files[4],
                            files[5], files[6], files[7], "-p", "bogus", "-c", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(emulator_.Posts(), SizeIs(1));
  EXPECT_THAT(run.err, HasSubstr("The service refused the request's own parameter purpose"));
  EXPECT_THAT(run.err, HasSubstr("the other 7 files were not tried (not started)"));
  int not_started = 0;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);)
    not_started += line.rfind("not started  ", 0) == 0;
  EXPECT_EQ(not_started, 7) << run.out;
}

// No service at the address in use: a few uploads fail, the rest are not
// started, and the message says where the tool looked.
TEST_F(ToolTest, NoServiceStopsTheBatchAndNamesTheAddress) {
  const std::vector<std::string> files = WriteFiles(10, 1000);
  Child::Options o = ToolOptions();
  const std::string nowhere = "http://127.0.0.1:1/v1";
  o.env["TOLVEX_UPLOADS_URL"] = nowhere;
  Child run(Argv(UploadArgs(files, {"-c", "1", "--retries", "1", "--json"})), o);
  EXPECT_EQ(run.Wait(120s), 1);
  std::map<std::string, int> statuses;
  for (const json& r : JsonLines(run.out())) ++statuses[r["status"]];
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"failed", 3}, {"not_started", 7}}));
  EXPECT_THAT(run.err(), HasSubstr("3 uploads in a row reached no service at " + nowhere +
                                   " (the address that TOLVEX_UPLOADS_URL gives"));
}

// A run over https that fails at once ends while the trusted roots are still
// being read (the system's bundle takes some 20 ms): it exits with its own
// status. Guards against OpenSSL's cleanup at exit running while the reader
// still uses OpenSSL's state.
TEST_F(ToolTest, ARunEndingWhileTheRootsAreReadExitsWithItsStatus) {
  const std::vector<std::string> files = WriteFiles(1, 1000);
  Child::Options o = ToolOptions();
  o.env["TOLVEX_UPLOADS_URL"] = "https://127.0.0.1:1/v1";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Child child(Argv(UploadArgs(files, {"--retries", "0"})), o);
    EXPECT_EQ(child.Wait(60s), 1) << child.err();
  }
}

TEST_F(ToolTest, TerminalShowsBarsAndEndsClean) {
  struct Case {
    const char* name;
    unsigned short rows;
    int files;
    int concurrency;
    size_t size = (1 << 20) + rows;
    unsigned short cols = 100;
  };
  const Case cases[] = {
      {"a tall terminal", 30, 6, 2},
      // More transfers in flight than lines for them: "... and N more" takes
      // the last one's place.
      {"8 rows, 8 in flight", 8, 8, 8},
      // Files smaller than the body's framing: the bars count the files' bytes.
      {"small files", 30, 4, 2, 10},
      // Too narrow for the bars: the numbers stay, whole.
      {"60 columns", 30, 4, 2, 1 << 20, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> files = WriteFiles(c.files, c.size);
    // Slow enough for several redraws.
    emulator_.Fault({{"method", "POST"},
                     {"path", "/v1/files"},
                     {"action", "delay"},
                     {"ms", 400},
                     {"count", c.files}});
    Child::Options o = ToolOptions();
    o.terminal = true;
    o.rows = c.rows;
    o.cols = c.cols;
    Child run(Argv(UploadArgs(files, {"--concurrency", std::to_string(c.concurrency)})), o);
    ASSERT_EQ(run.Wait(120s), 0) << run.out();
    const std::string bytes = run.out();

    if (c.cols < 80) {
      EXPECT_FALSE(RE2::PartialMatch(bytes, R"(\[[=> ]{20}\])"));
      // The batch's line ends with a whole number: a size, a rate or the ETA.
      EXPECT_TRUE(RE2::PartialMatch(bytes, R"(\d/\d files +\d+%  [\d.]+ [KM]?i?B/[\d.]+ MiB)"));
      // Every batch line drawn is made of whole pieces.
      std::istringstream drawn(bytes);
      int batch_lines = 0;
      for (std::string line; std::getline(drawn, line);) {
        if (const size_t cleared = line.rfind("\x1b[J"); cleared != std::string::npos) {
          line.erase(0, cleared + 3);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find(" files") == std::string::npos || line.rfind("  ", 0) != 0) continue;
        ++batch_lines;
        EXPECT_LE(line.size(), 59u);
        EXPECT_TRUE(RE2::FullMatch(line, R"( +\d+/\d+ files( +\d+%)?(  [\d.]+ [KM]?i?B/[\d.]+ )"
                                         R"([KM]?i?B)?(  [\d.]+ [KM]?i?B/s)?(  ETA \d+:\d\d)?)"))
            << testing::PrintToString(line);
      }
      EXPECT_GT(batch_lines, 0);
    } else {
      // Bars were drawn: one per transfer in flight and the batch's.
      EXPECT_TRUE(RE2::PartialMatch(bytes, R"(doc\d\.bin +\[[=> ]{20}\] +\d+%)"))
          << testing::PrintToString(bytes);
      EXPECT_TRUE(RE2::PartialMatch(bytes, R"(\d/\d files  \[[=> ]{20}\] +\d+%)"));
    }
    if (c.size < 1024) {
      // "sent B/total B" on a file's bar, and on the batch's.
      re2::StringPiece rest(bytes);
      int64_t sent = 0, total = 0;
      int seen = 0;
      while (RE2::FindAndConsume(&rest, R"((\d+) B/(\d+) B)", &sent, &total)) {
        ++seen;
        EXPECT_LE(sent, total);
        EXPECT_TRUE(total == static_cast<int64_t>(c.size) ||
                    total == static_cast<int64_t>(c.size) * c.files)
            << total;
      }
      EXPECT_GT(seen, 0);
    }

    Screen screen(c.rows);
    screen.Play(bytes);
    EXPECT_TRUE(screen.cursor_shown);
    EXPECT_GE(screen.hides, 1);
    // What stays, on the screen and in its history: the records and the
    // summary, no bar.
    std::vector<std::string> shown;
    for (const std::string& line : screen.lines) {
      if (line.find_first_not_of(' ') != std::string::npos) shown.push_back(line);
    }
    ASSERT_THAT(shown, SizeIs(c.files + 1)) << testing::PrintToString(shown);
    for (int i = 0; i < c.files; ++i) EXPECT_THAT(shown[i], ::testing::StartsWith("uploaded "));
    EXPECT_THAT(shown.back(), ::testing::StartsWith(fmt::format("Uploaded {} files", c.files)));
  }
}

TEST_F(ToolTest, SigintCancelsUploadsInFlightAndExits130) {
  const std::vector<std::string> files = WriteFiles(12, 100000);
  // Answers that never come: the transfers stay in flight until cancelled.
  emulator_.Fault({{"method", "POST"}, {"path", "/v1/files"}, {"action", "stall"}, {"count", 100}});
  Child run(Argv(UploadArgs(files, {"--concurrency", "3", "--json"})), ToolOptions());
  ASSERT_TRUE(WaitUntil([&] { return emulator_.Posts().size() >= 3; }));
  std::this_thread::sleep_for(200ms);
  const auto sent = std::chrono::steady_clock::now();
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(30s), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);

  const std::map<std::string, json> records = ByPath(JsonLines(run.out()));
  ASSERT_THAT(records, SizeIs(files.size()));
  int cancelled = 0, not_started = 0;
  for (const auto& [path, r] : records) {
    cancelled += r["status"] == "cancelled";
    not_started += r["status"] == "not_started";
  }
  EXPECT_EQ(cancelled, 3);
  EXPECT_EQ(not_started, 9);
  EXPECT_THAT(run.err(), AllOf(HasSubstr("Interrupted after"), HasSubstr("3 cancelled"),
                               HasSubstr("9 not started"), HasSubstr("Not finished:"),
                               HasSubstr("Run the same command again")));
}

// However the process ends part way through a download (Ctrl-C, Ctrl-C
// twice, which leaves at once, or a kill), neither the final name nor a
// temporary file is left.
TEST_F(ToolTest, SigintDuringDownloadLeavesNoPartialFile) {
  Write("big.bin", Content(2 << 20, 9));
  struct Case {
    const char* name;
    std::vector<int> signals;
    int status;
  };
  const Case cases[] = {
      {"Ctrl-C", {SIGINT}, 130},
      {"Ctrl-C twice", {SIGINT, SIGINT}, 130},
      {"SIGKILL", {SIGKILL}, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.Reset();
    // The upload is made afresh (the record of past uploads would give the
    // id from before the reset): the download fetches its record first.
    const Outcome up =
        Tool({"files", "upload", "big.bin", "-p", kPurpose, "--json", "--no-resume"});
    ASSERT_EQ(up.status, 0) << up.err;
    const std::string id = JsonLines(up.out).at(0)["id"];
    // The first bytes arrive, then nothing more.
    emulator_.Fault({{"method", "GET"},
                     {"path", "/v1/files/" + id + "/contents"},
                     {"action", "stall"},
                     {"chunked", true},
                     {"body", std::string(50000, 'x')}});
    fs::remove_all(work_ / "out");
    fs::create_directories(work_ / "out");
    Child run(Argv({"files", "download", id, "-o", "out/big.bin"}), ToolOptions());
    ASSERT_TRUE(WaitUntil([&] {
      for (const json& e : emulator_.Journal()) {
        if (e["path"].get<std::string>().find("/contents") != std::string::npos) return true;
      }
      return false;
    }));
    std::this_thread::sleep_for(300ms);
    const auto sent = std::chrono::steady_clock::now();
    for (int sig : c.signals) run.Signal(sig);
    EXPECT_EQ(run.Wait(30s), c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    if (c.signals.size() == 1 && c.signals[0] == SIGINT) {
      EXPECT_THAT(run.err(), HasSubstr("interrupted"));
    }
    EXPECT_TRUE(fs::is_empty(work_ / "out"));
  }
}

}  // namespace
}  // namespace tolvex
