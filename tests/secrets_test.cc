// Secret hygiene across processes: the emulator, the check executable and
// the whole fault table run with one recognisable key, and nothing any of
// them writes (standard output, standard error, log lines, error texts, the
// emulator's request journal) may hold the key, its Base64 form, or the
// Base64 of the key and ":" as Basic authentication sends it.

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing_util/scoped_env.h"

namespace tolvex {
namespace {

constexpr char kKey[] = "sk_test_SecretHygiene_7f3a9c2e1b8d4f60aa51";

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process with its standard output and error in files.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& dir, const std::string& name)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    std::vector<std::string> envs = testing_util::ChildEnvironment(env);
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(SOURCE_DIR) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out);
    close(err);
  }
  ~Child() {
    if (pid_ > 0) Stop(SIGKILL);
  }

  // Waits up to `limit` for the exit status; kills the child past it.
  int Wait(std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "a child process did not end in time";
        return Stop(SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int Stop(int sig) {
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string out() const { return ReadFile(out_); }
  std::string err() const { return ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
};

// The port from the emulator's first line, "listening on http://HOST:PORT".
int EmulatorPort(const Child& emulator) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    const std::string out = emulator.out();
    const size_t eol = out.find('\n');
    if (eol != std::string::npos) return std::atoi(out.c_str() + out.rfind(':', eol) + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

TEST(SecretsTest, NoOutputHoldsTheKey) {
  char tmpl[] = "/tmp/tolvex-secrets-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::map<std::string, std::string> texts;  // what was written, by where it came from

  Child emulator({EMULATOR_BIN, "--port", "0", "--key", kKey}, {}, dir, "emulator");
  const int port = EmulatorPort(emulator);
  ASSERT_GT(port, 0) << emulator.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";

  // Accepted, then refused (a key that holds the real one but is not it): both
  // roads through the client and the emulator.
  for (const auto& [name, key] : {std::pair<std::string, std::string>{"check", kKey},
                                  {"check with a refused key", std::string(kKey) + "x"}}) {
    Child check({CHECK_BIN, "-test.v"}, {{"TOLVEX_KEY", key}, {"TOLVEX_UPLOADS_URL", url}}, dir,
                "check");
    const int status = check.Wait(std::chrono::seconds(60));
    EXPECT_EQ(status, name == "check" ? 0 : 1) << check.out() << check.err();
    texts[name + " stdout"] = check.out();
    texts[name + " stderr"] = check.err();
  }
  // The refused run must have reached the emulator and been told why.
  EXPECT_NE(texts["check with a refused key stdout"].find("Invalid API Key provided"),
            std::string::npos);

  const std::filesystem::path transcript = dir / "faults.transcript";
  Child faults({FAULTS_BIN}, {{"TOLVEX_KEY", kKey}, {"TOLVEX_FAULTS_TRANSCRIPT", transcript}}, dir,
               "faults");
  EXPECT_EQ(faults.Wait(std::chrono::seconds(300)), 0) << faults.out() << faults.err();
  texts["fault table stdout"] = faults.out();
  texts["fault table stderr"] = faults.err();
  texts["fault table transcript"] = ReadFile(transcript);
  EXPECT_NE(texts["fault table transcript"].find("case proxy that refuses CONNECT"),
            std::string::npos)
      << "the fault table did not run to its end";

  httplib::Client admin("127.0.0.1", port);
  httplib::Result journal = admin.Get("/__admin/requests");
  ASSERT_TRUE(journal);
  texts["emulator journal"] = journal->body;
  EXPECT_NE(journal->body.find("Authorization"), std::string::npos)
      << "the journal does not show the requests' credentials at all";
  EXPECT_EQ(emulator.Stop(SIGTERM), 0);
  texts["emulator stdout"] = emulator.out();
  texts["emulator stderr"] = emulator.err();

  const std::string key = kKey;
  const std::map<std::string, std::string> needles = {
      {"the key", key},
      {"the key in Base64", Base64(key)},
      {"the key and ':' in Base64", Base64(key + ":")},
  };
  for (const auto& [source, text] : texts) {
    SCOPED_TRACE(source);
    for (const auto& [what, needle] : needles) {
      EXPECT_EQ(text.find(needle), std::string::npos) << what << " appears in: " << text;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvex
