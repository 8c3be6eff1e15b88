#include "upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "display.h"
#include "format.h"
#include "idempotency.h"
#include "interrupt.h"
#include "tolvex/file.h"
#include "tolvex/fileupload/client.h"

namespace tolvex::cli {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Transfers end within about 100 ms of a cancellation; past this the
// process stops waiting for them, so that Ctrl-C always ends it promptly.
constexpr auto kStopWaitingAfter = 800ms;
// Failures and unfinished files named one by one in the summary.
constexpr size_t kMostNamed = 20;

// kNotStarted: still pending when the batch stopped.
enum class State { kPending, kRunning, kUploaded, kFailed, kCancelled, kNotStarted };

struct Item {
  std::string path;
  // Found before the batch begins when the bars need the total; else the
  // record gives the size, and a failure is looked into for a folder. Size 0
  // when it could not be known.
  bool probed = false;
  int64_t size = 0;
  bool folder = false;
  // Set by the worker that takes the item, each step an exchange from the
  // state before: when the process gives up waiting, the summary takes the
  // items not yet finished, and their worker then leaves them alone. `err`
  // is written before the final state is stored, and read only after it is
  // loaded.
  std::atomic<State> state{State::kPending};
  Status err;
};

class Batch {
 public:
  Batch(const Session& session, const UploadArgs& args)
      : session_(session),
        args_(args),
        key_digest_(args.resume ? Sha256(session.key) : std::string()),
        client_(session.client) {
    client_.max_network_retries = args.retries;
    if (args.rate > 0) client_.max_requests_per_second = args.rate;
    // Only the bars show the batch's total bytes, so only they have every
    // file looked at before the first upload starts.
    const bool bars = Display::StyleFor(session.quiet) == Display::Style::kBars;
    for (const std::string& path : args.paths) {
      Item& item = items_.emplace_back();
      item.path = path;
      if (bars) {
        Probe(item);
        total_bytes_ += item.size;
      }
    }
  }

  int Run() {
    const int slots = std::clamp(args_.concurrency, 1, static_cast<int>(items_.size()));
    Display display(Display::StyleFor(session_.quiet), slots, static_cast<int>(items_.size()),
                    total_bytes_);
    display_ = &display;
    RouteLogTo(&display);
    CatchInterrupts(display.style() == Display::Style::kBars ? Display::RestoreSequence()
                                                             : nullptr);
    const SteadyClock::time_point started = SteadyClock::now();
    pacing_before_ = client_.B->Pacing();
    running_ = slots;
    std::vector<std::thread> workers;
    for (int slot = 0; slot < slots; ++slot) workers.emplace_back([this, slot] { Work(slot); });

    const bool all_stopped = WaitForWorkers(display);
    display.Close();
    RouteLogTo(nullptr);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    const int status = Summarize(display, seconds);
    if (!all_stopped) {
      // A transfer that did not end in time still runs on its thread: leave
      // without waiting for it. Everything printed went out unbuffered.
      _exit(status);
    }
    for (std::thread& t : workers) t.join();
    return status;
  }

 private:
  // Waits until every worker ended, drawing the progress meanwhile. False
  // when it stopped waiting after an interruption.
  bool WaitForWorkers(Display& display) {
    std::unique_lock lock(mu_);
    std::optional<SteadyClock::time_point> give_up;
    while (running_ > 0) {
      done_.wait_for(lock, 100ms);
      lock.unlock();
      display.Tick();
      lock.lock();
      if (InterruptToken().cancelled()) {
        if (!give_up) give_up = SteadyClock::now() + kStopWaitingAfter;
        if (SteadyClock::now() > *give_up && running_ > 0) return false;
      }
    }
    return true;
  }

  void Work(int slot) {
    for (;;) {
      if (InterruptToken().cancelled() || key_refused_) break;
      const size_t i = next_++;
      if (i >= items_.size()) break;
      Item& item = items_[i];
      State pending = State::kPending;
      if (!item.state.compare_exchange_strong(pending, State::kRunning)) break;
      Result<FileUpload> r = UploadOne(slot, item);
      Finish(slot, item, r);
    }
    std::lock_guard lock(mu_);
    if (--running_ == 0) done_.notify_all();
  }

