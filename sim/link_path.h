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

// Whether a running z90sim, other than this process, holds the master side
// of pseudo-terminal `slave` ("/dev/pts/N"). Only another user's z90sim can
// be out of sight: its descriptors are private to that user and root.
struct Serving {
    enum State { kNone, kSimulator, kUnknown } state = kNone;
    long pid = 0;      // the simulator; for kUnknown, the one that could not be looked at (0: none seen)
    std::string user;  // the owner of the pseudo-terminal
};
// `ownerTells`: pseudo-terminals belong to the user who opened them, so only
// that user's z90sim processes are in question; otherwise all are.
Serving ServingSimulator(const std::string& slave, bool ownerTells);

}  // namespace z90sim
