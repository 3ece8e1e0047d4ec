// The Linux serial port behind the exports: termios on a character device.
#pragma once

#include <string>

#include "port.h"

namespace adq {

// The path that COM<number> names, by the rule of device_path.h.
std::string DevicePathFor(int number);

// Waits sleep in poll() with the time remaining, or to a deadline on the
// monotonic clock, and end on the millisecond boundary that MonotonicClock
// reads: a wait of n ms started at 12.3 ms ends at 12 + n ms, not later.
class PosixPort final : public Port {
public:
    // COM1 to COM16; anything else fails without looking for a device.
    Handle Open(int number) override;
    // The six rates of the baud table (and 19200, 38400); others fail. The
    // kernel's tty queues have a fixed size, so the sizes asked are not used.
    bool Setup(Handle h, int32_t baud, uint32_t inQueue, uint32_t outQueue) override;
    void Close(Handle h) override;
    bool Write(Handle h, uint8_t byte) override;
    int32_t WriteSome(Handle h, const uint8_t* bytes, int32_t n) override;
    bool Read(Handle h, uint8_t* byte) override;
    int32_t ReadSome(Handle h, uint8_t* bytes, int32_t n) override;
    void Purge(Handle h) override;
    void PurgeInput(Handle h) override;
    void Drain(Handle h, int32_t ms) override;
    bool Status(Handle h, PortStatus* status) override;
    void WaitReadable(Handle h, int32_t ms) override;
    void WaitWritable(Handle h, int32_t ms) override;
    void WaitLineTime(Handle h, int32_t count, int32_t ms) override;
    void WaitReplyTime(Handle h, int32_t count, int64_t extraUs, int32_t ms) override;
    int32_t LineRate(Handle h) override { return h < 0 ? 0 : RateOf(h); }
    bool InputWaiting(Handle h, uint32_t* count) override;

private:
    // The line rate each descriptor was last set up at, for WaitLineTime.
    struct HandleRate {
        Handle h = kNoPort;
        int32_t baud = 0;
    };
    void NoteRate(Handle h, int32_t baud);
    int32_t RateOf(Handle h) const;
    HandleRate rates_[ADQ32_PORT_COUNT];
    int64_t slackNs_ = 0;
    // The last failed write, when it failed for good (not a full queue): the
    // port will not take a byte, however ready poll() calls it.
    Handle brokenWrite_ = kNoPort;
};

class MonotonicClock final : public Clock {
public:
    int64_t NowMs() override;
    void SleepMs(int32_t ms) override;
    void SleepUntilMs(int64_t ms) override;
};

}  // namespace adq
