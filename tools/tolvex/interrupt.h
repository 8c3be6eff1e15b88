// Ctrl-C (SIGINT) and SIGTERM during a transfer: the first cancels every
// transfer that watches `Token()`, a second one ends the process at once.

#ifndef TOLVEX_TOOLS_TOLVEX_INTERRUPT_H_
#define TOLVEX_TOOLS_TOLVEX_INTERRUPT_H_

#include "tolvex/transfer.h"

namespace tolvex::cli {

// The token that the signals cancel.
CancellationToken& InterruptToken();

// Installs the handlers. From then on the first SIGINT or SIGTERM cancels
// `InterruptToken()`; a second one writes `restore` (may be null: nothing; it
// must outlive the process) to standard error and exits with 128 + the
// signal's number at once.
void CatchInterrupts(const char* restore);

// The number of the first signal that arrived, 0 when none did.
int InterruptSignal();

// The exit status for an interrupted command: 128 + the signal's number
// (130 for SIGINT).
int InterruptedExitStatus();

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_INTERRUPT_H_
