// The runner of the check executable and its name matcher, run in-process
// over small tables of fake checks.

#include "check/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "check/match.h"

namespace tolvex::check {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Drives the check runner in-process and compares its exit status, its two output streams and the
// checks that ran. RunChecks turns names into fake checks and passes them to RunTable, which puts
// a command line and the table through MainStart and Run and collects the results in the fixture's
// outcome_. That member gathers names across runs, so a test that runs the table more than once
// resets it in between. The last test bypasses the runner and calls matchString directly, watching
// its one-pattern cache through CompileCount, matchPat and matchRe.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> ran;  // names of the checks, in the order they ran
};

// Times vary from run to run; "(0.00s)" stands for any of them.
std::string MaskTimes(std::string text) {
  // Exactly two decimals are required: "(0.13s)" is masked, but "(0.1s)" stays as it is and fails
  // the comparison, so the time format itself is still tested.
  RE2::GlobalReplace(&text, R"(\(\d+\.\d\ds\))", "(0.00s)");
  return text;
}

class RunnerTest : public ::testing::Test {
 protected:
  // Runs `names` as passing checks, except "TestFail", which reports once.
  Outcome RunChecks(std::vector<std::string> args, std::vector<std::string> names) {
    std::vector<InternalTest> tests;
    for (const std::string& name : names) {
      tests.push_back({name, [this, name](T* t) {
                         // Checks run on a thread other than the one that calls Run. The name is
                         // recorded before any report, so a failing check is listed too.
                         std::lock_guard<std::mutex> lock(mu_);
                         outcome_.ran.push_back(name);
                         if (name == "TestFail") t->Errorf("bad {}\n", 1);
                       }});
    }
    Outcome got = RunTable(std::move(args), std::move(tests), matchString);
    // The report's line is checked elsewhere; here it would only tie the
    // expectations to this file's layout.
    RE2::GlobalReplace(&got.out, R"(runner_test\.cc:\d+:)", "runner_test.cc:N:");
    return got;
  }

  Outcome RunTable(std::vector<std::string> args, std::vector<InternalTest> tests,
                   MatchStringFunc match) {
    // Takes the place of argv[0], which is why the usage text reads "Usage of prog:".
    args.insert(args.begin(), "prog");
    std::ostringstream out, err;
    // The benchmark and the example are there to be listed by -list. Their functions are null, so
    // nothing may call them.
    auto m = MainStart(std::move(match), std::move(tests), {{"BenchmarkUpload", nullptr}},
                       {{"ExampleNew", nullptr, "", false}}, std::move(args), out, err);
    // The checks append to outcome_.ran during this call, so outcome_ cannot be cleared here
    // afterwards; the streams are read once Run has returned and the report is complete.
    outcome_.status = m->Run();
    outcome_.out = MaskTimes(out.str());
    outcome_.err = err.str();
    return outcome_;
  }

  std::mutex mu_;
  Outcome outcome_;
};

