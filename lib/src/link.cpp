#include "link.h"

#include <algorithm>
#include <climits>

#include "frame.h"

namespace adq {

namespace {

// The first millisecond at which TicksAt() reaches `tick`.
int64_t MsForTick(int64_t tick) {
    if (tick <= 0) return 0;
    int64_t ms = tick * 10000 / 182;
    while (TicksAt(ms) < tick) ++ms;
    while (ms > 0 && TicksAt(ms - 1) >= tick) --ms;
    return ms;
}

int32_t ClampMs(int64_t ms) { return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, INT32_MAX)); }

}  // namespace

Link::Link(Port& p, Clock& c) : port(p), clock(c), loadMs_(c.NowMs()) {
    std::fill(std::begin(PortHandles), std::end(PortHandles), kNoPort);
}

int64_t Link::Ms() { return clock.NowMs() - loadMs_; }

int32_t Link::TickNow() { return static_cast<int32_t>(TicksAt(Ms())); }

void Link::SleepUntil(int64_t deadline) {
    for (int64_t now = Ms(); now < deadline; now = Ms()) clock.SleepMs(ClampMs(deadline - now));
}

void Link::WaitTicks(int32_t n) {
    // Compared as elapsed ticks on a 64-bit count, so no wrap can cut it short.
    const int64_t target = TicksAt(Ms()) + n;
    while (TicksAt(Ms()) < target) SleepUntil(MsForTick(target));
}

void Link::PauseSeconds(float seconds) {
    SleepUntil(static_cast<int64_t>(static_cast<double>(Ms()) + static_cast<double>(seconds) * 1000.0));
}

int16_t Link::WriteByte(int32_t value) {
    const int64_t deadline = Ms() + 3000;
    const auto byte = static_cast<uint8_t>(value);
    for (;;) {
        if (port.Write(CurrentHandle(), byte)) return 1;
        const int64_t now = Ms();
        if (now >= deadline) return 0;
        // A write that failed is tried again as soon as the port may take it,
        // sleeping in between instead of spinning.
        port.WaitWritable(CurrentHandle(), ClampMs(deadline - now));
    }
}

int16_t Link::ReadByte(uint8_t* address) {
    uint8_t byte = 0;
    if (!port.Read(CurrentHandle(), &byte)) return 0;
    *address = byte;
    ReceiveChecksum = static_cast<int16_t>((ReceiveChecksum + byte) % 256);
    return 1;
}

int16_t Link::ReadReply(int32_t n, float seconds, uint8_t* address) {
    int32_t received = 0;
    const int64_t deadline =
        static_cast<int64_t>(static_cast<double>(Ms()) + static_cast<double>(seconds) * 1000.0);
    for (int64_t now = Ms(); now < deadline; now = Ms()) {
        const bool got = ReadByte(address + received) != 0;
        if (got) ++received;
        if (received >= n) return 1;
        if (!got) port.WaitReadable(CurrentHandle(), ClampMs(deadline - now));
    }
    return 0;
}

int16_t Link::SendCommand(int32_t first, int32_t second) {
    RefreshPortStatus();
    const Frame frame = BuildFrame(first, second);
    WriteByte(frame[0]);
    WriteByte(frame[1]);
    return WriteByte(frame[2]);
}

int16_t Link::PurgePort() {
    port.Purge(CurrentHandle());
    return 1;
}

int16_t Link::RefreshPortStatus() { return port.Status(CurrentHandle(), &Status) ? 1 : 0; }

int32_t Link::DrainInput(uint8_t* last) {
    int32_t count = 0;
    while (ReadByte(last)) ++count;
    return count;
}

}  // namespace adq