  // One stat for both the size and the kind.
  static void Probe(Item& item) {
    struct stat st {};
    const bool found = ::stat(item.path.c_str(), &st) == 0;
    item.folder = found && S_ISDIR(st.st_mode);
    if (found && S_ISREG(st.st_mode)) item.size = st.st_size;
    item.probed = true;
  }

  Result<FileUpload> UploadOne(int slot, Item& item) {
    display_->Begin(slot, item.path, item.size, args_.resume ? "hashing" : nullptr);
    // With --recursive, a folder still in the list is one that could not be
    // read: it is sent, and fails with its own reason.
    if (!item.folder || args_.recursive) {
      Result<FileUpload> r = Send(slot, item);
      if (r.ok()) {
        item.size = r.value->Size;
        return r;
      }
      if (args_.recursive) return r;
      // Without bars nothing looked at the file before it was sent: a folder
      // is told apart once it failed, which spares every upload a stat.
      if (!item.probed) Probe(item);
      if (!item.folder) return r;
    }
    return {std::nullopt,
            Status(StatusCode::kInvalidArgument,
                   "open " + item.path + ": is a directory (--recursive uploads the files in it)")};
  }

  Result<FileUpload> Send(int slot, Item& item) {
    Result<File> file = File::Open(item.path);
    if (!file.ok()) return {std::nullopt, file.err};

    FileUploadParams params;
    params.Purpose = args_.purpose;
    params.File = &*file.value;
    if (args_.resume) {
      if (file.value->Remaining().has_value()) {
        // Hashed through the descriptor that the upload reads: the key and
        // the bytes sent come from one file, even if the path is replaced.
        Result<std::string> digest = Sha256OfFile(*file.value, &InterruptToken());
        if (!digest.ok()) return {std::nullopt, digest.err};
        params.idempotency_key =
            ResumeKey(*digest.value, std::filesystem::path(item.path).filename().string(),
                      args_.purpose, key_digest_);
      } else if (Probe(item); !item.folder) {
        // A pipe can be read only once, and the upload needs it.
        display_->Note(item.path +
                       ": not a regular file, so it has a fresh idempotency key: "
                       "running the command again uploads it again");
      }
      display_->SetPhase(slot, nullptr);
    }
    // Files that share a key (one path given twice, or two files of one name and content) go
    // one after the other: sent together, the second would be told that the first is still
    // being processed, where once the first is done the service replays its record.
    const std::string& key = params.idempotency_key;
    if (!key.empty() && !ClaimKey(key)) {
      return {std::nullopt, Status(StatusCode::kCancelled, "interrupted")};
    }
    // Without a key of ours, every call gets a fresh one from the library.
    fileupload::UploadOptions options;
    options.cancel = &InterruptToken();
    // Only the bars show progress; the other styles spare the transfer the reports.
    if (display_->style() == Display::Style::kBars) {
      options.progress = [this, slot](const Progress& p) {
        display_->Advance(slot, p);
        return true;
      };
    }
    Result<FileUpload> r = client_.Upload(&params, options);
    if (!key.empty()) ReleaseKey(key);
    return r;
  }

  // Waits until no other worker sends with `key`, and takes it; false when
  // interrupted meanwhile.
  bool ClaimKey(const std::string& key) {
    std::unique_lock lock(mu_);
    while (!keys_in_flight_.insert(key).second) {
      if (InterruptToken().cancelled()) return false;
      key_freed_.wait_for(lock, 50ms);
    }
    return true;
  }

  void ReleaseKey(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      keys_in_flight_.erase(key);
    }
    key_freed_.notify_all();
  }

