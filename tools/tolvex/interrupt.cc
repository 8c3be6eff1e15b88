#include "interrupt.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace tolvex::cli {
namespace {

// Only lock-free atomics and async-signal-safe calls are used by the
// handler, which may run on any thread.
std::atomic<int> first_signal{0};
std::atomic<const char*> restore_text{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void OnSignal(int sig) {
  int expected = 0;
  if (first_signal.compare_exchange_strong(expected, sig)) {
    InterruptToken().Cancel();
    return;
  }
  if (const char* text = restore_text.load()) {
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
  }
  _exit(128 + sig);
}

}  // namespace

CancellationToken& InterruptToken() {
  static CancellationToken token;
  return token;
}

void CatchInterrupts(const char* restore) {
  restore_text.store(restore);
  (void)InterruptToken();  // made before any signal can ask for it
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int InterruptSignal() { return first_signal.load(); }

int InterruptedExitStatus() {
  const int sig = first_signal.load();
  return 128 + (sig == 0 ? SIGINT : sig);
}

}  // namespace tolvex::cli
