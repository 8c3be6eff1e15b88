#include "display.h"

#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "format.h"

namespace tolvex::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kRedrawEvery = 100ms;
constexpr auto kRateWindow = 5s;
constexpr int kBarWidth = 20;
constexpr int kMostSlotLines = 10;
constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";

// False when the stream took less than all of `text`.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as a failure, since retrying it could loop for ever. Part of the text
    // may already be out when this returns false.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct TermSize {
  int cols = 80;
  int rows = 24;
};

TermSize SizeOf(int fd) {
  TermSize size;
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) size.cols = ws.ws_col;
    if (ws.ws_row > 0) size.rows = ws.ws_row;
  }
  return size;
}

// For 0.37, 0.37 * 20 truncates to 7: seven equals signs, then the arrow at index 8. At 1.0 there
// is no arrow, which would otherwise overwrite the closing bracket.
std::string Bar(double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int full = static_cast<int>(fraction * kBarWidth);
  std::string bar(kBarWidth + 2, ' ');
  bar.front() = '[';
  bar.back() = ']';
  for (int i = 0; i < full; ++i) bar[1 + i] = '=';
  if (full < kBarWidth && fraction > 0) bar[1 + full] = '>';
  return bar;
}

// `head`, then `bar` when it leaves room for the widest `tail` a line of its
// kind has (`widest` columns: so that the bar does not come and go as the
// numbers grow), then as many of the `tail`'s pieces as fit whole: on a
// narrow terminal the bar goes first, then the last numbers, and no number
// is ever cut.
std::string Compose(const std::string& head, const std::string& bar,
                    const std::vector<std::string>& tail, size_t widest, int width) {
  const size_t w = static_cast<size_t>(width);
  std::string numbers;
  for (const std::string& t : tail) numbers += t;
  if (Columns(head) + Columns(bar) + std::max(widest, Columns(numbers)) <= w) {
    return head + bar + numbers;
  }
  std::string line = head;
  for (const std::string& t : tail) {
    if (Columns(line) + Columns(t) > w) break;
    line += t;
  }
  return Head(line, w);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

Display::Style Display::StyleFor(bool quiet) {
  if (quiet) return Style::kQuiet;
  return isatty(STDERR_FILENO) ? Style::kBars : Style::kLines;
}

const char* Display::RestoreSequence() { return "\x1b[?25h\n"; }

Display::Display(Style style, int slots, int files, int64_t bytes)
    : style_(style),
      files_(files),
      bytes_(bytes),
      stdout_shares_terminal_(style == Style::kBars && isatty(STDOUT_FILENO)) {
  // Slots hold atomics and cannot be moved, hence the pointers. The vector keeps its size from
  // here on, which lets `SetPhase` and `Advance` index it without the lock.
  for (int i = 0; i < slots; ++i) slots_.push_back(std::make_unique<Slot>());
}

Display::~Display() { Close(); }

void Display::Begin(int slot, std::string label, int64_t total, const char* phase) {
  // Only the bars read a slot; the other styles take no lock for it.
  if (style_ != Style::kBars) return;
  std::lock_guard lock(mu_);
  Slot& s = *slots_[slot];
  s.label = Printable(label);
  s.bytes = 0;
  s.total = total;
  s.phase = phase;
  s.started = Clock::now();
  s.busy = true;
}

void Display::SetPhase(int slot, const char* phase) { slots_[slot]->phase = phase; }

void Display::Advance(int slot, const Progress& p) {
  Slot& s = *slots_[slot];
  // A size unknown at the start is taken from the first progress that brings one. With a total of
  // 1000, a report of 1180 is stored as 1000.
  int64_t total = s.total.load(std::memory_order_relaxed);
  if (total < 0 && p.total >= 0) {
    total = p.total;
    s.total.store(total, std::memory_order_relaxed);
  }
  // An upload's progress counts the body, framing included; a bar counts the
  // file's bytes, which Begin gave.
  s.bytes.store(total >= 0 ? std::min(p.bytes, total) : p.bytes, std::memory_order_relaxed);
}

void Display::End(int slot, bool ok, int64_t bytes, const std::string& line) {
  if (style_ == Style::kQuiet) return;
  std::lock_guard lock(mu_);
  // Leaving the busy set and adding to `done_bytes_` happen under one lock, so a redraw never
  // counts a transfer in both places or in neither.
  slots_[slot]->busy = false;
  ++(ok ? done_ : failed_);
  done_bytes_ += bytes;
  if (style_ != Style::kLines || closed_ || line.empty()) return;
  // Failures count too: 2 done and 1 failed of 10 give "[3/10] ".
  std::string text = files_ > 0 ? fmt::format("[{}/{}] ", done_ + failed_, files_) : "";
  WriteAll(STDERR_FILENO, text + Printable(line) + "\n");
}

void Display::Record(const std::string& line) {
  const std::string text = Printable(line) + "\n";
  // One write of up to PIPE_BUF bytes is never interleaved with another on
  // a pipe, nor is any write to a regular file: such a record needs no lock.
  if (!stdout_shares_terminal_ && text.size() <= PIPE_BUF) {
    WriteRecords(text);
    return;
  }
  std::lock_guard lock(mu_);
  if (stdout_shares_terminal_ && !closed_) {
    // Text printed straight to the shared terminal would shift the bars and make `drawn_lines_`
    // wrong. A held record can fail only when flushed, so `records_lost` has the final answer only
    // after `Close`.
    pending_out_ += text;
  } else {
    WriteRecords(text);
  }
}

void Display::WriteRecords(std::string_view text) {
  if (!WriteAll(STDOUT_FILENO, text)) records_lost_ = true;
}

void Display::Note(const std::string& line, bool always) {
  std::lock_guard lock(mu_);
  if (style_ == Style::kQuiet && !always) return;
  if (style_ == Style::kBars && !closed_) {
    pending_err_ += Printable(line) + "\n";
  } else {
    WriteAll(STDERR_FILENO, Printable(line) + "\n");
  }
}

void Display::EraseLocked() {
  // Every drawn line ends in a line feed, so the cursor stands just below the block: move up over
  // it, then clear to the end of the screen. A count of 0 is skipped because terminals commonly
  // take it as 1.
  if (drawn_lines_ > 0) WriteAll(STDERR_FILENO, fmt::format("\x1b[{}A\r\x1b[J", drawn_lines_));
  drawn_lines_ = 0;
}

void Display::FlushLocked() {
  EraseLocked();
  WriteAll(STDERR_FILENO, pending_err_);
  pending_err_.clear();
  WriteRecords(pending_out_);
  pending_out_.clear();
}

void Display::Tick() {
  if (style_ != Style::kBars) return;
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  if (closed_ || now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  FlushLocked();
  std::string bars = BarsLocked(now);
  if (!cursor_hidden_) {
    bars = kHideCursor + bars;
    cursor_hidden_ = true;
  }
  WriteAll(STDERR_FILENO, bars);
}

void Display::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (style_ != Style::kBars) return;
  FlushLocked();
  if (cursor_hidden_) WriteAll(STDERR_FILENO, kShowCursor);
}

std::string Display::BarsLocked(Clock::time_point now) {
  const TermSize size = SizeOf(STDERR_FILENO);
  // A line as wide as the terminal would wrap, and the count of lines to
  // move up over would be wrong.
  const int width = std::max(size.cols - 1, 1);
  // Two rows are kept for the batch line and the cursor. On 6 rows `room` is 4, so 5 busy slots
  // show as 3 slot lines and "2 more".
  const int room = std::clamp(size.rows - 2, 1, kMostSlotLines);
  std::vector<const Slot*> busy;
  for (const auto& s : slots_) {
    if (s->busy) busy.push_back(s.get());
  }
  std::string out;
  int lines = 0;
  // The "more" line takes a slot line's place: the block, the batch line and
  // the cursor's line fit the screen, which would otherwise scroll a stale
  // line into its history at every redraw.
  int shown = std::min<int>(static_cast<int>(busy.size()), room);
  if (static_cast<int>(busy.size()) > shown) --shown;
  for (int i = 0; i < shown; ++i, ++lines) out += SlotLine(*busy[i], now, width) + "\n";
  if (static_cast<int>(busy.size()) > shown) {
    out += Head(fmt::format("  ... and {} more in flight", busy.size() - shown), width) + "\n";
    ++lines;
  }
  if (files_ > 0) {
    out += BatchLine(now, width) + "\n";
    ++lines;
  }
  drawn_lines_ = lines;
  return out;
}

std::string Display::SlotLine(const Slot& s, Clock::time_point now, int width) const {
  const size_t label_width = static_cast<size_t>(std::clamp(width - 64, 8, 40));
  std::string line = "  " + FitLabel(s.label, label_width) + "  ";
  if (const char* phase = s.phase.load(std::memory_order_relaxed)) {
    line += phase;
    return Head(line, width);
  }
  const int64_t bytes = s.bytes.load(std::memory_order_relaxed);
  const int64_t total = s.total.load(std::memory_order_relaxed);
  std::string bar;
  std::vector<std::string> tail;
  if (total > 0) {
    const double fraction = static_cast<double>(bytes) / static_cast<double>(total);
    bar = fmt::format("{} ", Bar(fraction));
    tail.push_back(fmt::format("{:3.0f}%", 100 * std::min(fraction, 1.0)));
    tail.push_back(fmt::format("  {}/{}", HumanBytes(bytes), HumanBytes(total)));
  } else {
    bar = fmt::format("{}      ", Bar(0));
    tail.push_back(fmt::format(" {}", HumanBytes(bytes)));
  }
  const double elapsed = Seconds(now - s.started);
  if (elapsed > 0.2) tail.push_back(fmt::format("  {}/s", HumanBytes(bytes / elapsed)));
  // "100%  12.3 MiB/23.4 MiB  33.4 MiB/s"
  return Compose(line, bar, tail, 37, width);
}

std::string Display::BatchLine(Clock::time_point now, int width) {
  int64_t bytes = done_bytes_;
  for (const auto& s : slots_) {
    if (!s->busy) continue;
    bytes += s->bytes.load(std::memory_order_relaxed);
  }
  bytes = std::min(bytes, bytes_);
  samples_.emplace_back(now, bytes);
  while (samples_.size() > 2 && now - samples_.front().first > kRateWindow) samples_.pop_front();
  double rate = 0;
  const double window = Seconds(now - samples_.front().first);
  if (window >= 0.5) {
    rate = static_cast<double>(bytes - samples_.front().second) / window;
  } else if (Seconds(now - started_) > 0.2) {
    rate = static_cast<double>(bytes) / Seconds(now - started_);
  }

  std::string line = fmt::format("  {}/{} files", done_ + failed_, files_);
  if (failed_ > 0) line += fmt::format(", {} failed", failed_);
  const double fraction = bytes_ > 0 ? static_cast<double>(bytes) / static_cast<double>(bytes_)
                                     : static_cast<double>(done_ + failed_) / std::max(files_, 1);
  std::vector<std::string> tail = {fmt::format(" {:3.0f}%", 100 * fraction),
                                   fmt::format("  {}/{}", HumanBytes(bytes), HumanBytes(bytes_))};
  if (rate > 0) {
    tail.push_back(fmt::format("  {}/s", HumanBytes(rate)));
    const double left = static_cast<double>(bytes_ - bytes) / rate;
    tail.push_back("  ETA " +
                   HumanDuration(std::chrono::seconds(static_cast<int64_t>(left + 0.5))));
  }
  // " 87%  177.3 MiB/203.1 MiB  146.4 MiB/s  ETA 0:00"
  return Compose(line, fmt::format("  {}", Bar(fraction)), tail, 50, width);
}

}  // namespace tolvex::cli
