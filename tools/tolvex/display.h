// What the user sees while transfers run. Three styles:
//   kBars   standard error is a terminal: a bar per transfer in flight and
//           one for the batch, redrawn in place at most 10 times a second
//           by `Tick`, with plain ANSI sequences;
//   kLines  not a terminal: one plain line per finished transfer, no
//           escape sequence ever;
//   kQuiet  nothing but the records.
// Records go to standard output in every style, whole lines at a time,
// flushed as they are made (a process killed later keeps what it printed).
//
// Thread-safety: every member may be called from any thread; `Advance` and
// `SetPhase` take no lock and may be called from a progress callback.

#ifndef TOLVEX_TOOLS_TOLVEX_DISPLAY_H_
#define TOLVEX_TOOLS_TOLVEX_DISPLAY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvex/transfer.h"

namespace tolvex::cli {

class Display {
 public:
  enum class Style { kBars, kLines, kQuiet };

  // kBars when standard error is a terminal, else kLines; kQuiet when asked.
  static Style StyleFor(bool quiet);

  // What to restore on the terminal when the process has to end at once.
  static const char* RestoreSequence();

  // `slots`: how many transfers may be in flight at once. `files`: how many
  // transfers the batch holds, and `bytes` their size; with `files` 0 there
  // is no batch line and no "[n/N]" prefix.
  Display(Style style, int slots, int files, int64_t bytes);
  ~Display();  // Close()
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  Style style() const { return style_; }

  // A transfer of `total` bytes (-1: not known yet) labelled `label` starts
  // in `slot`, showing `phase` (e.g. "hashing") instead of a bar until
  // `SetPhase(slot, nullptr)`. `phase` must be a literal.
  void Begin(int slot, std::string label, int64_t total, const char* phase = nullptr);
  void SetPhase(int slot, const char* phase);
  // How far the transfer in `slot` has come.
  void Advance(int slot, const Progress& p);
  // The transfer in `slot` ended; it counts as failed unless `ok`. `bytes`:
  // what it adds to the batch's done bytes. `line` is the plain line for the
  // kLines style (prefixed "[n/N] " in a batch); empty: none.
  void End(int slot, bool ok, int64_t bytes, const std::string& line);

  // A record: one line on standard output (without its line feed).
  void Record(const std::string& line);
  // Whether standard output refused a record (a full disk, a closed pipe).
  bool records_lost() const { return records_lost_; }
  // A note for the user on standard error (without its line feed), shown
  // above the bars in the kBars style; dropped in the kQuiet style unless
  // `always`.
  void Note(const std::string& line, bool always = false);

  // Redraws the bars when at least 100 ms passed since the last time.
  void Tick();
  // Removes the bars, prints what is pending and shows the cursor again.
  // Later calls do nothing.
  void Close();

 private:
  struct Slot {
    std::string label;
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> total{-1};
    std::atomic<const char*> phase{nullptr};
    std::chrono::steady_clock::time_point started;
    bool busy = false;
  };
  using Clock = std::chrono::steady_clock;

  void WriteRecords(std::string_view text);
  void FlushLocked();  // pending lines out, bars erased first
  void EraseLocked();
  std::string BarsLocked(Clock::time_point now);
  std::string SlotLine(const Slot& s, Clock::time_point now, int width) const;
  std::string BatchLine(Clock::time_point now, int width);

  const Style style_;
  const int files_;
  const int64_t bytes_;
  const bool stdout_shares_terminal_;
  const Clock::time_point started_ = Clock::now();

  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;
  int done_ = 0;
  int failed_ = 0;
  int64_t done_bytes_ = 0;
  std::string pending_out_;  // records waiting for the next redraw
  std::string pending_err_;  // notes waiting for the next redraw
  int drawn_lines_ = 0;
  bool closed_ = false;
  std::atomic<bool> records_lost_{false};
  bool cursor_hidden_ = false;
  Clock::time_point last_draw_{};
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;  // for the batch's rate
};

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_DISPLAY_H_
