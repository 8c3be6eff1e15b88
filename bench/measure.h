// What the round-trip programs share: the command line, the environment and
// the one result line that bench/compare reads.
//
//   PROGRAM rt FILE COUNT    COUNT times: upload FILE, then fetch the record by
//                            the identifier that came back
//   PROGRAM upload FILE      one upload of FILE, its body built in memory
//   PROGRAM stream FILE      one upload of FILE, read while it is sent (where
//                            the program has both ways)
//   PROGRAM download ID OUT  the contents of upload ID into the file OUT
//
// The base URL comes from TOLVEX_UPLOADS_URL (such as
// http://127.0.0.1:12111/v1) and the key from TOLVEX_KEY. The result line
// covers the measured loop only, not start-up:
//   {"ops":2000,"wall_s":0.41,"cpu_s":0.18,"bytes":1468000}

#ifndef TOLVEX_BENCH_MEASURE_H_
#define TOLVEX_BENCH_MEASURE_H_

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tolvex::bench {

struct Args {
  enum class Mode { kRoundTrips, kUpload, kStream, kDownload };
  Mode mode = Mode::kRoundTrips;
  bool upload_only = false;  // kUpload or kStream
  std::string file;          // the file to upload, or the download's output
  std::string id;            // the upload to download
  long count = 1;
  long long file_size = 0;
  std::string url;  // the base URL, without trailing slash
  std::string key;
};

// Exits with a usage message on a bad command line or a missing variable.
inline Args ParseArgs(int argc, char** argv) {
  Args args;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool ok = (mode == "rt" && argc == 4) || (mode == "upload" && argc == 3) ||
                  (mode == "stream" && argc == 3) || (mode == "download" && argc == 4);
  const char* url = std::getenv("TOLVEX_UPLOADS_URL");
  const char* key = std::getenv("TOLVEX_KEY");
  if (!ok || url == nullptr || key == nullptr || *key == '\0') {
    std::fprintf(stderr,
                 "usage: %s rt FILE COUNT | upload FILE | stream FILE | download ID OUT\n"
                 "  with TOLVEX_UPLOADS_URL and TOLVEX_KEY set\n",
                 argv[0]);
    std::exit(2);
  }
  args.mode = mode == "rt"       ? Args::Mode::kRoundTrips
              : mode == "upload" ? Args::Mode::kUpload
              : mode == "stream" ? Args::Mode::kStream
                                 : Args::Mode::kDownload;
  args.upload_only = args.mode == Args::Mode::kUpload || args.mode == Args::Mode::kStream;
  if (args.mode == Args::Mode::kDownload) {
    args.id = argv[2];
    args.file = argv[3];
  } else {
    args.file = argv[2];
    if (args.mode == Args::Mode::kRoundTrips) args.count = std::strtol(argv[3], nullptr, 10);
    struct stat st;
    if (::stat(args.file.c_str(), &st) != 0 || args.count < 1) {
      std::fprintf(stderr, "%s: cannot read %s or bad count\n", argv[0], args.file.c_str());
      std::exit(2);
    }
    args.file_size = st.st_size;
  }
  args.url = url;
  while (!args.url.empty() && args.url.back() == '/') args.url.pop_back();
  args.key = key;
  return args;
}

// Wall and CPU time (user + system, all threads) from construction to Report.
class Stopwatch {
 public:
  Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(CPUSeconds()) {}

  void Report(long ops, long long bytes) const {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    std::printf("{\"ops\":%ld,\"wall_s\":%.6f,\"cpu_s\":%.6f,\"bytes\":%lld}\n", ops, wall,
                CPUSeconds() - cpu_, bytes);
    std::fflush(stdout);
  }

 private:
  static double CPUSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }

  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

}  // namespace tolvex::bench

#endif  // TOLVEX_BENCH_MEASURE_H_
