// AppendDetails on a page-cached file beside a plain memcpy of the same
// size. Both write into a buffer that is written for the first time (a fresh
// std::string per iteration), as a real upload's buffer is, so both pay for
// the same fresh pages.
//
//   build-*/bin/append_details_bench --benchmark_counters_tabular=true
//   build-*/bin/append_details_bench --benchmark_filter=OverMemcpy --benchmark_repetitions=9
//     (the goal: `ratio` at least 0.8 at 64 MiB)

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tolvex/fileupload.h"

namespace {

// One file per size, written once into a temporary directory, read once to
// warm the page cache, and removed at exit. Also kept in memory as the
// source of the memcpy.
struct Fixture {
  std::string path;
  std::string content;
};

// The temporary directory of the fixtures, removed at exit.
struct FixtureDir {
  std::filesystem::path path;
  FixtureDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~FixtureDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const Fixture& FixtureOf(size_t size) {
  static std::map<size_t, Fixture>* fixtures = new std::map<size_t, Fixture>;
  static const FixtureDir dir_owner;
  const std::filesystem::path& dir = dir_owner.path;
  auto it = fixtures->find(size);
  if (it != fixtures->end()) return it->second;
  Fixture f;
  f.path = (dir / ("upload-" + std::to_string(size) + ".bin")).string();
  f.content.resize(size);
  for (size_t i = 0; i < size; ++i) f.content[i] = static_cast<char>(i * 131 + (i >> 12));
  std::ofstream(f.path, std::ios::binary)
      .write(f.content.data(), static_cast<std::streamsize>(size));
  // Warm the page cache.
  std::ifstream in(f.path, std::ios::binary);
  std::string warm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (warm != f.content) std::abort();
  return fixtures->emplace(size, std::move(f)).first->second;
}

// The fixture's file, opened for one upload; no value, the state told, when
// it cannot be opened.
std::optional<tolvex::File> OpenFixture(const Fixture& f, benchmark::State& state) {
  tolvex::Result<tolvex::File> file = tolvex::File::Open(f.path);
  if (!file.err.ok()) {
    state.SkipWithError(file.err.Text().c_str());
    return std::nullopt;
  }
  return std::move(file.value);
}

// One upload body of `file`, into a fresh string as a real upload's; false,
// the state told, when it cannot be built.
bool AppendOnce(tolvex::File& file, benchmark::State& state) {
  tolvex::FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &file;
  std::string body;
  tolvex::Result<std::string> boundary = params.AppendDetails(&body);
  benchmark::DoNotOptimize(body.data());
  benchmark::ClobberMemory();
  if (!boundary.err.ok()) {
    state.SkipWithError(boundary.err.Text().c_str());
    return false;
  }
  return true;
}

// The plain copy of the fixture's bytes: a fresh buffer, written once, by
// the copy alone.
void CopyOnce(const Fixture& f) {
  std::unique_ptr<char[]> body = std::make_unique_for_overwrite<char[]>(f.content.size());
  std::memcpy(body.get(), f.content.data(), f.content.size());
  benchmark::DoNotOptimize(body.get());
  benchmark::ClobberMemory();
}

void BM_AppendDetails(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Fixture& f = FixtureOf(size);
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<tolvex::File> file = OpenFixture(f, state);
    state.ResumeTiming();
    if (!file || !AppendOnce(*file, state)) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Fixture& f = FixtureOf(size);
  for (auto _ : state) CopyOnce(f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// For reference: the copy into a fresh std::string, which clears its bytes
// when it grows before the copy writes them.
void BM_StringResizeMemcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Fixture& f = FixtureOf(size);
  for (auto _ : state) {
    std::string body;
    body.resize(size);
    std::memcpy(body.data(), f.content.data(), size);
    benchmark::DoNotOptimize(body.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The two copies of the same size in turn, each into fresh memory, timed
// apart: `ratio` is AppendDetails' throughput over memcpy's, taken over the
// same moments of a busy machine, which separate runs of the two are not.
void BM_AppendDetailsOverMemcpy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Fixture& f = FixtureOf(static_cast<size_t>(state.range(0)));
  Clock::duration append{}, copy{};
  for (auto _ : state) {
    std::optional<tolvex::File> file = OpenFixture(f, state);
    if (!file) break;
    Clock::time_point start = Clock::now();
    if (!AppendOnce(*file, state)) break;
    append += Clock::now() - start;
    start = Clock::now();
    CopyOnce(f);
    copy += Clock::now() - start;
  }
  state.counters["ratio"] =
      std::chrono::duration<double>(copy).count() / std::chrono::duration<double>(append).count();
}

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

// Wall time: what the caller waits for, page faults included.
BENCHMARK(BM_AppendDetails)->Arg(1 * kKiB)->Arg(1 * kMiB)->Arg(64 * kMiB)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(1 * kKiB)->Arg(1 * kMiB)->Arg(64 * kMiB)->UseRealTime();
BENCHMARK(BM_StringResizeMemcpy)->Arg(1 * kKiB)->Arg(1 * kMiB)->Arg(64 * kMiB)->UseRealTime();
BENCHMARK(BM_AppendDetailsOverMemcpy)->Arg(1 * kMiB)->Arg(64 * kMiB)->UseRealTime();

}  // namespace
