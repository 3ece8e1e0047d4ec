#include "link.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "frame.h"

namespace adq {

namespace {

// A single wait never asks for more than the 32-bit count could express.
constexpr int64_t kLongestWaitMs = INT32_MAX;
// The longest sleep while a spread reply comes.
constexpr int64_t kSpreadStepMs = 100;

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

int64_t Link::DeadlineAfter(float seconds) { return DeadlineAfter(seconds, Ms()); }

int64_t Link::DeadlineAfter(float seconds, int64_t now) {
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
    quiet_ = false;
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

void Link::FollowCurrentPort() {
    const Handle h = CurrentHandle();
    if (h == rxPort_) return;
    rxHead_ = rxTail_ = 0;
    rxPort_ = h;
    lastReadEmptied_ = false;
    quiet_ = false;
}

void Link::ForgetReceived(Handle h) {
    if (h != rxPort_) return;
    rxHead_ = rxTail_ = 0;
    rxPort_ = kNoPort;
    lastReadEmptied_ = false;
    quiet_ = false;
}

int32_t Link::Buffered() {
    FollowCurrentPort();
    return rxTail_ - rxHead_;
}

int32_t Link::Take(uint8_t* out, int32_t n) {
    int32_t taken = 0;
    for (; taken < n && rxHead_ < rxTail_; ++taken) {
        const uint8_t byte = rx_[rxHead_++];
        out[taken] = byte;
        ReceiveChecksum = static_cast<int16_t>((ReceiveChecksum + byte) & 0xFF);
    }
    return taken;
}

int32_t Link::Fill() {
    FollowCurrentPort();
    if (rxHead_ == rxTail_) {
        rxHead_ = rxTail_ = 0;
    } else if (rxTail_ == kReceiveBufferBytes) {
        std::copy(rx_ + rxHead_, rx_ + rxTail_, rx_);
        rxTail_ -= rxHead_;
        rxHead_ = 0;
    }
    const int32_t room = kReceiveBufferBytes - rxTail_;
    if (room == 0) return 0;
    const int32_t got = std::clamp(port.ReadSome(CurrentHandle(), rx_ + rxTail_, room), 0, room);
    rxTail_ += got;
    lastReadEmptied_ = got < room;
    if (lastReadEmptied_) emptiedAtMs_ = Ms();
    return got;
}

int16_t Link::ReadByte(uint8_t* address) {
    quiet_ = false;
    if (Buffered() == 0 && Fill() == 0) return 0;
    Take(address, 1);
    return 1;
}

int32_t Link::Collect(uint8_t* out, int32_t n, int64_t deadline, int32_t behind, int64_t* readyAt) {
    int32_t got = 0;
    // Whether the bytes still to come are on their way right behind those
    // just read, with the port's queue empty since: then nothing is gained
    // by waking for each of them. Bytes still missing after their line time
    // are due any moment and are waited for one by one.
    bool onTheirWay = false;
    for (;;) {
        const int64_t now = Ms();
        if (now >= deadline) return got;
        got += Take(out + got, n - got);
        if (got >= n) {
            if (readyAt) *readyAt = now;
            return got;
        }
        const bool lineWait = onTheirWay && deadline - now > 1;
        if (lineWait) {
            // The last millisecond of the limit is left to WaitReadable, so
            // a byte that arrives before the deadline is never missed.
            port.WaitLineTime(CurrentHandle(), n - got, ClampMs(deadline - now - 1));
        } else {
            // Returns at once for a byte that is already there, and saves a
            // read that would find nothing while it is still on the line.
            port.WaitReadable(CurrentHandle(), ClampMs(deadline - now));
            const int64_t ready = Ms();
            if (ready >= deadline) return got;
            // A byte came while the link slept: the rest of the n and those
            // behind them come back to back at the earliest. Sleep their
            // line time, then take them all in one read. What was there at
            // once is read at once.
            const int32_t after = n - got - 1 + behind;
            if (after > 0 && (ready > now || behind > 0) && port.LineRate(CurrentHandle()) > 0) {
                // The last millisecond of the limit is left to WaitReadable.
                port.WaitLineTime(CurrentHandle(), after, ClampMs(deadline - ready - 1));
                Fill();
                const int32_t before = got;
                got += Take(out + got, n - got);
                if (got >= n) {
                    if (readyAt) *readyAt = behind > 0 && n - before == 1 ? ready : Ms();
                    return got;
                }
                // Still missing after their line time: due any moment, and
                // waited for one by one.
                onTheirWay = false;
                continue;
            }
        }
        onTheirWay = Fill() > 0 && lastReadEmptied_ && !lineWait;
    }
}

int32_t Link::Receive(uint8_t* out, int32_t n, int64_t deadline, const Pace& pace, int64_t* readyAt) {
    FollowCurrentPort();
    quiet_ = false;
    int32_t got = 0;
    const Handle h = CurrentHandle();
    const int32_t rate = port.LineRate(h);
    if (pace.workUs >= 0 && rate > 0 && n > 0 && Buffered() == 0) {
        // The whole reply's line time and the peer's work in one sleep,
        // leaving the last millisecond of the limit to the wait for bytes.
        const int64_t start = Ms();
        if (deadline - start > 1) {
            const int64_t lineUs = static_cast<int64_t>(n) * 10000000 / rate;
            port.WaitReplyTime(h, pace.behind, std::max(lineUs, pace.workUs) + replyMarginUs_,
                               ClampMs(deadline - start - 1));
            Fill();
            got = Take(out, n);
            // Whole: the margin may be a little less; not whole (the reply
            // came late, or a byte is missing): a little more, within a
            // byte's line time.
            const bool whole = got >= n && Buffered() >= pace.behind;
            const int64_t byteUs = 10000000 / rate;
            replyMarginUs_ = whole ? replyMarginUs_ - replyMarginUs_ / 16
                                   : std::min(replyMarginUs_ + byteUs / 32 + 1, byteUs);
            if (got >= n) {
                if (readyAt) *readyAt = std::min(Ms(), start + static_cast<int64_t>(n) * 10000 / rate);
                quiet_ = Buffered() == 0 && lastReadEmptied_;
                return got;
            }
        }
    } else if (pace.spreadMs > 0 && n > 1) {
        // A first byte from the receive buffer says nothing of what waits in
        // the port: look there before sleeping.
        const bool fromBuffer = Buffered() > 0;
        got = Collect(out, 1, deadline, 0, nullptr);
        if (got < 1) return got;
        SleepThroughSpread(n - 1, pace.spreadMs, deadline, !fromBuffer);
    }
    got += Collect(out + got, n - got, deadline, got > 0 ? 0 : pace.behind, readyAt);
    quiet_ = got >= n && Buffered() == 0 && lastReadEmptied_;
    return got;
}

void Link::SleepThroughSpread(int32_t rest, int64_t spreadMs, int64_t deadline, bool looked) {
    // The peer sends the rest as it works: sleep until the last can be
    // there and read what came, in steps of at most kSpreadStepMs, so that
    // a peer quicker than its model (or a stream that has run ahead) is
    // never kept waiting long and the port's queue cannot fill meanwhile.
    // The last millisecond of the limit is left to the wait for bytes.
    const int64_t until = Ms() + spreadMs;
    while (Buffered() < rest) {
        if (!looked) {
            Fill();
            looked = true;
            continue;
        }
        const int64_t now = Ms();
        const int64_t to = std::min({until, now + kSpreadStepMs, deadline - 1});
        if (to <= now) break;
        SleepUntil(to);
        Fill();
    }
}

int16_t Link::ReadReply(int32_t n, float seconds, uint8_t* address) {
    if (n <= 0) return Ms() < DeadlineAfter(seconds) ? 1 : 0;
    return Receive(address, n, DeadlineAfter(seconds)) >= n ? 1 : 0;
}

int16_t Link::SendCommand(int32_t first, int32_t second) {
    // Whatever is sent may make the peer speak.
    quiet_ = false;
    // No status refresh before the frame: nothing reads its figures here,
    // and the POSIX port has no error state that a write would need cleared.
    const Frame frame = BuildFrame(first, second);
    // The frame goes out in one write when the port takes it whole; a byte
    // it does not take gets the retries of WriteByte, and a failed byte does
    // not stop the frame.
    const int32_t sent = port.WriteSome(CurrentHandle(), frame.data(), static_cast<int32_t>(frame.size()));
    int16_t last = sent == static_cast<int32_t>(frame.size()) ? 1 : 0;
    for (size_t i = static_cast<size_t>(sent < 0 ? 0 : sent); i < frame.size(); ++i) last = WriteByte(frame[i]);
    return last;
}

int32_t Link::DiscardStale(uint8_t* last, float seconds) {
    if (quiet_ && Buffered() == 0) return 0;
    return DrainInput(last, seconds);
}

bool Link::InputBeyond(uint32_t limit) {
    FollowCurrentPort();
    const Handle h = CurrentHandle();
    const int32_t rate = port.LineRate(h);
    if (lastReadEmptied_ && rate > 0) {
        // Whole milliseconds since the read, and one more for the part of
        // a millisecond that the clock does not show.
        const int64_t ms = Ms() - emptiedAtMs_ + 1;
        if (ms >= 0 && ms < kLongestWaitMs / rate && static_cast<uint64_t>(ms * rate / 10000 + 1) <= limit)
            return false;
    }
    uint32_t waiting = 0;
    return port.InputWaiting(h, &waiting) && waiting > limit;
}

int16_t Link::PurgePort() {
    port.Purge(CurrentHandle());
    FollowCurrentPort();
    rxHead_ = rxTail_ = 0;
    return 1;
}

int16_t Link::RefreshPortStatus() {
    if (!port.Status(CurrentHandle(), &Status)) return 0;
    Status.inQueue += static_cast<uint32_t>(Buffered());
    return 1;
}

bool Link::OpenSlot(int32_t slot, int32_t baud, uint32_t inQueue, uint32_t outQueue) {
    if (!IsPortSlot(slot)) return false;
    const Handle h = port.Open(slot + 1);
    PortHandles[slot] = h;
    return h != kNoPort && port.Setup(h, baud, inQueue, outQueue);
}

void Link::CloseSlot(int32_t slot) {
    if (!IsPortSlot(slot)) return;
    if (PortHandles[slot] != kNoPort) {
        port.Close(PortHandles[slot]);
        ForgetReceived(PortHandles[slot]);
    }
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
    ForgetReceived(h);
    SetComHandle(kNoPort);
}

int32_t Link::DrainInput(uint8_t* last, float seconds) {
    const int64_t deadline = DeadlineAfter(seconds);
    int32_t count = 0;
    bool looked = false;
    for (;;) {
        while (count < kDrainMaxBytes && Buffered() > 0) count += Take(last, 1);
        if (count >= kDrainMaxBytes || (looked && Ms() >= deadline)) break;
        // What is waiting is read at least once, whatever the limit.
        if (Fill() == 0) break;
        looked = true;
    }
    return count;
}

}  // namespace adq
