#include "upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "display.h"
#include "format.h"
#include "idempotency.h"
#include "interrupt.h"
#include "state.h"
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
// Uploads in a row that reach no service before the batch stops: one is a
// passing failure, a run of them says the address is wrong or the service
// is down, and the rest would spend their retries for nothing.
constexpr int kUnreachableInARow = 3;

// kSkipped: already uploaded (the record of past uploads holds it, or the
// service replayed it). kNotStarted: still pending when the batch stopped.
enum class State { kPending, kRunning, kUploaded, kSkipped, kFailed, kCancelled, kNotStarted };

// Why a batch stopped before its end.
enum class Stop { kNone, kKeyRefused, kParamsRefused, kUnreachable };

// The path that stands for standard input.
constexpr std::string_view kStdin = "-";

struct Item {
  std::string path;
  std::string digest;  // of the content, when hashed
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
  // `state`: the record of past uploads, and `account` the key's name in it,
  // with resume only.
  Batch(const Session& session, const UploadArgs& args, std::unique_ptr<UploadState> state,
        std::string account)
      : session_(session),
        args_(args),
        key_digest_(args.resume ? Sha256(session.key) : std::string()),
        account_(std::move(account)),
        state_(std::move(state)),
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
    // What is noted goes to disk before the summary, whether or not the
    // process then leaves without waiting for a transfer.
    if (state_) state_->Close();
    display.Close();
    RouteLogTo(nullptr);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    const int status = Summarize(display, seconds);
    if (!all_stopped) {
      // A transfer that did not end in time still runs on its thread, and
      // may still report to the display: leave without waiting for it.
      // Everything printed went out unbuffered.
      _exit(status);
    }
    for (std::thread& t : workers) t.join();
    display_ = nullptr;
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
      if (InterruptToken().cancelled() || stop_ != Stop::kNone) break;
      const size_t i = next_++;
      if (i >= items_.size()) break;
      Item& item = items_[i];
      State pending = State::kPending;
      if (!item.state.compare_exchange_strong(pending, State::kRunning)) break;
      Outcome r = UploadOne(slot, item);
      Finish(slot, item, r);
    }
    std::lock_guard lock(mu_);
    if (--running_ == 0) done_.notify_all();
  }

  // One stat for both the size and the kind.
  static void Probe(Item& item) {
    struct stat st {};
    const bool found = ::stat(OpenPath(item).c_str(), &st) == 0;
    item.folder = found && S_ISDIR(st.st_mode);
    if (found && S_ISREG(st.st_mode)) item.size = st.st_size;
    item.probed = true;
  }

  // What the file at `item.path` is opened as.
  static std::string OpenPath(const Item& item) {
    return item.path == kStdin ? "/dev/stdin" : item.path;
  }

  // How an item ended: `r` as the library gave it, and whether the service
  // or the record of past uploads already held it; with --dry-run, `r` is
  // what was found of the file, and nothing was sent.
  struct Outcome {
    Result<FileUpload> r;
    bool already = false;
  };

  Outcome UploadOne(int slot, Item& item) {
    display_->Begin(slot, item.path, item.size, args_.resume ? "hashing" : nullptr);
    // A dry run sends nothing that would fail for a folder.
    if (args_.dry_run && !item.probed) Probe(item);
    // With --recursive, a folder still in the list is one that could not be
    // read: it is sent, and fails with its own reason.
    if (!item.folder || args_.recursive) {
      Outcome o = Send(slot, item);
      if (o.r.ok()) {
        item.size = o.r.value->Size;
        return o;
      }
      if (args_.recursive) return o;
      // Without bars nothing looked at the file before it was sent: a folder
      // is told apart once it failed, which spares every upload a stat.
      if (!item.probed) Probe(item);
      if (!item.folder) return o;
    }
    return {{std::nullopt, Status(StatusCode::kInvalidArgument,
                                  "open " + item.path +
                                      ": is a directory (--recursive uploads the files in it)")}};
  }

  Outcome Send(int slot, Item& item) {
    const std::string name = item.path == kStdin ? args_.stdin_name : item.path;
    Result<File> file = File::Open(OpenPath(item), name);
    if (!file.ok()) return {{std::nullopt, file.err}};
    const std::optional<int64_t> size = file.value->Remaining();

    FileUploadParams params;
    params.Purpose = args_.purpose;
    params.File = &*file.value;
    if (args_.resume) {
      if (size.has_value()) {
        // Hashed through the descriptor that the upload reads: the key and
        // the bytes sent come from one file, even if the path is replaced.
        Result<std::string> digest = Sha256OfFile(*file.value, *size, &InterruptToken());
        if (!digest.ok()) return {{std::nullopt, digest.err}};
        item.digest = std::move(*digest.value);
        if (std::optional<Outcome> stored = Stored(item, *size)) return std::move(*stored);
        params.idempotency_key =
            ResumeKey(item.digest, std::filesystem::path(name).filename().string(), args_.purpose,
                      key_digest_);
      } else if (Probe(item); !item.folder && !args_.dry_run) {
        // A pipe can be read only once, and the upload needs it.
        display_->Note(item.path +
                       ": not a regular file, so it has a fresh idempotency key: "
                       "running the command again uploads it again");
      }
      display_->SetPhase(slot, nullptr);
    }
    if (args_.dry_run) {
      if (size == 0) {
        return {
            {std::nullopt, Status(StatusCode::kInvalidArgument,
                                  item.path + ": the file is empty, which the service refuses")}};
      }
      FileUpload f;
      f.Size = size.value_or(0);
      f.Purpose = args_.purpose;
      return {{std::move(f), Status()}};
    }
    // Files of one content (one path given twice, or copies) go one after the other: sent
    // together, two of one name would share a key, and the second be told that the first is
    // still being processed; two of different names would both be stored. Once the first is
    // uploaded, the others need not go out at all.
    const bool claimed = !item.digest.empty();
    if (claimed) {
      std::optional<StoredUpload> uploaded;
      if (!ClaimContent(item, &uploaded)) {
        return {{std::nullopt, Status(StatusCode::kCancelled, "interrupted")}};
      }
      if (uploaded) return Already(std::move(*uploaded), *size);
    }
    // Without a key of ours, every call gets a fresh one from the library.
    fileupload::UploadOptions options;
    options.cancel = &InterruptToken();
    bool replayed = false;
    options.replayed = &replayed;
    // Only the bars show progress; the other styles spare the transfer the reports.
    if (display_->style() == Display::Style::kBars) {
      // The body holds the form's framing too: the bar counts the file's bytes.
      options.progress = [this, slot, file_size = size.value_or(-1)](const Progress& p) {
        if (file_size < 0 || p.total <= 0) {
          display_->Advance(slot, p);
        } else {
          const double share = static_cast<double>(file_size) / static_cast<double>(p.total);
          display_->Advance(
              slot, {static_cast<int64_t>(static_cast<double>(p.bytes) * share), file_size});
        }
        return true;
      };
    }
    Result<FileUpload> r = client_.Upload(params, options);
    if (r.ok() && claimed) {
      state_->Remember(slot, account_, args_.purpose, item.digest, {r->ID, r->Created});
    }
    if (claimed) ReleaseContent(item, r.ok() ? &*r.value : nullptr);
    // The service had it already: from another process, or from a run that
    // ended before it could note the record.
    const bool already = r.ok() && replayed;
    return {std::move(r), already};
  }

  // The outcome "already uploaded" of `item` (`size` bytes), when the record
  // of past uploads holds its content.
  std::optional<Outcome> Stored(const Item& item, int64_t size) {
    std::optional<StoredUpload> stored = state_->Find(account_, args_.purpose, item.digest);
    if (!stored) return std::nullopt;
    return Already(std::move(*stored), size);
  }

  Outcome Already(StoredUpload stored, int64_t size) const {
    FileUpload f;
    f.ID = std::move(stored.id);
    f.Created = stored.created;
    f.Size = size;
    f.Purpose = args_.purpose;
    return Outcome{{std::move(f), Status()}, /*already=*/true};
  }

  // Waits until no other worker uploads the content of `item`, and takes
  // it; false when interrupted meanwhile. When another item of this run
  // uploaded that content, `*uploaded` gets its record and nothing is taken.
  bool ClaimContent(const Item& item, std::optional<StoredUpload>* uploaded) {
    std::unique_lock lock(mu_);
    for (;;) {
      auto [it, fresh] = contents_.try_emplace(item.digest);
      Holder& holder = it->second;
      if (fresh) return true;
      if (holder.uploaded) {
        *uploaded = holder.uploaded;
        return true;
      }
      if (!holder.busy) {  // its upload failed: this one tries
        holder.busy = true;
        return true;
      }
      if (InterruptToken().cancelled()) return false;
      content_freed_.wait_for(lock, 50ms);
    }
  }

  // Lets the content of `item` go, with its record when it was uploaded.
  void ReleaseContent(const Item& item, const FileUpload* uploaded) {
    {
      std::lock_guard lock(mu_);
      Holder& holder = contents_.at(item.digest);
      holder.busy = false;
      if (uploaded != nullptr) holder.uploaded = StoredUpload{uploaded->ID, uploaded->Created};
    }
    content_freed_.notify_all();
  }

  void Finish(int slot, Item& item, const Outcome& o) {
    const Result<FileUpload>& r = o.r;
    NoteStop(r.err);
    const State state = r.ok() && (o.already || args_.dry_run)   ? State::kSkipped
                        : r.ok()                                 ? State::kUploaded
                        : r.err.code() == StatusCode::kCancelled ? State::kCancelled
                                                                 : State::kFailed;
    item.err = r.err;
    // Once the summary took the item, it has printed its record.
    State running = State::kRunning;
    if (!item.state.compare_exchange_strong(running, o.already ? State::kSkipped : state)) return;
    if (o.already) ++already_;
    // Only what this run prints is built: the record in its form, and the
    // progress line of the plain style.
    const bool json = session_.json;
    const bool with_line = display_->style() == Display::Style::kLines;
    Json j;
    std::string record, line;
    if (json && !r.ok()) j = Json{{"path", item.path}};
    if (r.ok() && args_.dry_run && !o.already) {
      record = json ? JsonLine(Json{
                          {"path", item.path}, {"status", "would_upload"}, {"size", r.value->Size}})
                    : fmt::format("would upload  {:>10}  {}", r.value->Size, item.path);
      if (with_line) line = "would upload " + item.path;
    } else if (r.ok()) {
      const FileUpload& f = *r.value;
      const char* status = o.already ? "already uploaded" : "uploaded  ";
      if (!json) {
        record = fmt::format("{} {}  {:>10}  {}", status, f.ID, f.Size, item.path);
      } else if (o.already && f.URL.empty()) {
        // From the record of past uploads, which keeps the id and the time only.
        record = JsonLine(Json{{"path", item.path},
                               {"status", "already_uploaded"},
                               {"id", f.ID},
                               {"created", f.Created},
                               {"size", f.Size},
                               {"purpose", f.Purpose}});
      } else {
        record = UploadedJsonLine(item.path, f, o.already ? "already_uploaded" : "uploaded");
      }
      if (with_line) {
        line = fmt::format("{} {} ({})", o.already ? "already uploaded" : "uploaded", item.path,
                           HumanBytes(static_cast<double>(f.Size)));
      }
    } else if (state == State::kCancelled) {
      j["status"] = "cancelled";
      record = "cancelled  " + item.path;
      line = "cancelled " + item.path;
    } else {
      const char* status = args_.dry_run ? "refused" : "failed";
      j["status"] = status;
      j["error"] = ErrorJson(r.err);
      record = fmt::format("{:<10} {}  {}", status, item.path, DescribeError(r.err));
      line = fmt::format("{} {}: {}", status, item.path, DescribeError(r.err));
    }
    display_->Record(json && !r.ok() ? JsonLine(j) : record);
    display_->End(slot, r.ok(), o.already || args_.dry_run ? 0 : item.size, line);
  }

  // Stops the batch when `err` says that no later file can succeed: the key
  // refused, a refusal of the request's own parameters (anything but the
  // file, such as the purpose), or a run of uploads that reached nobody.
  void NoteStop(const Status& err) {
    Stop why = Stop::kNone;
    if (err.http_status() == 401) {
      why = Stop::kKeyRefused;
    } else if (const Error* api = err.api_error(); api != nullptr && err.http_status() == 400 &&
                                                   !api->Param.empty() && api->Param != "file") {
      why = Stop::kParamsRefused;
    }
    const bool unreachable = err.code() == StatusCode::kUnavailable && err.http_status() == 0;
    if (!unreachable) {
      unreachable_in_a_row_ = 0;
    } else if (++unreachable_in_a_row_ >= kUnreachableInARow) {
      why = Stop::kUnreachable;
    }
    if (why == Stop::kNone) return;
    Stop none = Stop::kNone;
    if (stop_.compare_exchange_strong(none, why)) {
      std::lock_guard lock(mu_);
      stop_error_ = err;
    }
  }

  // Why the batch stopped, for the summary.
  std::string StopReason() const {
    switch (stop_.load()) {
      case Stop::kNone:
        return "";
      case Stop::kKeyRefused:
        return "The key was refused";
      case Stop::kParamsRefused: {
        const Error* api = stop_error_.api_error();
        return fmt::format("The service refused the request's own {} ({}), which every file shares",
                           api != nullptr ? "parameter " + api->Param : std::string("parameters"),
                           api != nullptr ? api->Msg : stop_error_.Text());
      }
      case Stop::kUnreachable: {
        const char* env = std::getenv("TOLVEX_UPLOADS_URL");
        const bool from_env = env != nullptr && env[0] != '\0';
        return fmt::format("{} uploads in a row reached no service at {} ({})", kUnreachableInARow,
                           ServiceUrl(),
                           from_env ? "the address that TOLVEX_UPLOADS_URL gives: is the service "
                                      "running there?"
                                    : "the service's address; TOLVEX_UPLOADS_URL replaces it");
      }
    }
    return "";
  }

  std::string ServiceUrl() const {
    const auto* config = dynamic_cast<const BackendConfiguration*>(client_.B.get());
    return config != nullptr ? config->URL : "the service";
  }

  // Prints what is left to say (records of the files never started, and the
  // summary) and returns the exit status.
  int Summarize(Display& display, double seconds) {
    std::vector<const Item*> failed, unfinished;
    int uploaded = 0, skipped = 0, cancelled = 0, not_started = 0;
    int64_t bytes = 0;
    const bool stopped = stop_ != Stop::kNone;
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
        case State::kSkipped:
          ++skipped;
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
          } else if (stopped) {
            display.Record("not started  " + item.path);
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

    if (args_.dry_run) {
      note(fmt::format(
          "Dry run, nothing was sent: {} file{} would be uploaded, {} already uploaded, {} "
          "refused{}",
          skipped - already_, skipped - already_ == 1 ? "" : "s", already_.load(), failed.size(),
          failed.empty() ? "." : ":"));
    } else if (interrupted) {
      note(
          fmt::format("Interrupted after {:.1f} s: {} uploaded, {} already uploaded, {} failed, "
                      "{} cancelled, {} not started.",
                      seconds, uploaded, skipped, failed.size(), cancelled, not_started));
    } else if (failed.empty() && not_started == 0) {
      note(
          fmt::format("Uploaded {} file{} ({}) in {:.1f} s ({:.1f} files/s); {} already "
                      "uploaded, 0 failed{}.",
                      uploaded, uploaded == 1 ? "" : "s", HumanBytes(static_cast<double>(bytes)),
                      seconds, seconds > 0 ? uploaded / seconds : 0.0, skipped, PacingNote()));
    } else {
      note(
          fmt::format("Uploaded {} of {} files ({}) in {:.1f} s; {} already uploaded, {} "
                      "failed{}{}",
                      uploaded, total, HumanBytes(static_cast<double>(bytes)), seconds, skipped,
                      failed.size(), PacingNote(), failed.empty() ? "." : ":"));
    }
    if (interrupted && !failed.empty()) note("Failed:");
    name(failed, /*with_error=*/true);
    if (stopped && !interrupted) {
      if (not_started == 0) {
        note(StopReason() + ".");
      } else {
        note(
            fmt::format("{}: the batch stopped, and the other {} file{} were not tried "
                        "(not started):",
                        StopReason(), not_started, not_started == 1 ? "" : "s"));
        name(unfinished, /*with_error=*/false);
      }
    }
    if (interrupted) {
      if (!unfinished.empty()) note("Not finished:");
      name(unfinished, /*with_error=*/false);
      note(args_.resume ? "Run the same command again to finish: files already uploaded are "
                          "not sent again."
                        : "With --no-resume, running the command again uploads every file again.");
      return InterruptedExitStatus();
    }
    if (display.records_lost()) {
      display.Note("Some records could not be written to standard output.", /*always=*/true);
      return kExitFailed;
    }
    return failed.empty() && not_started == 0 ? kExitOk : kExitFailed;
  }

  std::string PacingNote() const { return cli::PacingNote(pacing_before_, client_.B->Pacing()); }

  const Session& session_;
  const UploadArgs& args_;
  const std::string key_digest_;
  const std::string account_;
  std::unique_ptr<UploadState> state_;  // with resume only
  fileupload::Client client_;
  Display* display_ = nullptr;
  int64_t total_bytes_ = 0;
  PacingStats pacing_before_;

  std::mutex mu_;
  std::condition_variable done_;
  std::deque<Item> items_;  // never changes once built
  std::atomic<size_t> next_{0};
  std::atomic<Stop> stop_{Stop::kNone};
  Status stop_error_;  // guarded by `mu_`: what stopped the batch
  std::atomic<int> unreachable_in_a_row_{0};
  std::atomic<int> already_{0};  // items skipped as already uploaded
  int running_ = 0;              // guarded by `mu_`
  // A content of this run: whether an item is uploading it, and its record
  // once uploaded.
  struct Holder {
    bool busy = true;
    std::optional<StoredUpload> uploaded;
  };
  std::condition_variable content_freed_;
  std::unordered_map<std::string_view, Holder> contents_;  // by digest; guarded by `mu_`
};