  void Finish(int slot, Item& item, const Result<FileUpload>& r) {
    // No later file can succeed with a key that the service refused.
    if (r.err.http_status() == 401) key_refused_ = true;
    const State state = r.ok()                                   ? State::kUploaded
                        : r.err.code() == StatusCode::kCancelled ? State::kCancelled
                                                                 : State::kFailed;
    item.err = r.err;
    // Once the summary took the item, it has printed its record.
    State running = State::kRunning;
    if (!item.state.compare_exchange_strong(running, state)) return;
    // Only what this run prints is built: the record in its form, and the
    // progress line of the plain style.
    const bool json = session_.json;
    const bool with_line = display_->style() == Display::Style::kLines;
    Json j;
    std::string record, line;
    if (json && !r.ok()) j = Json{{"path", item.path}};
    if (r.ok()) {
      const FileUpload& f = *r.value;
      record = json ? UploadedJsonLine(item.path, f)
                    : fmt::format("uploaded   {}  {:>10}  {}", f.ID, f.Size, item.path);
      if (with_line) {
        line = fmt::format("uploaded {} ({})", item.path, HumanBytes(static_cast<double>(f.Size)));
      }
    } else if (state == State::kCancelled) {
      j["status"] = "cancelled";
      record = "cancelled  " + item.path;
      line = "cancelled " + item.path;
    } else {
      j["status"] = "failed";
      j["error"] = ErrorJson(r.err);
      record = fmt::format("failed     {}  {}", item.path, DescribeError(r.err));
      line = fmt::format("failed {}: {}", item.path, DescribeError(r.err));
    }
    display_->Record(json && !r.ok() ? JsonLine(j) : record);
    display_->End(slot, r.ok(), item.size, line);
  }

  // Prints what is left to say (records of the files never started, in JSON,
  // and the summary) and returns the exit status.
  int Summarize(Display& display, double seconds) {
    std::vector<const Item*> failed, unfinished;
    int uploaded = 0, cancelled = 0, not_started = 0;
    int64_t bytes = 0;
    for (Item& item : items_) {
      State state = item.state.load();
      // Only after the process gave up waiting can an item still be running
      // or pending here: the summary takes it. A failed exchange means that
      // its worker moved it on first; `state` then holds where to.
      while (state == State::kRunning || state == State::kPending) {
        const State told = state == State::kRunning ? State::kCancelled : State::kNotStarted;
        if (item.state.compare_exchange_weak(state, told)) {
          if (told == State::kCancelled) {
            display.Record(session_.json
                               ? JsonLine(Json{{"path", item.path}, {"status", "cancelled"}})
                               : "cancelled  " + item.path);
          }
          state = told;
        }
      }
      switch (state) {
        case State::kUploaded:
          ++uploaded;
          bytes += item.size;
          break;
        case State::kFailed:
          failed.push_back(&item);
          break;
        case State::kCancelled:
          ++cancelled;
          unfinished.push_back(&item);
          break;
        case State::kPending:  // taken above
        case State::kRunning:
          break;
        case State::kNotStarted:
          ++not_started;
          unfinished.push_back(&item);
          if (session_.json) {
            display.Record(JsonLine(Json{{"path", item.path}, {"status", "not_started"}}));
          }
          break;
      }
    }
    const bool interrupted = InterruptToken().cancelled();
    const int total = static_cast<int>(items_.size());
    auto note = [&](const std::string& text) { display.Note(text); };
    auto name = [&](const std::vector<const Item*>& items, bool with_error) {
      for (size_t i = 0; i < items.size() && i < kMostNamed; ++i) {
        note(with_error ? fmt::format("  {}: {}", items[i]->path, DescribeError(items[i]->err))
                        : "  " + items[i]->path);
      }
      if (items.size() > kMostNamed)
        note(fmt::format("  ... and {} more", items.size() - kMostNamed));
    };

    if (interrupted) {
      note(
          fmt::format("Interrupted after {:.1f} s: {} uploaded, {} failed, {} cancelled, {} not "
                      "started.",
                      seconds, uploaded, failed.size(), cancelled, not_started));
    } else if (failed.empty()) {
      note(fmt::format("Uploaded {} file{} ({}) in {:.1f} s ({:.1f} files/s){}.", uploaded,
                       uploaded == 1 ? "" : "s", HumanBytes(static_cast<double>(bytes)), seconds,
                       seconds > 0 ? uploaded / seconds : 0.0, PacingNote()));
    } else {
      note(fmt::format("Uploaded {} of {} files ({}) in {:.1f} s{}; {} failed:", uploaded, total,
                       HumanBytes(static_cast<double>(bytes)), seconds, PacingNote(),
                       failed.size()));
    }
    if (interrupted && !failed.empty()) note("Failed:");
    name(failed, /*with_error=*/true);
    if (key_refused_ && not_started > 0) {
      note(fmt::format("The key was refused: the other {} files were not tried.", not_started));
    }
    if (interrupted) {
      if (!unfinished.empty()) note("Not finished:");
      name(unfinished, /*with_error=*/false);
      note(args_.resume ? "Run the same command again to finish: files already uploaded are "
                          "replayed, not uploaded twice."
                        : "With --no-resume, running the command again uploads every file again.");
      return InterruptedExitStatus();
    }
    if (display.records_lost()) {
      display.Note("Some records could not be written to standard output.", /*always=*/true);
      return kExitFailed;
    }
    return failed.empty() ? kExitOk : kExitFailed;
  }

