// The two things protocol code may not touch directly: the serial port and
// the clock. The library talks to them only through these interfaces, so the
// tests can put a scripted peer and an instant clock in their place.
#pragma once

#include <cstdint>

#include "adq32.h"

namespace adq {

// A port handle as the exports hand it out: the file descriptor on Linux.
using Handle = int32_t;
inline constexpr Handle kNoPort = -1;

// Counts of bytes waiting in the two queues of an open port.
struct PortStatus {
    uint32_t inQueue = 0;
    uint32_t outQueue = 0;
};

// The serial calls of the platform, each on one handle.
class Port {
public:
    virtual ~Port() = default;
    // Opens device COM<number> (1-based) for exclusive use: kNoPort on failure.
    virtual Handle Open(int number) = 0;
    // Raw line at `baud`, 8N1, no flow control, DTR on, RTS off, reads that
    // return at once; asks for the two queue sizes. false on failure.
    virtual bool Setup(Handle h, int32_t baud, uint32_t inQueue, uint32_t outQueue) = 0;
    virtual void Close(Handle h) = 0;
    // One byte out; true when it was written.
    virtual bool Write(Handle h, uint8_t byte) = 0;
    // Up to n bytes out in one go; how many were written, in order.
    virtual int32_t WriteSome(Handle h, const uint8_t* bytes, int32_t n) {
        int32_t written = 0;
        while (written < n && Write(h, bytes[written])) ++written;
        return written;
    }
    // One byte in if one is waiting; never waits.
    virtual bool Read(Handle h, uint8_t* byte) = 0;
    // Everything waiting, at most n bytes, in one go; never waits. The count
    // read, 0 when nothing waits or the port fails. Fewer than n means the
    // input queue was empty afterwards. The default reads byte by byte.
    virtual int32_t ReadSome(Handle h, uint8_t* bytes, int32_t n) {
        int32_t got = 0;
        while (got < n && Read(h, bytes + got)) ++got;
        return got;
    }
    // Discards what waits in both queues.
    virtual void Purge(Handle h) = 0;
    // Discards only what waits to be read; bytes on their way out still go.
    virtual void PurgeInput(Handle h) { Purge(h); }
    // Waits at most `ms` for the output queue to reach the line.
    virtual void Drain(Handle h, int32_t ms) = 0;
    // Queue counts; also clears the port's error state. false on failure.
    virtual bool Status(Handle h, PortStatus* status) = 0;
    // Sleeps in the kernel until a byte may be read or `ms` have passed. A
    // handle that cannot get ready (empty, hung up, in error) sleeps the whole
    // time, so that a caller's retry loop never spins.
    virtual void WaitReadable(Handle h, int32_t ms) = 0;
    // Sleeps in the kernel until a byte may be written or `ms` have passed;
    // like WaitReadable for a handle that cannot get ready.
    virtual void WaitWritable(Handle h, int32_t ms) = 0;
    // Sleeps, without looking at the port, for as long as `count` bytes take
    // on the line at the rate of the last Setup (10 bit times a byte), or
    // `ms` at most: the time until bytes already on their way can all have
    // arrived. A port that does not know its rate returns at once, and the
    // link then waits for each byte with WaitReadable.
    virtual void WaitLineTime(Handle h, int32_t count, int32_t ms) {
        (void)h;
        (void)count;
        (void)ms;
    }
    // Like WaitLineTime, with `extraUs` microseconds more for the peer's own
    // work between the bytes (a conversion behind its echo): one sleep for a
    // whole reply. A port that does not know its rate returns at once.
    virtual void WaitReplyTime(Handle h, int32_t count, int64_t extraUs, int32_t ms) {
        (void)extraUs;
        WaitLineTime(h, count, ms);
    }
    // The rate of the last Setup of h, 0 when the port does not know it.
    virtual int32_t LineRate(Handle h) {
        (void)h;
        return 0;
    }
    // Bytes waiting in the input queue alone; false on failure. Ports that
    // can count them with one call override it.
    virtual bool InputWaiting(Handle h, uint32_t* count) {
        PortStatus status;
        if (!Status(h, &status)) return false;
        *count = status.inQueue;
        return true;
    }
};

// A port that passes every call on a handle to the port To(h) names, to that
// port's own method (its override, not the defaults above). A port that adds
// to a few calls overrides only those, and Open, which has no handle yet.
class ForwardingPort : public Port {
public:
    bool Setup(Handle h, int32_t baud, uint32_t in, uint32_t out) override { return To(h).Setup(h, baud, in, out); }
    void Close(Handle h) override { To(h).Close(h); }
    bool Write(Handle h, uint8_t byte) override { return To(h).Write(h, byte); }
    int32_t WriteSome(Handle h, const uint8_t* b, int32_t n) override { return To(h).WriteSome(h, b, n); }
    bool Read(Handle h, uint8_t* byte) override { return To(h).Read(h, byte); }
    int32_t ReadSome(Handle h, uint8_t* b, int32_t n) override { return To(h).ReadSome(h, b, n); }
    void Purge(Handle h) override { To(h).Purge(h); }
    void PurgeInput(Handle h) override { To(h).PurgeInput(h); }
    void Drain(Handle h, int32_t ms) override { To(h).Drain(h, ms); }
    bool Status(Handle h, PortStatus* s) override { return To(h).Status(h, s); }
    void WaitReadable(Handle h, int32_t ms) override { To(h).WaitReadable(h, ms); }
    void WaitWritable(Handle h, int32_t ms) override { To(h).WaitWritable(h, ms); }
    void WaitLineTime(Handle h, int32_t count, int32_t ms) override { To(h).WaitLineTime(h, count, ms); }
    void WaitReplyTime(Handle h, int32_t count, int64_t extraUs, int32_t ms) override {
        To(h).WaitReplyTime(h, count, extraUs, ms);
    }
    int32_t LineRate(Handle h) override { return To(h).LineRate(h); }
    bool InputWaiting(Handle h, uint32_t* count) override { return To(h).InputWaiting(h, count); }

protected:
    // The port that serves h.
    virtual Port& To(Handle h) = 0;
};

// A monotonic millisecond clock and a sleep on it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t NowMs() = 0;
    // Sleeps until the millisecond count has advanced by `ms`.
    virtual void SleepMs(int32_t ms) = 0;
    // Sleeps until NowMs() reaches `ms`. A clock that can sleep to an instant
    // overrides this, so a wait ends on its deadline rather than up to a
    // millisecond after it.
    virtual void SleepUntilMs(int64_t ms) {
        const int64_t now = NowMs();
        if (ms > now) SleepMs(static_cast<int32_t>(ms - now < INT32_MAX ? ms - now : INT32_MAX));
    }
};

}  // namespace adq
