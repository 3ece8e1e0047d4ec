// The process-wide link on Windows: the Win32 serial port, traced when
// ADQ32_TRACE asks, and the performance counter's clock.
#include "the_link.h"
#include "trace.h"
#include "win32_port.h"

namespace adq {

Link& TheLink() {
    // Made on first use, so loading the library does no work.
    static Win32Port port;
    static TracingPort traced(port);
    static Win32Clock clock;
    static Link link(traced, clock);
    return link;
}

}  // namespace adq
