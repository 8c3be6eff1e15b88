/*
 * Turns a command line into a run of named checks and an exit status. `Main` packs its arguments
 * into an `M` through `MainStart`, `M::Run` parses the flags and picks checks by name, and
 * `RunSelected` runs the picked ones one after another, each on a thread of its own so that the
 * controlling thread can watch the deadline. A check reports through its `T`, which collects lines
 * under a mutex; they are printed once the check has ended. Results go to one stream and
 * diagnostics to the other.
 */
#include "check/runner.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

#include "internal/format.h"

namespace tolvex::check {

// Formats the whole report before taking the lock, then marks the failure and appends the lines in
// one step, so reports from several threads never interleave line by line. Only the last path
// component is shown: "check/client_test.cc" becomes "client_test.cc".
void T::Report(std::string_view text, const std::source_location& where) {
  std::string_view file = where.file_name();
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  // A report that ends its own line must not leave an empty one behind.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    // On the last line `end` is npos, and `substr` cuts the huge length down to what is left. An
    // empty text still gives one line, so a report always shows its source position.
    const std::string_view line = text.substr(start, end - start);
    // Continuation lines sit one step deeper than the line that names the
    // source, so that a report of several lines reads as one.
    lines.push_back(lines.empty() ? fmt::format("{}:{}: {}", file, where.line(), line)
                                  : fmt::format("    {}", line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  failed_ = true;
  lines_.insert(lines_.end(), lines.begin(), lines.end());
}

void T::Error(const Status& err, std::source_location where) { Report(err.Text() + "\n", where); }

bool T::Failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

// The result of the flag parse, with the defaults for flags that are absent. `list` is optional
// because an empty pattern is a valid request to list, distinct from not listing at all. A `count`
// of 0 runs nothing, and a `timeout` of zero or less sets no limit.
struct M::Options {
  std::string run;
  bool verbose = false;
  std::optional<std::string> list;
  uint64_t count = 1;
  std::chrono::nanoseconds timeout{0};
};

namespace {

using std::chrono::nanoseconds;

// Reads a duration such as "10s", "1m30s", "1.5h" or "250ms": a sequence of
// decimal numbers, each with a unit. "0" alone needs no unit.
std::optional<nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too, while a lone sign is refused on
  // the next line.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return std::nullopt;
  // Nanoseconds per unit; microseconds have three accepted spellings.
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9},
  };
  // "1m30s" takes two turns of the loop: 1 * 60e9, then 30 * 1e9, giving 90e9 ns.
  double total = 0;
  while (!s.empty()) {
    size_t digits = 0;
    bool seen_digit = false;
    // A point counts only when it is the first one in the remaining text. "1.2.3s" therefore stops
    // after "1.2"; the unit scan then meets the second point at once, finds an empty unit and the
    // text is refused.
    while (digits < s.size() && (std::isdigit(static_cast<unsigned char>(s[digits])) ||
                                 (s[digits] == '.' && s.find('.') == digits))) {
      seen_digit = seen_digit || s[digits] != '.';
      ++digits;
    }
    if (!seen_digit) return std::nullopt;
    const double number = std::strtod(std::string(s.substr(0, digits)).c_str(), nullptr);
    s.remove_prefix(digits);
    // The unit runs up to the next digit or point and must match a table entry whole, so "250ms"
    // is never read as minutes followed by a stray "s".
    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' &&
           !std::isdigit(static_cast<unsigned char>(s[unit_len]))) {
      ++unit_len;
    }
    const std::string_view unit = s.substr(0, unit_len);
    double scale = 0;
    for (const auto& [name, value] : kUnits) {
      if (name == unit) scale = value;
    }
    if (scale == 0) return std::nullopt;
    total += number * scale;
    s.remove_prefix(unit_len);
  }
  // Keeps the rounding below within int64_t, whose largest value is about 9.22e18. The sign is
  // applied afterwards, so the same bound holds for negative durations.
  if (total > 9.2e18) return std::nullopt;
  const auto d = nanoseconds(static_cast<int64_t>(std::llround(total)));
  return negative ? -d : d;
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == no) return false;
  }
  return std::nullopt;
}

struct Flag {
  std::string_view name;  // without the "test." prefix
  std::string_view value_name;
  std::string_view usage;
  // A boolean flag never consumes the next argument: in "-v false", `v` becomes true and "false"
  // ends the flag parse.
  bool is_bool;
  // Stores `value`; gives an explanation when it does not parse.
  std::function<std::optional<std::string>(M::Options*, std::string_view)> set;
};

