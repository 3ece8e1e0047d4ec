// SIGINT, SIGTERM and SIGHUP as requests that the logging loop takes up
// between library calls, and the waits (a pause, room on the output) that a
// stop request ends at once.
#pragma once

namespace z90log {

// Installs the handlers (without SA_RESTART: a wait in the kernel returns),
// and ignores SIGPIPE and SIGXFSZ, so that a reader gone or a file-size limit
// fails the write (EPIPE, EFBIG) instead of ending the program mid-line.
// false when the wake-up pipe cannot be made.
bool InstallSignalHandlers();

// Seconds on the monotonic clock, for z90log's own waits and rates.
double MonotonicSeconds();

bool StopRequested();
// A stop asked for from within, as SIGTERM asks it; safe from any thread.
void RequestStop();
// true once for each SIGHUP (or several together).
bool TakeReopenRequest();

// Sleeps in the kernel for `seconds` or until a signal asks to stop or to
// reopen; false when it was cut short.
bool PauseUnlessSignalled(double seconds);

// Sleeps in the kernel until `fd` can take more bytes or a stop is
// requested; false (errno ECANCELED) on the stop. A SIGHUP meanwhile does not
// end the wait; its request stays for the logging loop.
bool WaitWritableUnlessStopped(int fd);

}  // namespace z90log
