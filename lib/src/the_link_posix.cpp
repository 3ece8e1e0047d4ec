// The process-wide link on Linux: the termios port, or the network port for
// a COM<n> named "rfc2217://HOST:PORT", traced when ADQ32_TRACE asks, and
// the monotonic clock.
#include "posix_port.h"
#include "rfc2217_port.h"
#include "the_link.h"
#include "trace.h"

namespace adq {

namespace {

// Each COM<n> opens on the port its device names; every later call goes to
// the port that opened the handle (both hand out descriptors, which never
// coincide).
class ChosenPort final : public ForwardingPort {
public:
    Handle Open(int number) override { return Rfc2217Port::Names(number) ? net_.Open(number) : serial_.Open(number); }

private:
    Port& To(Handle h) override { return net_.Owns(h) ? static_cast<Port&>(net_) : serial_; }
    PosixPort serial_;
    Rfc2217Port net_;
};

}  // namespace

Link& TheLink() {
    // Made on first use, so loading the library does no work.
    static ChosenPort port;
    static TracingPort traced(port);
    static MonotonicClock clock;
    static Link link(traced, clock);
    return link;
}

}  // namespace adq