// The flags and their parse are kept in one place so that the usage and the
// accepted spellings cannot drift apart.
const std::vector<Flag>& Flags() {
  // Built once and never changed, which keeps the pointers that `FindFlag` hands out valid.
  static const std::vector<Flag> flags = {
      {"count", "n", "run each selected check n times (default 1)", false,
       [](M::Options* o, std::string_view v) -> std::optional<std::string> {
         uint64_t n = 0;
         const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
         if (ec == std::errc::result_out_of_range) return "value out of range";
         // `from_chars` stops at the first character it cannot use, so the end must be compared as
         // well: "3x" parses as 3 but leaves "x" over. An empty value or a minus sign is refused
         // here too.
         if (ec != std::errc() || end != v.data() + v.size()) return "parse error";
         o->count = n;
         return std::nullopt;
       }},
      {"list", "regexp", "list the checks, timed runs and examples matching regexp, then exit",
       false,
       [](M::Options* o, std::string_view v) -> std::optional<std::string> {
         o->list = std::string(v);
         return std::nullopt;
       }},
      {"run", "regexp", "run only the checks matching regexp (unanchored)", false,
       [](M::Options* o, std::string_view v) -> std::optional<std::string> {
         o->run = std::string(v);
         return std::nullopt;
       }},
      {"timeout", "d", "stop the run with status 2 after duration d (0 means no limit)", false,
       [](M::Options* o, std::string_view v) -> std::optional<std::string> {
         const auto d = ParseDuration(v);
         if (!d) return "parse error";
         o->timeout = *d;
         return std::nullopt;
       }},
      {"v", "", "verbose: print a line as each check starts and ends", true,
       [](M::Options* o, std::string_view v) -> std::optional<std::string> {
         const auto b = ParseBool(v);
         if (!b) return "parse error";
         o->verbose = *b;
         return std::nullopt;
       }},
  };
  return flags;
}