// Adds the regular files below `dir` that `filter` takes (on their paths
// below `root`) to `found`. A folder that cannot be read (whole) goes in as
// itself, so that its upload fails and names it rather than its files being
// left out unsaid. Links to folders are not followed, so no loop can form;
// they, and whatever is not a regular file, are left out with a word in
// `skipped`.
void Collect(const std::filesystem::path& root, const std::filesystem::path& dir,
             const PathFilter& filter, std::vector<std::string>* found,
             std::vector<std::string>* skipped) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry;
    const fs::file_status own = it->symlink_status(entry);
    if (fs::is_directory(own)) {
      Collect(root, it->path(), filter, found, skipped);
      continue;
    }
    const fs::file_status target = it->status(entry);
    const std::string relative = it->path().lexically_relative(root).string();
    std::string why;
    if (fs::is_regular_file(target)) {
      if (filter.Takes(relative)) found->push_back(it->path().string());
      continue;
    }
    if (fs::is_symlink(own) && !fs::exists(target)) {
      why = "a link to nothing";
    } else if (fs::is_symlink(own) && fs::is_directory(target)) {
      why = "a link to a folder, not followed";
    } else if (fs::is_fifo(target)) {
      why = "a FIFO, not a regular file";
    } else if (fs::is_socket(target)) {
      why = "a socket, not a regular file";
    } else if (fs::is_block_file(target) || fs::is_character_file(target)) {
      why = "a device, not a regular file";
    } else {
      why = "not a regular file";
    }
    if (filter.Takes(relative)) skipped->push_back(it->path().string() + ": " + why);
  }
  if (ec) found->push_back(dir.string());
}

