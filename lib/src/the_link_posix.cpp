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
class ChosenPort final : public Port {
public:
    Handle Open(int number) override { return Rfc2217Port::Names(number) ? net_.Open(number) : serial_.Open(number); }
    bool Setup(Handle h, int32_t baud, uint32_t in, uint32_t out) override { return Of(h).Setup(h, baud, in, out); }
    void Close(Handle h) override { Of(h).Close(h); }
    bool Write(Handle h, uint8_t byte) override { return Of(h).Write(h, byte); }
    int32_t WriteSome(Handle h, const uint8_t* b, int32_t n) override { return Of(h).WriteSome(h, b, n); }
    bool Read(Handle h, uint8_t* byte) override { return Of(h).Read(h, byte); }
    int32_t ReadSome(Handle h, uint8_t* b, int32_t n) override { return Of(h).ReadSome(h, b, n); }
    void Purge(Handle h) override { Of(h).Purge(h); }
    void PurgeInput(Handle h) override { Of(h).PurgeInput(h); }
    void Drain(Handle h, int32_t ms) override { Of(h).Drain(h, ms); }
    bool Status(Handle h, PortStatus* s) override { return Of(h).Status(h, s); }
    void WaitReadable(Handle h, int32_t ms) override { Of(h).WaitReadable(h, ms); }
    void WaitWritable(Handle h, int32_t ms) override { Of(h).WaitWritable(h, ms); }
    void WaitLineTime(Handle h, int32_t count, int32_t ms) override { Of(h).WaitLineTime(h, count, ms); }
    void WaitReplyTime(Handle h, int32_t count, int64_t extraUs, int32_t ms) override {
        Of(h).WaitReplyTime(h, count, extraUs, ms);
    }
    int32_t LineRate(Handle h) override { return Of(h).LineRate(h); }
    bool InputWaiting(Handle h, uint32_t* count) override { return Of(h).InputWaiting(h, count); }

private:
    Port& Of(Handle h) { return net_.Owns(h) ? static_cast<Port&>(net_) : serial_; }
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