  // What the pacer did during the batch, for the summary: nothing when the
  // service refused nothing for its rate and no cap held a request back.
  std::string PacingNote() const {
    const PacingStats now = client_.B->Pacing();
    const int64_t refusals = now.refusals - pacing_before_.refusals;
    const std::chrono::duration<double> waited = now.waited - pacing_before_.waited;
    if (refusals == 0 && waited < 50ms) return "";
    return fmt::format(
        "; {} refused for the rate (429), {:.1f} s waited in turn, summed over the transfers",
        refusals, waited.count());
  }

  const Session& session_;
  const UploadArgs& args_;
  const std::string key_digest_;
  fileupload::Client client_;
  Display* display_ = nullptr;
  int64_t total_bytes_ = 0;
  PacingStats pacing_before_;

  std::mutex mu_;
  std::condition_variable done_;
  std::deque<Item> items_;  // never changes once built
  std::atomic<size_t> next_{0};
  std::atomic<bool> key_refused_{false};
  int running_ = 0;  // guarded by `mu_`
  std::condition_variable key_freed_;
  std::unordered_set<std::string> keys_in_flight_;  // guarded by `mu_`
};

// Adds the regular files below `dir` to `found`. A folder that cannot be
// read (whole) goes in as itself, so that its upload fails and names it
// rather than its files being left out unsaid. Links to folders are not
// followed, so no loop can form.
void Collect(const std::filesystem::path& dir, std::vector<std::string>* found) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // An entry that cannot be looked at (a dangling link) is no file to send.
    std::error_code entry;
    if (fs::is_directory(it->symlink_status(entry))) {
      Collect(it->path(), found);
    } else if (it->is_regular_file(entry)) {
      found->push_back(it->path().string());
    }
  }
  if (ec) found->push_back(dir.string());
}

// `args` with each folder replaced by the regular files below it.
UploadArgs Expand(const UploadArgs& args) {
  UploadArgs out = args;
  out.paths.clear();
  for (const std::string& path : args.paths) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      out.paths.push_back(path);
      continue;
    }
    std::vector<std::string> found;
    Collect(path, &found);
    std::sort(found.begin(), found.end());
    out.paths.insert(out.paths.end(), found.begin(), found.end());
  }
  return out;
}

}  // namespace

int RunUpload(const Session& session, const UploadArgs& args) {
  const UploadArgs expanded = args.recursive ? Expand(args) : args;
  if (expanded.paths.empty()) {
    if (!session.quiet) fmt::print(stderr, "Nothing to upload: the folders hold no files.\n");
    return kExitOk;
  }
  Batch batch(session, expanded);
  return batch.Run();
}

}  // namespace tolvex::cli
