// The check executable: starts the transport core, takes the key from the
// environment and hands the table of checks to the runner.

#include <vector>

#include "tolvex/fileupload/client_test.h"
#include "tolvex/runner/match.h"
#include "tolvex/testing.h"
#include "tolvex/tolvex.h"

namespace {

const std::vector<tolvex::testing::InternalTest> tests = {
    {"TestFileUploadNewThenGet", tolvex::fileupload::TestFileUploadNewThenGet},
};
const std::vector<tolvex::testing::InternalBenchmark> benchmarks;
const std::vector<tolvex::testing::InternalExample> examples;

}  // namespace

int main(int argc, char** argv) {
  // The transport core and its registry first, then the key, then the
  // runner: a check may rely on both being in place. Calling them here, in
  // order, keeps them out of the unordered start-up of static objects.
  tolvex::Init();
  tolvex::fileupload::InitClientTest();
  tolvex::testing::Main(tolvex::runner::matchString, tests, benchmarks, examples, argc, argv);
}