// `args` with each folder replaced by the regular files below it that its
// filter takes; what it leaves out is warned about.
UploadArgs Expand(const UploadArgs& args, bool quiet) {
  UploadArgs out = args;
  out.paths.clear();
  std::vector<std::string> skipped;
  for (const std::string& path : args.paths) {
    std::error_code ec;
    if (path == kStdin || !std::filesystem::is_directory(path, ec)) {
      out.paths.push_back(path);
      continue;
    }
    std::vector<std::string> found;
    Collect(path, path, args.filter, &found, &skipped);
    std::sort(found.begin(), found.end());
    out.paths.insert(out.paths.end(), found.begin(), found.end());
  }
  if (!quiet) {
    for (const std::string& s : skipped) {
      fmt::print(stderr, "tolvex: warning: skipped {}\n", Printable(s));
    }
  }
  return out;
}

}  // namespace

int RunUpload(Session* session, const UploadArgs& args) {
  // The record is opened and read on a thread of its own while the client
  // is set up and the files are listed.
  std::unique_ptr<UploadState> state;
  std::string account;
  if (args.resume) {
    state = UploadState::Open(
        args.state_path.empty() ? UploadState::DefaultPath() : args.state_path,
        [](const std::string& text) { Say("tolvex: warning: " + text); },
        std::max(args.concurrency, 1));
    account = UploadState::Account(session->key);
    state->Prefetch(account, args.purpose);
  }
  Connect(session);
  const UploadArgs expanded = args.recursive ? Expand(args, session->quiet) : args;
  if (expanded.paths.empty()) {
    if (!session->quiet) {
      fmt::print(stderr, "Nothing to upload: the folders hold no files{}.\n",
                 args.filter.empty() ? "" : " that the filters take");
    }
    return kExitOk;
  }
  Batch batch(*session, expanded, std::move(state), std::move(account));
  return batch.Run();
}

}  // namespace tolvex::cli
