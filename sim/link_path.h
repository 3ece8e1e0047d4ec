// The path that z90sim --link makes a symbolic link to its pseudo-terminal.
#pragma once

#include <string>

namespace z90sim {

// Makes `link` a symbolic link to `slave`. A path that already exists is
// replaced only when it is a stale link: one that leads to a pseudo-terminal
// (or where one was) that no running z90sim serves, as a simulator that was
// killed outright leaves behind. Anything else is left as it is: false, with
// the reason in `error`.
bool MakeLink(const std::string& link, const std::string& slave, std::string& error);

// The running z90sim, other than this process, that holds the master side
// of pseudo-terminal `slave` ("/dev/pts/N"): its process id, 0 when there is
// none, -1 when one may but cannot be looked at.
long ServingSimulator(const std::string& slave);

}  // namespace z90sim