TEST_F(RunnerTest, OptionsAndSpellings) {
  const std::vector<std::string> kBoth = {"TestPass", "TestFail"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ran;
    int status;
    std::string out;
  };
  // Without -v a passing check prints nothing, so running both checks gives the same text as
  // running TestFail alone.
  const std::string kFailed = "--- FAIL: TestFail (0.00s)\n    runner_test.cc:N: bad 1\nFAIL\n";
  // One or two dashes, with or without "test.", name the same option, and a value may follow "="
  // or be the next argument. A boolean takes its value only after "=": in "-test.v -run Pass" the
  // "-run" is still read as an option. Listing runs no check and prints no PASS line.
  const Case cases[] = {
      {{}, {"TestPass", "TestFail"}, 1, kFailed},
      {{"-test.run", "Pass"}, {"TestPass"}, 0, "PASS\n"},
      {{"-test.run=Pass"}, {"TestPass"}, 0, "PASS\n"},
      {{"--test.run", "Pass"}, {"TestPass"}, 0, "PASS\n"},
      {{"-run", "Fail"}, {"TestFail"}, 1, kFailed},
      {{"--run=Fail"}, {"TestFail"}, 1, kFailed},
      // The pattern is a search, not a whole-name match.
      {{"-run", "a"}, {"TestPass", "TestFail"}, 1, kFailed},
      // No check selected is not a failure.
      {{"-run", "Nothing"}, {}, 0, "PASS\n"},
      {{"-test.v", "-run", "Pass"},
       {"TestPass"},
       0,
       "=== RUN   TestPass\n--- PASS: TestPass (0.00s)\nPASS\n"},
      {{"-v=true", "-run=Pass"},
       {"TestPass"},
       0,
       "=== RUN   TestPass\n--- PASS: TestPass (0.00s)\nPASS\n"},
      {{"-v", "-run", "Fail"},
       {"TestFail"},
       1,
       "=== RUN   TestFail\n--- FAIL: TestFail (0.00s)\n    runner_test.cc:N: bad 1\nFAIL\n"},
      {{"-test.v=false", "-run", "Pass"}, {"TestPass"}, 0, "PASS\n"},
      {{"-test.count", "3", "-run", "Pass"}, {"TestPass", "TestPass", "TestPass"}, 0, "PASS\n"},
      {{"-count=0"}, {}, 0, "PASS\n"},
      // Parsing stops at the first argument that is not an option, and after "--".
      {{"-run", "Pass", "extra", "-bogus"}, {"TestPass"}, 0, "PASS\n"},
      {{"-run", "Pass", "--", "-bogus"}, {"TestPass"}, 0, "PASS\n"},
      {{"-test.timeout", "1m30s", "-run", "Pass"}, {"TestPass"}, 0, "PASS\n"},
      {{"-test.list", "Test"}, {}, 0, "TestPass\nTestFail\n"},
      {{"-list=Upload|New"}, {}, 0, "BenchmarkUpload\nExampleNew\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Without this, names from the previous row would remain: the second row would see TestPass,
    // TestFail, TestPass instead of TestPass.
    outcome_ = {};
    const Outcome got = RunChecks(c.args, kBoth);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_THAT(got.ran, ElementsAreArray(c.ran));
  }
}

TEST_F(RunnerTest, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_err_line;  // then the usage follows
  };
  // Messages show the option as typed but with a single dash and without its "=value", so
  // "--test.bogus=1" is reported as "-test.bogus". Asking for help prints the same usage to
  // standard error, yet exits with 0 rather than 2.
  const Case cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--test.bogus=1"}, 2, "flag provided but not defined: -test.bogus"},
      {{"-test.run"}, 2, "flag needs an argument: -test.run"},
      {{"-test.count", "x"}, 2, "invalid value \"x\" for flag -test.count: parse error"},
      {{"-count=-1"}, 2, "invalid value \"-1\" for flag -count: parse error"},
      {{"-test.timeout", "soon"}, 2, "invalid value \"soon\" for flag -test.timeout: parse error"},
      // A number without a unit is no duration, except 0.
      {{"-timeout=10"}, 2, "invalid value \"10\" for flag -timeout: parse error"},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, 2, "bad flag syntax: ---v"},
      {{"-h"}, 0, "Usage of prog:"},
      {{"--help"}, 0, "Usage of prog:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    outcome_ = {};
    const Outcome got = RunChecks(c.args, {"TestPass"});
    EXPECT_EQ(got.status, c.status);
    EXPECT_THAT(got.err, StartsWith(c.first_err_line + "\n"));
    // A substring is sought because the usage comes second after an error line but is the very
    // first text for -h and --help.
    EXPECT_THAT(got.err, HasSubstr("Usage of prog:\n  -test.count n\n"));
    EXPECT_THAT(got.out, IsEmpty());
    EXPECT_THAT(got.ran, IsEmpty());
  }
}

TEST_F(RunnerTest, InvalidPatternStopsBeforeAnyCheck) {
  const Outcome run = RunChecks({"-run", "Pass("}, {"TestPass"});
  // Status 1, not 2: the command line itself parsed, and only the pattern is bad.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "testing: invalid regexp for -test.run: missing ): Pass(\n");
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_THAT(run.ran, IsEmpty());

  outcome_ = {};
  const Outcome list = RunChecks({"-list", "["}, {"TestPass"});
  EXPECT_EQ(list.status, 1);
  EXPECT_THAT(list.err, StartsWith("testing: invalid regexp for -test.list: "));
}

// A matcher that fails on a later name must stop the run before the earlier
// name's check starts; the matcher runs on the controlling thread.
TEST_F(RunnerTest, MatchesEveryNameBeforeRunningAndOnTheControllingThread) {
  // Written by both the controlling thread and the checks without a lock. That relies on matching
  // being finished before the first check starts and on checks running one after another.
  std::vector<std::string> events;
  const std::thread::id controller = std::this_thread::get_id();
  // The pattern is ignored. No -run option is given in this test, and the matcher is still asked
  // about every name.
  auto match = [&](const std::string&, const std::string& name) -> Result<bool> {
    EXPECT_EQ(std::this_thread::get_id(), controller);
    events.push_back("match " + name);
    if (name == "TestBad") return {false, Status::FromText("no")};
    return {true, Status()};
  };
  auto check = [&](T* t) {
    EXPECT_NE(std::this_thread::get_id(), controller);
    events.push_back("run " + t->name());
  };
  // TestBad comes second on purpose: a runner that matched and ran name by name would record "run
  // TestA" before reaching the error.
  const Outcome bad = RunTable({}, {{"TestA", check}, {"TestBad", check}}, match);
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(events, ElementsAre("match TestA", "match TestBad"));

  events.clear();
  outcome_ = {};
  const Outcome good = RunTable({}, {{"TestA", check}, {"TestB", check}}, match);
  EXPECT_EQ(good.status, 0);
  EXPECT_THAT(events, ElementsAre("match TestA", "match TestB", "run TestA", "run TestB"));
}

