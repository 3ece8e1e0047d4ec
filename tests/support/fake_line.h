// A scripted peer on a fake serial port, with a clock that advances only when
// the code under test waits: protocol tests run in milliseconds whatever
// time limits they exercise.
//
//   FakeLine line;
//   line.Expect({0x81, 0x00, 0x81}).Reply({0x81, 0x56, 0x34, 0x12});
//   ...
//   EXPECT_EQ(line.Transcript(), ">> 81 00 81\n<< 81 56 34 12\n");
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "link.h"
#include "port.h"

namespace adq::test {

class FakeLine final : public Port, public Clock {
public:
    using Bytes = std::vector<uint8_t>;

    // One step of the script: once the host has written `expect` (in order,
    // since the previous step), `reply` starts to arrive `delayMs` later, one
    // byte every `gapMs`.
    struct Step {
        Bytes expect;
        Bytes reply;
        int64_t delayMs = 1;
        int64_t gapMs = 0;
    };

    class StepRef {
    public:
        StepRef(FakeLine& line, size_t index) : line_(line), index_(index) {}
        StepRef& Reply(Bytes reply, int64_t delayMs = 1, int64_t gapMs = 0);
    private:
        FakeLine& line_;
        size_t index_;
    };

    explicit FakeLine(int64_t startMs = 1000) : now_(startMs) {}

    // Script.
    StepRef Expect(Bytes expect);
    // Bytes that arrive `delayMs` from now, unasked.
    void Arrive(Bytes bytes, int64_t delayMs = 0, int64_t gapMs = 0);
    // From now on a peer that sends faster than the host reads: every read
    // finds bytes of `byte` waiting, as many as it asks for (a read never
    // leaves the queue empty), a byte read at least kFloodBytesPerRead at a
    // time, and waits for input end at once. The flood dries
    // up after kFloodReads reads, so a host that reads for ever shows as a
    // test failure (see floodDried) rather than a hang.
    void Flood(uint8_t byte) {
        floodByte_ = byte;
        flooding_ = true;
        floodReads_ = 0;
    }
    void EndFlood() { flooding_ = false; }
    static constexpr size_t kFloodReads = 100000;
    static constexpr int32_t kFloodBytesPerRead = 64;
    bool floodDried = false;
    // A free-form peer, called with every byte the host writes (after the
    // script, if any, has run out).
    std::function<void(FakeLine&, uint8_t)> peer;

    // Faults.
    bool openFails = false;
    bool setupFails = false;
    bool writesFail = false;
    // Device numbers whose Open fails.
    std::set<int> missingDevices;
    // Writes fail (a full output queue) until the clock reaches this; a
    // WaitWritable meanwhile ends when the queue would take a byte again.
    int64_t writesBlockedUntilMs = 0;

    // How often the host called Write and Read: a loop that polls instead of
    // waiting shows here as thousands of calls.
    size_t writeCalls = 0;
    size_t readCalls = 0;   // Read and ReadSome
    size_t lineWaits = 0;   // WaitLineTime
    size_t statusCalls = 0; // Status and InputWaiting

    // What happened.
    struct Event {
        char dir;  // '>' host to unit, '<' unit to host
        uint8_t byte;
        int64_t ms;
        int32_t baud;
    };
    std::vector<Event> events;
    std::vector<std::string> calls;  // "open COM1", "setup 300", "purge", "purge input", "drain", "close"
    int32_t baud = 0;                // line rate of the last Setup
    bool scriptDone() const { return next_ >= script_.size(); }
    // Bytes the host wrote that no step expected.
    std::vector<uint8_t> unexpected;
    // Written bytes take their line time at the rate of the last Setup to
    // leave the port; those still inside it when the port closes are lost.
    size_t cutAtClose = 0;

    // Host to unit bytes as ">> .." lines, unit to host as "<< .." lines.
    std::string Transcript() const;
    // Only the host's bytes, as hex separated by blanks.
    std::string Written() const;
    size_t OpenHandles() const { return open_.size(); }
    size_t PendingBytes() const { return arrivals_.size(); }

    void Advance(int64_t ms) { now_ += ms; }

    // Opens COM1 on this line into slot 0 of `link` and makes it current,
    // as a sign-on leaves it, so a test can talk without signing on.
    void OpenCurrentPort(Link& link) {
        link.CurrentPort = 0;
        link.PortHandles[0] = Open(1);
    }

    // Port.
    Handle Open(int number) override;
    bool Setup(Handle h, int32_t baud, uint32_t inQueue, uint32_t outQueue) override;
    void Close(Handle h) override;
    bool Write(Handle h, uint8_t byte) override;
    bool Read(Handle h, uint8_t* byte) override;
    int32_t ReadSome(Handle h, uint8_t* bytes, int32_t n) override;
    void Purge(Handle h) override;
    void PurgeInput(Handle h) override;
    // Waits, at most `ms`, until the written bytes have left.
    void Drain(Handle h, int32_t ms) override;
    bool Status(Handle h, PortStatus* status) override;
    void WaitReadable(Handle h, int32_t ms) override;
    void WaitWritable(Handle h, int32_t ms) override;
    // Advances the clock by the line time of `count` bytes at the rate of the
    // last Setup, in whole milliseconds rounded down (at once before any
    // Setup).
    void WaitLineTime(Handle h, int32_t count, int32_t ms) override;
    // The same with `extraUs` more, the sum rounded down to milliseconds.
    void WaitReplyTime(Handle h, int32_t count, int64_t extraUs, int32_t ms) override;
    int32_t LineRate(Handle h) override { return IsOpen(h) ? baud : 0; }

    // Clock.
    int64_t NowMs() override { return now_; }
    void SleepMs(int32_t ms) override { now_ += ms > 0 ? ms : 0; }

private:
    struct Arrival {
        int64_t at;
        uint8_t byte;
    };
    bool IsOpen(Handle h) const { return open_.count(h) != 0; }
    // Whether the flood still runs; counts the read.
    bool FloodRead();
    void Schedule(const Bytes& bytes, int64_t delayMs, int64_t gapMs);

    int64_t now_;
    std::vector<Step> script_;
    size_t next_ = 0;
    Bytes sinceStep_;
    std::deque<Arrival> arrivals_;
    std::set<Handle> open_;
    Handle nextHandle_ = 10;
    bool flooding_ = false;
    uint8_t floodByte_ = 0;
    size_t floodReads_ = 0;
    double outputLeavesMs_ = 0;  // when the last written byte has left the port
};

// A fake line with a link of its own, for a case that needs a clean slate:
//
//   auto&& [line, link] = FreshLink(FreshLink::kOpen, 0.5);
//
// gives a link whose current port is open (as after sign-on's open) and
// whose reply time-out is 0.5 s.
struct FreshLink {
    enum PortState { kClosed, kOpen };
    FakeLine line;
    Link link{line, line};

    explicit FreshLink(PortState port = kClosed, double replyTimeout = 0.0) {
        if (port == kOpen) line.OpenCurrentPort(link);
        link.ReplyTimeout = replyTimeout;
    }
    FreshLink(const FreshLink&) = delete;
    FreshLink& operator=(const FreshLink&) = delete;
};

}  // namespace adq::test
