// The library's port and clock joined to the simulator's unit model, for
// tests that run whole sessions of the real protocol code against the
// independent model of the unit on a virtual clock: no pseudo-terminal, no
// process, no wall-clock time, and the same bytes every run.
//
//   ModelLine line({"--version", "101", "--drop", "0.01"});  // z90sim's options
//   Link link(line, line);
//   DeviceBlock block = ConsoleBlock();
//   ASSERT_EQ(SignOn(link, &block), 1);
//
// COM1 is the unit; other ports do not exist. The clock moves only when the
// library waits, and then straight to the next thing the unit or the line
// does. Bytes leave the host at once; the unit's bytes arrive when their last
// bit has crossed the line (its pacing), through the line's faults.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "faults.h"
#include "options.h"
#include "port.h"
#include "unit.h"

namespace adq::test {

class ModelLine final : public Port, public Clock {
public:
    // `options` as z90sim takes them on its command line, without --link.
    explicit ModelLine(const std::vector<std::string>& options = {});

    z90sim::Unit& unit() { return unit_; }
    // What the unit understood and what befell the line, one line per note:
    // "12.345678 frame 86 00 86: version".
    const std::vector<std::string>& notes() const { return notes_; }
    std::string Notes() const;
    // The line has dropped (a disconnect fault): the device is gone.
    bool down() const { return down_; }
    size_t OpenHandles() const { return open_.size(); }
    // Seconds on the unit's clock.
    double Seconds() const { return static_cast<double>(now_ - startMs_) / 1000.0; }

    // Port.
    Handle Open(int number) override;
    bool Setup(Handle h, int32_t baud, uint32_t inQueue, uint32_t outQueue) override;
    void Close(Handle h) override;
    bool Write(Handle h, uint8_t byte) override;
    bool Read(Handle h, uint8_t* byte) override;
    void Purge(Handle h) override;
    void Drain(Handle h, int32_t ms) override;
    bool Status(Handle h, PortStatus* status) override;
    void WaitReadable(Handle h, int32_t ms) override;
    void WaitWritable(Handle h, int32_t ms) override;
    // Line times at the rate of the last Setup, in whole milliseconds
    // rounded down, as the fake line sleeps them.
    void WaitLineTime(Handle h, int32_t count, int32_t ms) override { WaitReplyTime(h, count, 0, ms); }
    void WaitReplyTime(Handle h, int32_t count, int64_t extraUs, int32_t ms) override;
    int32_t LineRate(Handle h) override { return IsOpen(h) ? HostBaud() : 0; }

    // Clock.
    int64_t NowMs() override { return now_; }
    void SleepMs(int32_t ms) override { now_ += ms > 0 ? ms : 0; }

private:
    static z90sim::Options Parse(const std::vector<std::string>& options);
    bool IsOpen(Handle h) const { return !down_ && open_.count(h) != 0; }
    int HostBaud() const { return open_.empty() || down_ ? 0 : baud_; }
    // Runs the unit and the line up to the clock's time.
    void Catch();
    void Step(double t);
    void Note(double t, const std::string& text);
    // The next millisecond at which the unit or the line does something.
    int64_t NextWakeMs() const;

    z90sim::Options options_;
    z90sim::Unit unit_;
    z90sim::FaultInjector faults_;
    int64_t startMs_ = 1000;
    int64_t now_ = 1000;
    std::set<Handle> open_;
    Handle nextHandle_ = 10;
    int32_t baud_ = 0;
    std::deque<uint8_t> rx_;  // bytes waiting to be read by the host
    double closeAt_ = -1;     // when a disconnect that has begun drops the line
    bool down_ = false;
    std::vector<std::string> notes_;
};

}  // namespace adq::test