TEST_F(RunnerTest, ReportsCarryTheirSourceLineAndGoOn) {
  std::vector<int> lines;
  bool reached_end = false;
  auto check = [&](T* t) {
    // Each report call must stay on the line directly below its push_back, because __LINE__ + 1 is
    // compared with the line in the report. Anything inserted between the two breaks the test.
    lines.push_back(__LINE__ + 1);
    t->Errorf("ends its line\n");
    lines.push_back(__LINE__ + 1);
    t->Errorf("no line feed {} {}", 2, "x");
    lines.push_back(__LINE__ + 1);
    t->Error(Status::FromText("plain error"));
    lines.push_back(__LINE__ + 1);
    t->Errorf("first\nsecond\n");
    // Braces in a value are not format syntax.
    lines.push_back(__LINE__ + 1);
    t->Errorf("{}\n", "{not a field}");
    // A report marks the check as failed at once but does not end it; reached_end shows that
    // control got past all five.
    EXPECT_TRUE(t->Failed());
    reached_end = true;
  };
  const Outcome got = RunTable({}, {{"TestReports", check}}, matchString);
  // Must hold before lines[0] to lines[4] are read below.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(reached_end);
  EXPECT_EQ(got.status, 1);
  // A report ends in exactly one line feed whether or not its text brought one, and its further
  // lines are indented by eight spaces. The doubled braces are format escapes and stand for "{not
  // a field}".
  EXPECT_EQ(got.out, fmt::format("--- FAIL: TestReports (0.00s)\n"
                                 "    runner_test.cc:{}: ends its line\n"
                                 "    runner_test.cc:{}: no line feed 2 x\n"
                                 "    runner_test.cc:{}: plain error\n"
                                 "    runner_test.cc:{}: first\n"
                                 "        second\n"
                                 "    runner_test.cc:{}: {{not a field}}\n"
                                 "FAIL\n",
                                 lines[0], lines[1], lines[2], lines[3], lines[4]));
}

TEST_F(RunnerTest, ThrowingCheckFailsAndStopsTheRun) {
  std::vector<InternalTest> tests = {
      {"TestThrows", [](T*) { throw std::runtime_error("boom"); }},
      {"TestAfter", [this](T*) { outcome_.ran.push_back("TestAfter"); }},
  };
  const Outcome got = RunTable({}, std::move(tests), matchString);
  // An exception gives status 2, where a reported failure gives 1. The closing FAIL line is absent
  // and the exception's text goes to standard error.
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, "--- FAIL: TestThrows (0.00s)\n");
  EXPECT_EQ(got.err, "panic: boom\n");
  EXPECT_THAT(got.ran, IsEmpty());
}

TEST(MatchStringTest, CachesOnePatternAndRecompilesAfterAFailure) {
  struct Step {
    std::string pat;
    std::string str;
    bool result;
    bool fails;
    int compiles;  // compilations this call makes
  };
  const std::string kName = "TestFileUploadNewThenGet";
  // The order of the steps matters, since each count depends on what the step before left in the
  // cache. The first step expects a compilation, so "NewThen" must not be cached when the test
  // begins. An empty pattern is cached like any other: it compiles once, then not again.
  const Step steps[] = {
      {"NewThen", kName, true, false, 1},
      {"NewThen", kName, true, false, 0},
      {"NewThen", "TestOther", false, false, 0},
      {"FileUpload", kName, true, false, 1},
      {"", kName, true, false, 1},
      {"", "", true, false, 0},
      // Same length as the cached pattern, different bytes.
      {"^Get", kName, false, false, 1},
      {"^Tes", kName, true, false, 1},
      {"Get$", kName, true, false, 1},
      {"(", kName, false, true, 1},
      // A failed pattern is not cached: the same one compiles (and fails) again.
      {"(", kName, false, true, 1},
      {"NewThen", kName, true, false, 1},
      {"NewThen", kName, true, false, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("pattern " + s.pat + " on " + s.str);
    // The counter also holds compilations made by earlier tests, so only the difference is
    // compared.
    const int64_t before = CompileCount();
    const Result<bool> got = matchString(s.pat, s.str);
    // On failure the value is present and false, not an empty optional.
    EXPECT_EQ(got.value, std::optional<bool>(s.result));
    EXPECT_EQ(!got.err.ok(), s.fails);
    EXPECT_EQ(CompileCount() - before, s.compiles);
    // A failed pattern is still stored in matchPat, with matchRe null. Equal text alone therefore
    // does not make a cache hit, or the second "(" would count 0 compilations.
    EXPECT_EQ(matchPat, s.pat);
    EXPECT_EQ(matchRe == nullptr, s.fails);
  }
  EXPECT_EQ(matchString("(", "x").err.Text(), "missing ): (");
}

}  // namespace
}  // namespace tolvex::check
