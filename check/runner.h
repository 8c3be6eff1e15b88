// A small runner of named checks for the check executable.
//
// The program hands the runner a name matcher and its tables (checks, timed
// runs, examples). The runner reads its options, asks the matcher which
// checks the name pattern selects, runs each selected check on a thread of
// its own with a fresh handle `T`, prints a report for each failed check and
// ends with the line "PASS" or "FAIL".
//
// Options (each also spelled with "--", and as "-name=value" or "-name value";
// the part after "test." may be used alone, as in "-run" and "-v"):
//   -test.run REGEX      run only the checks whose name the pattern matches
//                        anywhere (default: empty, which matches every name)
//   -test.v              print "=== RUN   Name" before and "--- PASS: Name
//                        (0.01s)" after each check
//   -test.list REGEX     print the names of the checks, timed runs and
//                        examples that the pattern matches, then stop
//   -test.count N        run each selected check N times (default 1)
//   -test.timeout D      stop the process with status 2 when the run lasts
//                        longer than D (such as 10s or 1m30s; 0, the
//                        default, sets no limit), naming the running check
//   -h, -help            print the usage and stop
// A boolean option takes "=true"/"=false" but never a separate value.
// Parsing stops at the first argument that is not an option, or after "--".
//
// Exit status: 0 after "PASS"; 1 after "FAIL" or for a pattern that does not
// compile (nothing runs then); 2 for a bad command line or an expired time
// limit; 0 after "-h" and "-test.list".
//
// This runner runs checks only: timed runs and examples are listed by
// "-test.list" but never run.

#ifndef TOLVEX_CHECK_RUNNER_H_
#define TOLVEX_CHECK_RUNNER_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tolvex/error.h"

namespace tolvex::check {

// The per-check handle. The runner makes a fresh one for each run of a
// check. Its reports may be made from any thread while the check runs.
class T {
 public:
  // A format string together with the place in the source that made the
  // report. Made implicitly from a string literal at the call site.
  template <typename... Args>
  struct FormatAt {
    template <typename S>
    consteval FormatAt(  // NOLINT(google-explicit-constructor)
        const S& text, std::source_location where = std::source_location::current())
        : format(text), location(where) {}
    fmt::format_string<Args...> format;
    std::source_location location;
  };

  T(const T&) = delete;
  T& operator=(const T&) = delete;

  // Reports `format` (fmt syntax: "{}" for a value in its plain form; pass
  // `internal::Quote(s)` for a quoted text) with `args` put in, marks the
  // check failed and returns: the check goes on.
  template <typename... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
    Report(fmt::format(format.format, std::forward<Args>(args)...), format.location);
  }

  // Reports the text of `err` followed by a line feed, marks the check
  // failed and returns.
  void Error(const Status& err, std::source_location where = std::source_location::current());

  // True once a report was made.
  bool Failed() const;

  // The check's name, as in the table.
  const std::string& name() const noexcept { return name_; }

 private:
  friend class M;
  explicit T(std::string name) : name_(std::move(name)) {}

  void Report(std::string_view text, const std::source_location& where);

  const std::string name_;
  mutable std::mutex mu_;
  bool failed_ = false;
  // The reports as the runner prints them, one line each, not yet indented.
  std::vector<std::string> lines_;
};

// The handle of a timed run. This runner never runs timed runs.
class B;

// A row of the table of checks.
struct InternalTest {
  std::string name;
  std::function<void(T*)> f;
};

// A row of the table of timed runs.
struct InternalBenchmark {
  std::string name;
  std::function<void(B*)> f;
};

// A row of the table of examples.
struct InternalExample {
  std::string name;
  std::function<void()> f;
  std::string output;
  bool unordered = false;
};

// Tells whether the name `str` is selected by the pattern `pat`. Gives an
// error (and false) when `pat` does not compile. Called from the runner's
// controlling thread only, one call at a time.
using MatchStringFunc = std::function<Result<bool>(const std::string& pat, const std::string& str)>;

// One run of the runner over its tables.
class M {
 public:
  // Parses the options, selects and runs the checks, and prints the outcome.
  // Returns the exit status. When the time limit expires, prints which check
  // was running to the error stream and ends the process with status 2,
  // since the check cannot be stopped.
  int Run();

  // The parsed command line.
  struct Options;

 private:
  friend std::unique_ptr<M> MainStart(MatchStringFunc, std::vector<InternalTest>,
                                      std::vector<InternalBenchmark>, std::vector<InternalExample>,
                                      std::vector<std::string>, std::ostream&, std::ostream&);
  M() = default;

  int RunSelected(const std::vector<const InternalTest*>& selected, const Options& options);

  MatchStringFunc match_;
  std::vector<InternalTest> tests_;
  std::vector<InternalBenchmark> benchmarks_;
  std::vector<InternalExample> examples_;
  std::vector<std::string> args_;  // without the program name
  std::string program_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// Prepares a run. `args` is the whole command line, program name first.
// Reports go to `out`, usage and diagnostics to `err`.
std::unique_ptr<M> MainStart(MatchStringFunc matchString, std::vector<InternalTest> tests,
                             std::vector<InternalBenchmark> benchmarks,
                             std::vector<InternalExample> examples, std::vector<std::string> args,
                             std::ostream& out, std::ostream& err);

// Runs the tables with the process's command line, standard output and
// standard error, and ends the process with the exit status.
[[noreturn]] void Main(MatchStringFunc matchString, std::vector<InternalTest> tests,
                       std::vector<InternalBenchmark> benchmarks,
                       std::vector<InternalExample> examples, int argc, char** argv);

}  // namespace tolvex::check

#endif  // TOLVEX_CHECK_RUNNER_H_
