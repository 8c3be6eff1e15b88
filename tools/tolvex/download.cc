// `download`: uploads' contents into a folder, each under its record's file
// name, or one upload's to a file or to standard output, with progress.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands.h"
#include "display.h"
#include "format.h"
#include "interrupt.h"
#include "names.h"
#include "stream_sink.h"
#include "tolvex/fileupload/client.h"

namespace tolvex::cli {
namespace {

using namespace std::chrono_literals;

// A record to fetch, and where its bytes go.
struct Job {
  FileUpload record;  // only its id when not `fetched`
  std::string path;
  bool fetched = true;
};

// How the records of a run ended, counted by the workers.
struct Tally {
  int downloaded = 0, present = 0, failed = 0;
  int64_t bytes = 0;
  std::vector<const Job*> interrupted;  // cancelled in flight by Ctrl-C
};

// The records that `args` names: each id's (fetched for its name and size),
// or every one the filter takes. False, with the failure said, when they
// cannot all be had.
bool Records(const fileupload::Client& client, const DownloadArgs& args,
             std::vector<FileUpload>* out) {
  if (!args.all) {
    // Fetched `concurrency` at a time, as the downloads go; said in the
    // order given.
    std::vector<Result<FileUpload>> got(args.ids.size());
    std::atomic<size_t> next{0};
    auto fetch = [&] {
      for (size_t i; (i = next++) < got.size();) got[i] = client.Get(args.ids[i]);
    };
    std::vector<std::thread> helpers;
    const int fetchers = std::clamp(args.concurrency, 1, static_cast<int>(got.size()));
    for (int k = 1; k < fetchers; ++k) helpers.emplace_back(fetch);
    fetch();
    for (std::thread& t : helpers) t.join();
    for (size_t i = 0; i < got.size(); ++i) {
      if (!got[i].ok()) {
        fmt::print(stderr, "tolvex: download {}: {}\n", Printable(args.ids[i]),
                   Printable(DescribeError(got[i].err)));
        return false;
      }
      out->push_back(std::move(*got[i].value));
    }
    return true;
  }
  FileUploadListParams params;
  params.limit = 100;
  params.purpose = args.filter.purpose;
  fileupload::ListIterator it = client.ListAll(params);
  while (it.Next()) {
    const FileUpload& f = it.FileUpload();
    if (args.filter.Takes(f)) out->push_back(f);
    if (args.filter.created_gte && f.Created < *args.filter.created_gte) break;
  }
  if (!it.err().ok()) {
    fmt::print(stderr, "tolvex: download --all: {}\n", Printable(DescribeError(it.err())));
    return false;
  }
  return true;
}

// Where each record goes in `folder`: its safe file name, else its id; a
// name that an earlier record of the batch took gets the id in front, so
// that a rerun puts every record where the first run did. False, said,
// when a record has no usable name at all.
bool Place(const std::vector<FileUpload>& records, const std::filesystem::path& folder,
           std::vector<Job>* jobs) {
  std::set<std::string> taken;
  for (const FileUpload& f : records) {
    std::string name = SafeFileName(f.filename);
    if (name.empty()) name = SafeFileName(f.ID);
    if (name.empty()) {
      fmt::print(stderr, "tolvex: download: \"{}\" cannot name a file; give one with -o PATH\n",
                 Printable(f.ID));
      return false;
    }
    if (!taken.insert(name).second) name = SafeFileName(f.ID + "-" + name);
    taken.insert(name);
    jobs->push_back({f, (folder / name).string()});
  }
  return true;
}

// Why `path` must not be written for a record of `size` bytes: empty when
// nothing is there (or `force`), "same" when a file of that size is.
std::string Obstacle(const std::string& path, int64_t size, bool force) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISREG(st.st_mode) && st.st_size == size) return "same";
  if (force) return "";
  return "a file is there already (--force replaces it)";
}

}  // namespace

