// The check executable: starts the transport core, takes the key from the
// environment and hands the table of checks to the runner.

#include <vector>

#include "check/client_test.h"
#include "check/match.h"
#include "check/runner.h"
#include "tolvex/tolvex.h"

namespace {

const std::vector<tolvex::check::InternalTest> tests = {
    {"TestFileUploadNewThenGet", tolvex::check::TestFileUploadNewThenGet},
};
const std::vector<tolvex::check::InternalBenchmark> benchmarks;
const std::vector<tolvex::check::InternalExample> examples;

}  // namespace

int main(int argc, char** argv) {
  // The transport core and its registry first, then the key, then the
  // runner: a check may rely on both being in place. Calling them here, in
  // order, keeps them out of the unordered start-up of static objects.
  tolvex::Init();
  tolvex::check::InitClientTest();
  tolvex::check::Main(tolvex::check::matchString, tests, benchmarks, examples, argc, argv);
}
