// Puts the terminal back the way it was on every way out of the program:
// normal exit, an error, or a signal that ends it.
#pragma once

#include <string>

namespace z90 {

// Remembers the mode of terminal `fd` now, and installs handlers so that an
// exit or one of SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS,
// SIGFPE restores it before the program ends (a signal then takes its usual
// course). Call before the screen library takes the terminal over.
void GuardTerminal(int fd);

// Bytes written to the terminal when it is restored after a signal (leave
// the alternate screen, show the cursor, plain attributes).
void SetTerminalRestoreBytes(const std::string& bytes);

// Called at exit instead of the raw restore while the screen library is
// active (it knows best how to leave the terminal); nullptr for none.
void SetOrderlyRestore(void (*restore)());

// The terminal has been handed back in order: the handlers stop touching it.
void ReleaseTerminalGuard();

// Restores the mode saved by GuardTerminal; async-signal-safe.
void RestoreTerminalNow();

}  // namespace z90
