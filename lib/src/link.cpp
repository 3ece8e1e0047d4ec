#include "link.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "frame.h"

namespace adq {

namespace {

// A single wait never asks for more than the 32-bit count could express.
constexpr int64_t kLongestWaitMs = INT32_MAX;

int32_t ClampMs(int64_t ms) { return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, kLongestWaitMs)); }

}  // namespace

int64_t MsForTick(int64_t tick) {
    if (tick <= 0) return 0;
    // TicksAt(ms) never exceeds ms * 0.182, so this starts at or below the
    // answer and the truncations keep it within a few milliseconds of it.
    int64_t ms = tick * 10000 / 182;
    while (TicksAt(ms) < tick) ++ms;
    while (ms > 0 && TicksAt(ms - 1) >= tick) --ms;
    return ms;
}

Link::Link(Port& p, Clock& c) : port(p), clock(c), loadMs_(c.NowMs()) {
    std::fill(std::begin(PortHandles), std::end(PortHandles), kNoPort);
}

// Every clock and deadline below is a 64-bit count from the load, so neither
// the 32-bit product inside the tick formula (42.6 hours) nor the signed
// 32-bit compare (24.9 days) nor the platform count's own wrap can cut a wait
// short or stretch it.
int64_t Link::Ms() { return clock.NowMs() - loadMs_; }

int32_t Link::TickNow() { return static_cast<int32_t>(TicksAt(Ms())); }

int64_t Link::DeadlineAfter(float seconds) {
    const int64_t now = Ms();
    // The product is rounded to a 32-bit float as the host formula rounds it:
    // 0.7 s is 700 ms, not 699.
    const float product = seconds * 1000.0f;
    if (std::isnan(product)) return now;
    const double until = std::clamp<double>(product, -static_cast<double>(kLongestWaitMs),
                                            static_cast<double>(kLongestWaitMs));
    return static_cast<int64_t>(static_cast<double>(now) + until);
}

void Link::SleepUntil(int64_t deadline) {
    while (Ms() < deadline) clock.SleepUntilMs(loadMs_ + deadline);
}

void Link::YieldUntil(int64_t deadline) {
    const int64_t now = Ms();
    if (now < deadline) port.WaitReadable(CurrentHandle(), ClampMs(deadline - now));
}

void Link::WaitTicks(int32_t n) {
    // Nothing can arrive that a tick wait looks at, so the yield of each
    // polling pass becomes one sleep to the first millisecond of the tick.
    SleepUntil(MsForTick(TicksAt(Ms()) + n));
}

void Link::PauseSeconds(float seconds) { SleepUntil(DeadlineAfter(seconds)); }

int16_t Link::WriteByte(int32_t value) {
    const int64_t deadline = Ms() + 3000;
    const auto byte = static_cast<uint8_t>(value);
    for (int64_t now = Ms(); now < deadline; now = Ms()) {
        if (port.Write(CurrentHandle(), byte)) return 1;
        // A failed write is tried again as soon as the port may take a byte;
        // the wait sleeps rather than spins.
        port.WaitWritable(CurrentHandle(), ClampMs(deadline - Ms()));
    }
    return 0;
}

int16_t Link::ReadByte(uint8_t* address) {
    uint8_t byte = 0;
    if (!port.Read(CurrentHandle(), &byte)) return 0;
    *address = byte;
    ReceiveChecksum = static_cast<int16_t>((ReceiveChecksum + byte) & 0xFF);
    return 1;
}

int16_t Link::ReadReply(int32_t n, float seconds, uint8_t* address) {
    int32_t received = 0;
    const int64_t deadline = DeadlineAfter(seconds);
    for (int64_t now = Ms(); now < deadline; now = Ms()) {
        // The wait returns at once for a byte that is already there, and
        // saves a read that would find nothing while it is still on the line.
        port.WaitReadable(CurrentHandle(), ClampMs(deadline - now));
        if (Ms() >= deadline) break;
        if (ReadByte(address + received) && ++received >= n) return 1;
    }
    return 0;
}

int16_t Link::SendCommand(int32_t first, int32_t second) {
    RefreshPortStatus();
    const Frame frame = BuildFrame(first, second);
    // The frame goes out in one write when the port takes it whole; a byte
    // it does not take gets the retries of WriteByte, and a failed byte does
    // not stop the frame.
    const int32_t sent = port.WriteSome(CurrentHandle(), frame.data(), static_cast<int32_t>(frame.size()));
    int16_t last = sent == static_cast<int32_t>(frame.size()) ? 1 : 0;
    for (size_t i = static_cast<size_t>(sent < 0 ? 0 : sent); i < frame.size(); ++i) last = WriteByte(frame[i]);
    return last;
}

int16_t Link::PurgePort() {
    port.Purge(CurrentHandle());
    return 1;
}

int16_t Link::RefreshPortStatus() { return port.Status(CurrentHandle(), &Status) ? 1 : 0; }

bool Link::OpenSlot(int32_t slot, int32_t baud, uint32_t inQueue, uint32_t outQueue) {
    if (!IsPortSlot(slot)) return false;
    const Handle h = port.Open(slot + 1);
    PortHandles[slot] = h;
    return h != kNoPort && port.Setup(h, baud, inQueue, outQueue);
}

void Link::CloseSlot(int32_t slot) {
    if (!IsPortSlot(slot)) return;
    if (PortHandles[slot] != kNoPort) port.Close(PortHandles[slot]);
    PortHandles[slot] = kNoPort;
}

void Link::CloseCurrent(int32_t drainMs) {
    const Handle h = CurrentHandle();
    if (h == kNoPort) return;
    // Emptying the output queue would throw away whatever has not gone out
    // yet (on a pseudo-terminal, all of it): let it leave, discard only input.
    port.Drain(h, drainMs);
    port.PurgeInput(h);
    port.Close(h);
    SetComHandle(kNoPort);
}

int32_t Link::DrainInput(uint8_t* last) {
    int32_t count = 0;
    while (ReadByte(last)) ++count;
    return count;
}

}  // namespace adq
