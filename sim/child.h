// The program that z90sim runs with the pseudo-terminal as its port, when it
// is not serving a link path.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace z90sim {

// Starts `command` with `variable` set to `value` in its environment and the
// signals z90sim catches back at their defaults. -1 when it cannot fork (the
// reason is on standard error); a command that cannot be run ends with 127.
pid_t StartChild(std::vector<std::string> command, const std::string& variable, const char* value);

// Calls `serve` until `child` has ended, passing a SIGTERM or SIGHUP that
// z90sim received on to it once. The exit status for z90sim: the child's,
// or 128 + the signal that ended it.
int ServeUntilChildEnds(pid_t child, const volatile sig_atomic_t& stopSignal, const std::function<void()>& serve);

}  // namespace z90sim
