// SIGINT, SIGTERM and SIGHUP as requests that the logging loop takes up
// between library calls, and a pause that such a request ends at once.
#pragma once

namespace z90log {

// Installs the handlers (without SA_RESTART: a wait in the kernel returns).
// false when the wake-up pipe cannot be made.
bool InstallSignalHandlers();

bool StopRequested();
// true once for each SIGHUP (or several together).
bool TakeReopenRequest();

// Sleeps in the kernel for `seconds` or until a signal asks to stop or to
// reopen; false when it was cut short.
bool PauseUnlessSignalled(double seconds);

}  // namespace z90log
