/*
 * Plays the far end of a serial port on a simulated clock. Written bytes are matched against the
 * script, and a completed step queues its reply with an arrival time for each byte. Reads hand out
 * only what is due at the current time, and the waits move the clock forward, so no real time
 * passes. Both directions are logged as events, from which the transcripts are built. Open must
 * come first, since other calls do little with an unknown handle, and line times need the rate
 * from a successful Setup.
 */
#include "fake_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace adq::test {

// Looks the step up by index because a later Expect may reallocate script_, which would leave a
// stored reference dangling.
FakeLine::StepRef& FakeLine::StepRef::Reply(Bytes reply, int64_t delayMs, int64_t gapMs) {
    auto& step = line_.script_[index_];
    step.reply = std::move(reply);
    step.delayMs = delayMs;
    step.gapMs = gapMs;
    return *this;
}

FakeLine::StepRef FakeLine::Expect(Bytes expect) {
    script_.push_back(Step{std::move(expect), {}, 1, 0});
    return StepRef(*this, script_.size() - 1);
}

void FakeLine::Schedule(const Bytes& bytes, int64_t delayMs, int64_t gapMs) {
    int64_t at = now_ + delayMs;
    // New bytes never start before the last one queued. This keeps arrivals_ in time order, so the
    // readers need to check only its front. With the clock at 1000, delay 1 and gap 2, three bytes
    // arrive at 1001, 1003 and 1005.
    if (!arrivals_.empty()) at = std::max(at, arrivals_.back().at);
    for (uint8_t b : bytes) {
        arrivals_.push_back({at, b});
        at += gapMs;
    }
}

void FakeLine::Arrive(Bytes bytes, int64_t delayMs, int64_t gapMs) { Schedule(bytes, delayMs, gapMs); }