int RunDownload(const Session& session, const DownloadArgs& args) {
  namespace fs = std::filesystem;
  fileupload::Client client = session.client;
  client.max_network_retries = args.retries;
  if (args.rate > 0) client.max_requests_per_second = args.rate;
  const PacingStats pacing_before = client.B->Pacing();
  const bool many = args.all || args.ids.size() > 1;
  std::error_code ec;
  const bool into_dir = args.output.empty() || fs::is_directory(args.output, ec);
  if (many && !into_dir) {
    if (args.output == "-") {
      fmt::print(stderr, "tolvex: download: several records cannot go to standard output\n");
      return kExitUsage;
    }
    // A folder that is not there yet is made for a download of many (not
    // by a dry run, which writes nothing).
    if (!args.dry_run) {
      fs::create_directories(args.output, ec);
      if (ec) {
        fmt::print(stderr, "tolvex: download: {}: {}\n", Printable(args.output), ec.message());
        return kExitFailed;
      }
    }
  }

  // Bars would land among the bytes when they go to the same terminal.
  const bool to_stdout = args.output == "-";
  const bool quiet = session.quiet || (to_stdout && isatty(STDOUT_FILENO));

  std::vector<Job> jobs;
  if (!many && !into_dir && !args.dry_run) {
    // One record to the file or stream named: no need to fetch the record.
    FileUpload f;
    f.ID = args.ids.at(0);
    jobs.push_back({f, args.output, /*fetched=*/false});
  } else {
    std::vector<FileUpload> records;
    if (!Records(client, args, &records)) return kExitFailed;
    if (!many && !into_dir) {
      // A dry run of one record to the file named: fetched for its size.
      jobs.push_back({records.at(0), args.output});
    } else if (!Place(records, args.output.empty() ? fs::path(".") : fs::path(args.output),
                      &jobs)) {
      return kExitUsage;
    }
    if (jobs.empty() && !session.quiet) {
      fmt::print(stderr, "Nothing to download: no record matches.\n");
    }
  }

  int64_t total = 0;
  for (const Job& j : jobs) total += j.record.Size;
  const int slots = std::clamp(args.concurrency, 1, std::max(static_cast<int>(jobs.size()), 1));
  Display display(Display::StyleFor(quiet), slots, many ? static_cast<int>(jobs.size()) : 0,
                  many ? total : 0);
  RouteLogTo(&display);
  CatchInterrupts(display.style() == Display::Style::kBars ? Display::RestoreSequence() : nullptr);
  const auto started = std::chrono::steady_clock::now();

  std::mutex mu;
  std::condition_variable done;
  Tally tally;
  int running = slots;
  std::atomic<size_t> next{0};
  // What one job comes to; the display and the tally are shared by the slots.
  auto one = [&](int slot, const Job& job) {
    const std::string& id = job.record.ID;
    auto record = [&](const char* state, int64_t size) {
      Json j{{"id", id}, {"path", job.path}, {"size", size}, {"status", state}};
      if (!job.record.filename.empty()) j["filename"] = job.record.filename;
      display.Record(session.json ? JsonLine(j)
                                  : fmt::format("{:<16}  {}  {}  {}", state, id, job.path, size));
    };
    if (into_dir || many) {
      const std::string obstacle = Obstacle(job.path, job.record.Size, args.force);
      if (obstacle == "same" && !args.force) {
        record("already there", job.record.Size);
        display.End(slot, true, job.record.Size, "");
        std::lock_guard lock(mu);
        ++tally.present;
        return;
      }
      if (!obstacle.empty() && obstacle != "same") {
        display.Note(fmt::format("tolvex: download {}: {}: {}", id, job.path, obstacle),
                     /*always=*/true);
        std::lock_guard lock(mu);
        ++tally.failed;
        return;
      }
    }
    if (args.dry_run) {
      record("would download", job.record.Size);
      display.End(slot, true, job.record.Size, "");
      std::lock_guard lock(mu);
      ++tally.downloaded;
      return;
    }
    fileupload::DownloadOptions options;
    // The record's size, when it was fetched: a body of another length fails.
    if (job.fetched) options.expected_size = job.record.Size;
    options.cancel = &InterruptToken();
    options.progress = [&display, slot](const Progress& p) {
      display.Advance(slot, p);
      return true;
    };
    display.Begin(slot, to_stdout ? id : job.path, options.expected_size.value_or(-1));
    Result<int64_t> result = DownloadTo(client, id, job.path, options);
    display.End(slot, result.ok(), result.ok() ? *result.value : 0, "");
    if (result.err.code() == StatusCode::kCancelled && InterruptToken().cancelled()) {
      std::lock_guard lock(mu);
      tally.interrupted.push_back(&job);
      return;
    }
    if (!result.ok()) {
      display.Note(fmt::format("tolvex: download {}: {}", id, DescribeError(result.err)),
                   /*always=*/true);
      std::lock_guard lock(mu);
      ++tally.failed;
      return;
    }
    if (!to_stdout) record("downloaded", *result.value);
    std::lock_guard lock(mu);
    ++tally.downloaded;
    tally.bytes += *result.value;
  };
  std::vector<std::thread> workers;
  for (int slot = 0; slot < slots; ++slot) {
    workers.emplace_back([&, slot] {
      for (size_t i; !InterruptToken().cancelled() && (i = next++) < jobs.size();) {
        one(slot, jobs[i]);
      }
      std::lock_guard lock(mu);
      if (--running == 0) done.notify_all();
    });
  }
  {
    // The display is drawn meanwhile; a transfer that does not heed Ctrl-C
    // in time is not waited for.
    std::unique_lock lock(mu);
    std::optional<std::chrono::steady_clock::time_point> give_up;
    while (running > 0) {
      done.wait_for(lock, 100ms);
      lock.unlock();
      display.Tick();
      lock.lock();
      if (!InterruptToken().cancelled() || running == 0) continue;
      if (!give_up) give_up = std::chrono::steady_clock::now() + 800ms;
      if (std::chrono::steady_clock::now() > *give_up) {
        display.Close();
        fmt::print(stderr, "tolvex: download: interrupted\n");
        std::fflush(stderr);
        _exit(InterruptedExitStatus());
      }
    }
  }
  for (std::thread& t : workers) t.join();
  display.Close();
  RouteLogTo(nullptr);
  const bool interrupted = InterruptToken().cancelled();
  for (const Job* job : tally.interrupted) {
    fmt::print(stderr, "tolvex: download {}: interrupted{}\n", Printable(job->record.ID),
               to_stdout ? "" : "; nothing was written to " + Printable(job->path));
  }
  if (interrupted && tally.interrupted.empty())
    fmt::print(stderr, "tolvex: download: interrupted\n");
  if (to_stdout && tally.failed == 0 && !interrupted && !args.dry_run && !session.quiet) {
    fmt::print(stderr, "Downloaded {} ({}) to standard output.\n", Printable(args.ids.at(0)),
               HumanBytes(static_cast<double>(tally.bytes)));
  }
  if (args.dry_run && !session.quiet) {
    fmt::print(stderr,
               "Dry run, nothing was written: {} record{} would be downloaded, {} already there, "
               "{} refused.\n",
               tally.downloaded, tally.downloaded == 1 ? "" : "s", tally.present, tally.failed);
  } else if (many && !session.quiet) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fmt::print(stderr,
               "Downloaded {} of {} records ({}) in {:.1f} s; {} already there, {} failed{}.\n",
               tally.downloaded, jobs.size(), HumanBytes(static_cast<double>(tally.bytes)), seconds,
               tally.present, tally.failed, PacingNote(pacing_before, client.B->Pacing()));
  }
  if (interrupted) return InterruptedExitStatus();
  const int status = tally.failed > 0 ? kExitFailed : kExitOk;
  if (display.records_lost()) {
    display.Note("The record could not be written to standard output.", /*always=*/true);
    return kExitFailed;
  }
  return status;
}

}  // namespace tolvex::cli