// Both "-run" and "-test.run" find the same entry. The prefix is dropped once only, and an unknown
// name gives null.
const Flag* FindFlag(std::string_view name) {
  if (name.starts_with("test.")) name.remove_prefix(5);
  for (const Flag& flag : Flags()) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

void PrintUsage(std::ostream& err, const std::string& program) {
  err << "Usage of " << program << ":\n";
  for (const Flag& flag : Flags()) {
    err << "  -test." << flag.name;
    if (!flag.value_name.empty()) err << " " << flag.value_name;
    err << "\n    \t" << flag.usage << "\n";
  }
}

std::string Seconds(nanoseconds d) {
  return fmt::format("{:.2f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

// The first argument is taken as the program name for the usage text, and the rest are left for
// `Run` to parse. The streams are kept by address, so they must outlive the returned `M`.
std::unique_ptr<M> MainStart(MatchStringFunc matchString, std::vector<InternalTest> tests,
                             std::vector<InternalBenchmark> benchmarks,
                             std::vector<InternalExample> examples, std::vector<std::string> args,
                             std::ostream& out, std::ostream& err) {
  std::unique_ptr<M> m(new M());
  m->match_ = std::move(matchString);
  m->tests_ = std::move(tests);
  m->benchmarks_ = std::move(benchmarks);
  m->examples_ = std::move(examples);
  if (!args.empty()) {
    m->program_ = std::move(args.front());
    args.erase(args.begin());
  }
  m->args_ = std::move(args);
  m->out_ = &out;
  m->err_ = &err;
  return m;
}

// Gives 0 for success, help or a listing, 1 for a failed check or a pattern that does not compile,
// and 2 for a bad command line or a check that threw. A timeout does not return at all.
int M::Run() {
  std::ostream& out = *out_;
  std::ostream& err = *err_;
  Options options;
  // Returns the exit status for a command line that does not parse.
  auto bad = [&](const std::string& message) {
    err << message << "\n";
    PrintUsage(err, program_);
    return 2;
  };
  for (size_t i = 0; i < args_.size(); ++i) {
    std::string_view arg = args_[i];
    // The first argument that is not a flag, a lone "-" included, ends the parse; what follows it
    // is not looked at.
    if (arg.size() < 2 || arg[0] != '-') break;
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return bad(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Splits at the first '=', so "-run=a=b" carries the value "a=b". "-run=" carries an empty
    // value, which is not the same as none and does not take the next argument.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = FindFlag(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        PrintUsage(err, program_);
        return 0;
      }
      return bad(fmt::format("flag provided but not defined: -{}", name));
    }
    if (flag->is_bool && !value) {
      value = "true";
    } else if (!value) {
      if (i + 1 >= args_.size()) return bad(fmt::format("flag needs an argument: -{}", name));
      // Takes the next argument whatever it looks like, a leading dash included, and steps past it
      // so that the loop does not read it as a flag.
      value = args_[++i];
    }
    if (const auto problem = flag->set(&options, *value)) {
      return bad(flag->is_bool ? fmt::format("invalid boolean value {} for -{}: {}",
                                             internal::Quote(*value), name, *problem)
                               : fmt::format("invalid value {} for flag -{}: {}",
                                             internal::Quote(*value), name, *problem));
    }
  }

  if (options.list) {
    std::vector<const std::string*> names;
    for (const auto& t : tests_) names.push_back(&t.name);
    for (const auto& b : benchmarks_) names.push_back(&b.name);
    for (const auto& e : examples_) names.push_back(&e.name);
    for (const std::string* name : names) {
      const Result<bool> matched = match_(*options.list, *name);
      if (!matched.err.ok()) {
        err << "testing: invalid regexp for -test.list: " << matched.err.Text() << "\n";
        return 1;
      }
      if (matched.value.value_or(false)) out << *name << "\n";
    }
    out.flush();
    return 0;
  }

  // Every name is matched before anything runs, so that a bad pattern stops
  // the run with no check started.
  std::vector<const InternalTest*> selected;
  for (const InternalTest& test : tests_) {
    const Result<bool> matched = match_(options.run, test.name);
    if (!matched.err.ok()) {
      err << "testing: invalid regexp for -test.run: " << matched.err.Text() << "\n";
      return 1;
    }
    if (matched.value.value_or(false)) selected.push_back(&test);
  }
  // Only a warning: the run goes on with nothing to do, prints "PASS" and gives 0.
  if (selected.empty()) err << "testing: warning: no tests to run\n";
  return RunSelected(selected, options);
}

int M::RunSelected(const std::vector<const InternalTest*>& selected, const Options& options) {
  std::ostream& out = *out_;
  std::ostream& err = *err_;
  using Clock = std::chrono::steady_clock;
  // Set once for the whole run, all rounds included. With a limit of 10s and two checks of 6s
  // each, the second is stopped 4s after it starts.
  const Clock::time_point deadline =
      options.timeout > nanoseconds(0) ? Clock::now() + options.timeout : Clock::time_point::max();
  bool failed = false;
  for (uint64_t round = 0; round < options.count; ++round) {
    for (const InternalTest* test : selected) {
      // Each round gets a fresh `T`, so a failure does not carry over into the next one; `failed`
      // remembers it for the final status.
      T t(test->name);
      if (options.verbose) out << "=== RUN   " << test->name << "\n" << std::flush;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<std::string> panic;
      const Clock::time_point started = Clock::now();
      // The thread works on `t`, `mu`, `cv`, `done` and `panic` by reference, so it must be joined
      // before they go out of scope. An exception leaving a thread's function would end the
      // process through `std::terminate`, hence both handlers.
      std::thread runner([&] {
        std::optional<std::string> thrown;
        try {
          test->f(&t);
        } catch (const std::exception& e) {
          thrown = e.what();
        } catch (...) {
          thrown = "unknown exception";
        }
        std::lock_guard<std::mutex> lock(mu);
        panic = std::move(thrown);
        done = true;
        cv.notify_all();
      });
      {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate covers spurious wake-ups and a check that finished before the wait began.
        // It is also evaluated at the deadline, so a check that is done by then counts as
        // finished.
        if (!cv.wait_until(lock, deadline, [&] { return done; })) {
          // The check cannot be stopped from outside, so the process ends
          // here with the check still running.
          const auto running = std::chrono::round<std::chrono::seconds>(Clock::now() - started);
          out.flush();
          err << "panic: test timed out after " << internal::FormatDuration(options.timeout)
              << "\nrunning tests:\n\t" << test->name << " (" << internal::FormatDuration(running)
              << ")\n";
          err.flush();
          std::fflush(nullptr);
          // `_Exit` skips static destructors, which could pull objects from under the running
          // check, and flushes no streams, hence the flushes above. Returning instead would
          // destroy a joinable `std::thread`, which terminates the process.
          std::_Exit(2);
        }
      }
      runner.join();
      const std::string elapsed = Seconds(Clock::now() - started);
      if (t.Failed() || panic) {
        failed = true;
        out << "--- FAIL: " << test->name << " (" << elapsed << ")\n";
        std::lock_guard<std::mutex> lock(t.mu_);
        for (const std::string& line : t.lines_) out << "    " << line << "\n";
      } else if (options.verbose) {
        out << "--- PASS: " << test->name << " (" << elapsed << ")\n";
      }
      out.flush();
      // An exception ends the whole run: later checks and rounds are not started, and the closing
      // "FAIL" line is not printed.
      if (panic) {
        err << "panic: " << *panic << "\n";
        err.flush();
        return 2;
      }
    }
  }
  out << (failed ? "FAIL" : "PASS") << "\n";
  out.flush();
  return failed ? 1 : 0;
}

void Main(MatchStringFunc matchString, std::vector<InternalTest> tests,
          std::vector<InternalBenchmark> benchmarks, std::vector<InternalExample> examples,
          int argc, char** argv) {
  std::unique_ptr<M> m = MainStart(std::move(matchString), std::move(tests), std::move(benchmarks),
                                   std::move(examples), std::vector<std::string>(argv, argv + argc),
                                   std::cout, std::cerr);
  const int status = m->Run();
  std::cout.flush();
  // Does not return to the caller, so the status reaches the system even if `main` has no return
  // statement of its own.
  std::exit(status);
}

}  // namespace tolvex::check