std::string FakeLine::Transcript() const {
    std::string out;
    char last = 0;
    for (const auto& e : events) {
        // A line starts only when the direction changes; the initial 0 matches neither direction
        // and also marks an empty log.
        if (e.dir != last) {
            if (last) out += '\n';
            out += e.dir;
            out += e.dir;
            last = e.dir;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", e.byte);
        out += hex;
    }
    if (last) out += '\n';
    return out;
}

std::string FakeLine::Written() const {
    std::string out;
    for (const auto& e : events) {
        if (e.dir != '>') continue;
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", e.byte);
        out += hex;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

Handle FakeLine::Open(int number) {
    calls.push_back("open COM" + std::to_string(number));
    if (openFails || missingDevices.count(number)) return kNoPort;
    const Handle h = nextHandle_++;
    open_.insert(h);
    return h;
}

bool FakeLine::Setup(Handle h, int32_t rate, uint32_t, uint32_t) {
    calls.push_back("setup " + std::to_string(rate));
    if (!IsOpen(h) || setupFails) return false;
    baud = rate;
    return true;
}

void FakeLine::Close(Handle h) {
    calls.push_back("close");
    // A byte takes ten bit times, or 10000 / baud ms, and one partly sent counts as cut. At 300
    // baud with 50 ms left, 1.5 bytes round up to 2.
    if (IsOpen(h) && baud > 0 && outputLeavesMs_ > static_cast<double>(now_))
        cutAtClose += static_cast<size_t>(std::ceil((outputLeavesMs_ - static_cast<double>(now_)) * baud / 10000.0));
    outputLeavesMs_ = 0;
    open_.erase(h);
}

bool FakeLine::Write(Handle h, uint8_t byte) {
    ++writeCalls;
    if (!IsOpen(h) || writesFail || now_ < writesBlockedUntilMs) return false;
    events.push_back({'>', byte, now_, baud});
    // A byte starts leaving once the previous one is out, or now if the port is idle. At 300 baud,
    // two bytes written at 1000 are out at about 1033.3 and 1066.7.
    if (baud > 0) outputLeavesMs_ = std::max(outputLeavesMs_, static_cast<double>(now_)) + 10000.0 / baud;
    if (next_ < script_.size()) {
        sinceStep_.push_back(byte);
        const Step& step = script_[next_];
        const size_t n = sinceStep_.size();
        // The size is tested first so that an empty expect is not indexed. A wrong byte is taken
        // back out and the bytes matched before it still count: for 81 00 81, writing 81 05 00 81
        // completes the step and leaves 05 in unexpected.
        if (n > step.expect.size() || sinceStep_[n - 1] != step.expect[n - 1]) {
            unexpected.push_back(byte);
            sinceStep_.pop_back();
        } else if (n == step.expect.size()) {
            Schedule(step.reply, step.delayMs, step.gapMs);
            sinceStep_.clear();
            ++next_;
        }
        return true;
    }
    if (peer) peer(*this, byte);
    else unexpected.push_back(byte);
    return true;
}

// The read after the last allowed one ends the flood and falls through to the ordinary arrivals,
// which stay queued meanwhile.
bool FakeLine::FloodRead() {
    if (!flooding_) return false;
    if (++floodReads_ <= kFloodReads) return true;
    flooding_ = false;
    floodDried = true;
    return false;
}

bool FakeLine::Read(Handle h, uint8_t* byte) {
    ++readCalls;
    if (!IsOpen(h)) return false;
    if (FloodRead()) {
        *byte = floodByte_;
        events.push_back({'<', *byte, now_, baud});
        return true;
    }
    if (arrivals_.empty() || arrivals_.front().at > now_) return false;
    *byte = arrivals_.front().byte;
    arrivals_.pop_front();
    events.push_back({'<', *byte, now_, baud});
    return true;
}

int32_t FakeLine::ReadSome(Handle h, uint8_t* bytes, int32_t n) {
    ++readCalls;
    if (!IsOpen(h)) return 0;
    int32_t got = 0;
    if (FloodRead()) {
        for (; got < n; ++got) {
            bytes[got] = floodByte_;
            events.push_back({'<', floodByte_, now_, baud});
        }
        return got;
    }
    for (; got < n && !arrivals_.empty() && arrivals_.front().at <= now_; ++got) {
        bytes[got] = arrivals_.front().byte;
        arrivals_.pop_front();
        events.push_back({'<', bytes[got], now_, baud});
    }
    return got;
}

// Drops only bytes that have already arrived; replies scheduled for later still come.
void FakeLine::Purge(Handle h) {
    calls.push_back("purge");
    if (!IsOpen(h)) return;
    while (!arrivals_.empty() && arrivals_.front().at <= now_) arrivals_.pop_front();
}

void FakeLine::PurgeInput(Handle h) {
    calls.push_back("purge input");
    if (!IsOpen(h)) return;
    while (!arrivals_.empty() && arrivals_.front().at <= now_) arrivals_.pop_front();
}

void FakeLine::Drain(Handle h, int32_t ms) {
    calls.push_back("drain");
    if (!IsOpen(h) || ms <= 0) return;
    // Rounded up because the clock counts whole milliseconds: output gone at 1033.3 is waited for
    // until 1034.
    const auto left = static_cast<int64_t>(std::ceil(outputLeavesMs_));
    if (left > now_) now_ = std::min(now_ + ms, left);
}

bool FakeLine::Status(Handle h, PortStatus* status) {
    ++statusCalls;
    if (!IsOpen(h)) return false;
    status->inQueue = static_cast<uint32_t>(
        std::count_if(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) { return a.at <= now_; }));
    if (flooding_) status->inQueue += 4096;  // a full queue
    status->outQueue = 0;
    return true;
}

// Stops at the first arrival if that comes before the limit. The max keeps the clock from running
// backwards when the byte is already due.
void FakeLine::WaitReadable(Handle h, int32_t ms) {
    const int64_t until = now_ + std::max<int32_t>(ms, 0);
    if (IsOpen(h) && flooding_) return;
    if (IsOpen(h) && !arrivals_.empty() && arrivals_.front().at < until)
        now_ = std::max(now_, arrivals_.front().at);
    else
        now_ = until;
}

void FakeLine::WaitLineTime(Handle h, int32_t count, int32_t ms) {
    ++lineWaits;
    if (!IsOpen(h) || baud <= 0 || count <= 0 || ms <= 0) return;
    now_ += std::min<int64_t>(ms, static_cast<int64_t>(count) * 10000 / baud);
}

void FakeLine::WaitReplyTime(Handle h, int32_t count, int64_t extraUs, int32_t ms) {
    ++lineWaits;
    if (!IsOpen(h) || baud <= 0 || count < 0 || ms <= 0) return;
    // Adds in microseconds before rounding. Four bytes at 9600 baud take 4166 us, and 900 extra
    // make 5066, so 5 ms; rounding each part first would give 4. A count of 0 waits for the extra
    // time alone.
    const int64_t us = static_cast<int64_t>(count) * 10000000 / baud + std::max<int64_t>(extraUs, 0);
    now_ += std::min<int64_t>(ms, us / 1000);
}

// Ends early only when a block is lifted within the limit; otherwise the full time passes.
void FakeLine::WaitWritable(Handle h, int32_t ms) {
    const int64_t until = now_ + std::max<int32_t>(ms, 0);
    if (IsOpen(h) && !writesFail && now_ < writesBlockedUntilMs)
        now_ = std::min(until, writesBlockedUntilMs);
    else
        now_ = until;
}

}  // namespace adq::test
