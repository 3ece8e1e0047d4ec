// The process-wide link on Linux: the termios port and the monotonic clock.
#include "posix_port.h"
#include "the_link.h"

namespace adq {

Link& TheLink() {
    // Made on first use, so loading the library does no work.
    static PosixPort port;
    static MonotonicClock clock;
    static Link link(port, clock);
    return link;
}

}  // namespace adq
