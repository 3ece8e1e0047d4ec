#include "link.h"
#include "posix_port.h"

namespace adq {

Link& TheLink() {
    // Made on first use, so loading the library does no work.
    static PosixPort port;
    static MonotonicClock clock;
    static Link link(port, clock);
    return link;
}

}  // namespace adq
