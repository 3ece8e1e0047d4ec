/*
 * Runs the sign-on, status and close calls against a simulated serial line, checking the bytes
 * sent, the port calls made, the time taken and the state left in the link and the parameter
 * block. The exact byte sequence is pinned once with a scripted exchange; most other tests attach
 * a FakeUnit, which answers as the line's peer and can be told to misbehave. Unit and host share
 * one FakeLine: the unit notices a reopened port by counting "open" entries in the call log, so
 * tests that clear the log or open extra ports affect both sides. Time is read from the link's own
 * clock, which is why limits can be stated in milliseconds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "device_blocks.h"
#include "fake_line.h"
#include "fake_unit.h"
#include "link.h"
#include "conversion.h"
#include "scanning.h"
#include "settings.h"
#include "signon.h"

namespace adq {
namespace {

using test::ConsoleBlock;
using test::FakeLine;
using test::FreshLink;
using test::FakeUnit;

// Shared fixture; GoogleTest builds a new one for each test. The line must stay declared before
// the link, because members are initialised in declaration order and the link is built on the
// line.
struct SignOnTest : ::testing::Test {
    FakeLine line;
    Link link{line, line};
    DeviceBlock block = ConsoleBlock();

    // Matches whole log entries, so "open COM1" does not also count an open of COM10.
    int Count(const std::string& call) const {
        return static_cast<int>(std::count(line.calls.begin(), line.calls.end(), call));
    }
    // Wake-up bytes: the host's bytes before its first baud-switch byte.
    int WakeBytes() const {
        // Stops at the first 0x88 because later zeros belong to the baud code and the settings,
        // not to the wake-up. The checks inside the loop also make sure that nothing but 0x00 at
        // 300 baud went out before it.
        int n = 0;
        for (const auto& e : line.events) {
            if (e.dir != '>') continue;
            if (e.byte == 0x88) break;
            EXPECT_EQ(e.byte, 0);
            EXPECT_EQ(e.baud, 300);
            ++n;
        }
        return n;
    }
    // Measures on the link's clock instead of wall time, so a wait of many seconds can be compared
    // to the exact millisecond.
    int64_t Elapsed(const std::function<void()>& f) {
        const int64_t start = link.Ms();
        f();
        return link.Ms() - start;
    }
};

// ---- The sign-on of the console program's defaults, byte by byte -----------------

TEST_F(SignOnTest, ConsoleDefaultsByteForByte) {
    // The script follows the steps of the sign-on: a wake-up byte answered by 3, the baud-switch
    // byte with its code and echo, a zero and four settings frames with a three-byte read-back,
    // then five interval and scan-list frames followed by the version request. Each frame is two
    // bytes and the low byte of their sum, for example 83 1E A1.
    line.Expect({0x00}).Reply({0x03});
    line.Expect({0x88, 0x00}).Reply({0x00});
    line.Expect({0x00, 0x00, 0x87, 0x87, 0xA1, 0x00, 0xA1, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00}).Reply({0x00, 0x87, 0xA1});
    line.Expect({0x83, 0x1E, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x86, 0x00,
                 0x86})
        .Reply({0x86, 100});
    // Stale values on purpose: the checks below pass only if the sign-on clears the buffer count
    // and restarts the receive checksum.
    link.BufferCount = 17;
    link.ReceiveChecksum = 99;

    int16_t result = 0;
    const int64_t ms = Elapsed([&] { result = SignOn(link, &block); });
    ASSERT_EQ(result, 1);
    EXPECT_TRUE(line.unexpected.empty());
    EXPECT_TRUE(line.scriptDone());
    EXPECT_EQ(line.Transcript(),
              ">> 00\n<< 03\n>> 88 00\n<< 00\n"
              ">> 00 00 87 87 A1 00 A1 01 02 03 00 00 00\n<< 00 87 A1\n"
              ">> 83 1E A1 00 00 00 00 00 00 00 00 00 00 00 00 86 00 86\n<< 86 64\n");
    // Wake-up, baud switch and echo at 300 baud; everything after the reopen at 9600.
    for (size_t i = 0; i < line.events.size(); ++i) EXPECT_EQ(line.events[i].baud, i < 5 ? 300 : 9600) << i;
    // The port is opened twice because the line changes speed: once at 300 baud for wake-up and
    // echo, then again at the working rate once the echo has come.
    const std::vector<std::string> calls = {"open COM1", "setup 300", "purge", "close", "open COM1", "setup 9600", "purge"};
    EXPECT_EQ(line.calls, calls);

    // The rate divider is split over two mode bytes. 19531.25 / 10 is 1953.125, so the divider is
    // 1953 or 0x7A1: 0xA1 goes into ModeRate and the 7 into the low bits of ModeFlags. The block
    // then gets back the rate this divider really gives, 10.00064.
    EXPECT_EQ(block.ModeRate, 0xA1);
    EXPECT_EQ(block.ModeFlags, 0x87);
    EXPECT_EQ(block.ModeGain, 0);
    EXPECT_EQ(block.SampleRate, static_cast<float>(19531.25 / 1953));
    EXPECT_FLOAT_EQ(block.SampleRate, 10.00064f);
    EXPECT_EQ(block.Version, 100);
    EXPECT_EQ(link.CurrentPort, 0);
    EXPECT_NE(link.PortHandles[0], kNoPort);
    EXPECT_EQ(link.BufferCount, 0);
    // Sums the baud echo, the three read-back bytes and the version reply: 530, which leaves 18 in
    // a byte. The 3 received at wake-up is not part of it.
    EXPECT_EQ(link.ReceiveChecksum, (0x00 + 0x00 + 0x87 + 0xA1 + 0x86 + 0x64) % 256);
    EXPECT_DOUBLE_EQ(link.ReplyTimeout, 1.0 / block.SampleRate + 2.0);
    // Waits of 5, 2, 5 and 4 ticks, each more than one tick less than its
    // count, and 0.2 s of quiet checks; the fake line costs a millisecond a reply.
    EXPECT_GT(ms, 12 * 10000 / 182 + 200);
    // The upper bound is the full 16 ticks (16 * 10000 / 182 = 879 ms), the 200 ms of quiet
    // checks, 60 ms for replies and two spare ticks.
    EXPECT_LT(ms, 879 + 200 + 60 + 2 * 55);
    EXPECT_EQ(line.OpenHandles(), 1u);
}

// The mode bytes in the block are results of a sign-on, not inputs. Filling them with -1234
// beforehand must leave the whole exchange unchanged.
TEST_F(SignOnTest, LeftoverModeBytesMakeNoDifference) {
    std::string transcripts[2];
    for (int i = 0; i < 2; ++i) {
        // Binding with auto&& keeps the temporary alive for the rest of the loop body, so both
        // names stay valid. The unit is declared after it and is therefore destroyed first, while
        // the line it detaches from still exists.
        auto&& [fresh, l] = FreshLink();
        FakeUnit unit(fresh);
        DeviceBlock b = ConsoleBlock();
        if (i == 1) b.ModeRate = b.ModeFlags = b.ModeGain = -1234;
        ASSERT_EQ(SignOn(l, &b), 1);
        transcripts[i] = fresh.Transcript();
    }
    EXPECT_EQ(transcripts[0], transcripts[1]);
}

TEST_F(SignOnTest, RealisedRates) {
    // The dividers here are 1953, 195 and 19, for example 19531.25 / 19 = 1027.9606. Feeding the
    // realised rate back in must find the same divider even though the float holds it only
    // approximately; otherwise the rate would drift with each sign-on.
    const std::pair<float, float> cases[] = {{10.0f, 10.00064f}, {100.0f, 100.16026f}, {1027.0f, 1027.9606f}};
    for (auto [asked, realised] : cases) {
        auto&& [fresh, l] = FreshLink();
        FakeUnit unit(fresh);
        DeviceBlock b = ConsoleBlock();
        b.SampleRate = asked;
        ASSERT_EQ(SignOn(l, &b), 1) << asked;
        EXPECT_FLOAT_EQ(b.SampleRate, realised);
        // Signing on again with the realised rate keeps it.
        ASSERT_EQ(SignOn(l, &b), 1);
        EXPECT_FLOAT_EQ(b.SampleRate, realised);
    }
}

TEST_F(SignOnTest, EveryBaudCodeSwitchesAfterTheEcho) {
    for (int16_t code = 0; code < kBaudCodes; ++code) {
        SCOPED_TRACE(code);
        auto&& [fresh, l] = FreshLink();
        FakeUnit unit(fresh);
        DeviceBlock b = ConsoleBlock();
        b.BaudCode = code;
        ASSERT_EQ(SignOn(l, &b), 1);
        // Entry 5 is the second set-up, after open, set-up, purge, close and open.
        EXPECT_EQ(fresh.calls[5], "setup " + std::to_string(kBaudTable[code]));
        const auto& e = fresh.events;
        // 0x00, 0x88, the code and its echo at 300 baud, then the working rate.
        ASSERT_GE(e.size(), 6u);
        EXPECT_EQ(e[2].byte, 0x88);
        EXPECT_EQ(e[3].byte, code);
        EXPECT_EQ(e[4].byte, code);
        EXPECT_EQ(e[4].dir, '<');
        for (size_t i = 5; i < e.size(); ++i) ASSERT_EQ(e[i].baud, kBaudTable[code]) << i;
        // The interval count depends on the baud code, since the counting rate halves with each
        // step. Two seconds come to 7811 (131 + 30 * 256) at code 0 but only 243 at code 5, so
        // sending the count of another code would give a wrong scan interval.
        const IntervalBytes n = ComputeIntervalBytes(2.0, code, -1);
        EXPECT_EQ(unit.scanList[0], n.lo);
        EXPECT_EQ(unit.scanList[1], n.mid);
    }
}

TEST_F(SignOnTest, SettingsAndScanListFrames) {
    FakeUnit unit(line);
    block.SampleRate = 1027.0f;
    block.Gain = 8;
    block.StandBy = 1;
    block.WordLength = 2;
    block.Polarity = 0;
    block.RemoteAveraging = 0x1234;  // its low byte goes out, not its logarithm
    block.Filter = 1;
    block.CounterPreset = 0;
    // 0x123 does not fit in a byte; the expected frames below carry just its low byte, 0x23.
    const int16_t codes[6] = {0x00F, 0x10, 0x123, 0x45, 0x67, 0x7F};
    std::copy(std::begin(codes), std::end(codes), block.ScanCodes);
    ASSERT_EQ(SignOn(link, &block), 1);
    // Four frames, each closed by its sum: 0x0D + 0x10 = 0x1D, then the divider 0x13 with a zero,
    // the averaging byte 0x34 with the filter, and a frame of zeros.
    const FakeUnit::Bytes settings = {0x0D, 0x10, 0x1D, 0x13, 0x00, 0x13, 0x34, 0x01, 0x35, 0x00, 0x00, 0x00};
    EXPECT_EQ(unit.settings, settings);
    // The three count bytes come first, low to high, followed by the six scan codes and a zero.
    // The frames cut across these groups: the high count byte shares the second frame with the
    // first scan code.
    const FakeUnit::Bytes scanList = {36, 38, 36 + 38, 0x00, 0x0F, 0x0F, 0x10, 0x23, 0x33, 0x45, 0x67, 0xAC, 0x7F, 0x00, 0x7F};
    EXPECT_EQ(unit.scanList, scanList);
}

// ---- The scan-interval count -------------------------------------------------------

TEST(IntervalTest, TwoSecondsOnBothBases) {
    // The count is the number of periods less one, with the fraction cut off. With a negative
    // preset, 2 s * 3906.25 = 7812.5, giving 7811 = 30 * 256 + 131; with preset 0, 2 s * 4882.8125
    // = 9765.625, giving 9764 = 38 * 256 + 36.
    const IntervalBytes slow = ComputeIntervalBytes(2.0, 0, -1);
    EXPECT_EQ(slow.lo, 131);
    EXPECT_EQ(slow.mid, 30);
    EXPECT_EQ(slow.hi, 0);
    const IntervalBytes fast = ComputeIntervalBytes(2.0, 0, 0);
    EXPECT_EQ(fast.lo, 36);
    EXPECT_EQ(fast.mid, 38);
    EXPECT_EQ(fast.hi, 0);
    const IntervalBytes slowest = ComputeIntervalBytes(2.0, 5, -1);  // 122.0703125 periods a second
    EXPECT_EQ(slowest.lo, 243);
    EXPECT_EQ(slowest.mid, 0);
    EXPECT_EQ(slowest.hi, 0);
}

TEST(IntervalTest, RoundedIntervalsMapBackToTheirCount) {
    // An interval of (N + 1) / H seconds, as the scan-time check rounds it,
    // gives back N.
    for (int32_t preset : {-1, 0}) {
        for (int16_t code = 0; code < kBaudCodes; ++code) {
            const double h = (preset < 0 ? 3906.25 : 4882.8125) / (1 << code);
            // Steps through 0, 1, 2, 4, 7, 11 and so on, growing by about half each time, which
            // covers the 24-bit range of the three count bytes without trying every value.
            for (int64_t n = 0; n < (1 << 24); n = n * 3 / 2 + 1) {
                // The division rounds, so multiplying back may land just below n + 1. Simply
                // cutting off the fraction could then yield n - 1, and the unit would scan at a
                // shorter interval than the one reported.
                const IntervalBytes b = ComputeIntervalBytes((n + 1) / h, code, preset);
                ASSERT_EQ(b.hi * 65536 + b.mid * 256 + b.lo, n) << preset << " " << code;
            }
        }
    }
}

// Converting NaN, infinity or an out-of-range double to an integer is undefined in C++, so such
// intervals have to be caught before the conversion. Too long an interval gives the largest count;
// zero, NaN and minus infinity give 0.
TEST(IntervalTest, IntervalsTheUnitCannotCountStayDefined) {
    struct Case {
        double seconds;
        IntervalBytes want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0.0, {0, 0, 0}},
        {std::numeric_limits<double>::quiet_NaN(), {0, 0, 0}},
        {inf, {255, 255, 255}},
        {1e300, {255, 255, 255}},
        {-inf, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const IntervalBytes b = ComputeIntervalBytes(c.seconds, 0, -1);
        EXPECT_EQ(b.lo, c.want.lo) << c.seconds;
        EXPECT_EQ(b.mid, c.want.mid) << c.seconds;
        EXPECT_EQ(b.hi, c.want.hi) << c.seconds;
    }
    ComputeIntervalBytes(-5.0, 3, 7);  // negative counts: only that it is defined
}

// ---- Failures ----------------------------------------------------------------------

struct FailureCase {
    const char* name;
    // Sets the fault on the line or the unit before the sign-on starts. Faults that must strike
    // midway go through onBaudCode, which runs between the first set-up and the reopen.
    std::function<void(FakeLine&, FakeUnit&)> arrange;
    int16_t result;
    int attempts;  // set-ups at 300 baud
    // Counts failed opens too. An attempt that gets past the baud echo opens the port twice, one
    // that fails earlier opens it once.
    int opens;
    int switches;  // baud-switch bytes sent
};

TEST_F(SignOnTest, EveryFailureEndsOrRetriesAsItShould) {
    // Port faults, a missing wake-up answer and a missing baud echo end the sign-on at once.
    // Unexpected bytes, a wrong echo, and a late, wrong or missing later reply start it over, up
    // to four attempts. "Wrong baud echo twice", for instance, needs three set-ups and 1 + 1 + 2 =
    // 4 opens. In the last case the stray 0x86 would pass for the start of the version reply if it
    // were not drained.
    const FailureCase cases[] = {
        {"port cannot be opened", [](FakeLine& l, FakeUnit&) { l.openFails = true; }, 0, 0, 1, 0},
        {"port cannot be reopened",
         [](FakeLine& l, FakeUnit& u) { u.onBaudCode = [&l] { l.missingDevices.insert(1); }; }, 0, 1, 2, 1},
        {"set-up fails", [](FakeLine& l, FakeUnit&) { l.setupFails = true; }, 0, 1, 1, 0},
        {"set-up at the working rate fails",
         [](FakeLine& l, FakeUnit& u) { u.onBaudCode = [&l] { l.setupFails = true; }; }, 0, 1, 2, 1},
        {"no 3 at wake-up", [](FakeLine&, FakeUnit& u) { u.answersWake = false; }, 0, 1, 1, 0},
        {"two 3s at wake-up", [](FakeLine&, FakeUnit& u) { u.threesPerWake = 2; }, 0, 4, 4, 0},
        {"two 3s once", [](FakeLine&, FakeUnit& u) { u.threesPerWake = 2; u.faultyAttempts = 1; }, 1, 2, 3, 1},
        {"byte after the baud-switch byte", [](FakeLine&, FakeUnit& u) { u.chattersAfterSwitch = true; }, 0, 4, 4, 4},
        {"no baud echo", [](FakeLine&, FakeUnit& u) { u.echoesBaud = false; }, 0, 1, 1, 1},
        {"wrong baud echo every time", [](FakeLine&, FakeUnit& u) { u.echoOffset = 1; }, 0, 4, 4, 4},
        {"wrong baud echo twice", [](FakeLine&, FakeUnit& u) { u.echoOffset = 3; u.faultyAttempts = 2; }, 1, 3, 4, 3},
        {"late read-back", [](FakeLine&, FakeUnit& u) { u.readBackDelayMs = 1100; }, 0, 4, 8, 4},
        {"late read-back once", [](FakeLine&, FakeUnit& u) { u.readBackDelayMs = 1100; u.faultyAttempts = 1; }, 1, 2,
         4, 2},
        {"read-back differs", [](FakeLine&, FakeUnit& u) { u.readBackXor = 1; }, 0, 4, 8, 4},
        {"no version reply", [](FakeLine&, FakeUnit& u) { u.answersVersion = false; }, 0, 4, 8, 4},
        {"unit flags in the read-back", [](FakeLine&, FakeUnit& u) { u.unitFlags = 0xE0; }, 1, 1, 2, 1},
        {"bytes to drain", [](FakeLine&, FakeUnit& u) { u.afterScanList = {0x11, 0x22, 0x86}; }, 1, 1, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink();
        FakeUnit unit(fresh);
        c.arrange(fresh, unit);
        DeviceBlock b = ConsoleBlock();
        // A value the unit does not send, so that reading 100 after a success proves the version
        // was stored.
        b.Version = 7;
        EXPECT_EQ(SignOn(l, &b), c.result);
        EXPECT_EQ(static_cast<int>(std::count(fresh.calls.begin(), fresh.calls.end(), "setup 300")), c.attempts);
        EXPECT_EQ(static_cast<int>(std::count(fresh.calls.begin(), fresh.calls.end(), "open COM1")), c.opens);
        // Counting only bytes sent at 300 baud keeps out a 0x88 that occurs as a frame checksum at
        // the working rate, as in 01 87 88.
        EXPECT_EQ(std::count_if(fresh.events.begin(), fresh.events.end(),
                                [](const FakeLine::Event& e) { return e.dir == '>' && e.byte == 0x88 && e.baud == 300; }),
                  c.switches);
        // Whatever the fault, a failed sign-on must leave neither a handle in the slot nor one
        // open on the line; a successful one leaves exactly one, however many attempts it took.
        if (c.result == 0) {
            EXPECT_EQ(l.PortHandles[0], kNoPort);
            EXPECT_EQ(fresh.OpenHandles(), 0u);
        } else {
            EXPECT_NE(l.PortHandles[0], kNoPort);
            EXPECT_EQ(fresh.OpenHandles(), 1u);
            EXPECT_EQ(b.Version, 100);
        }
    }
}

TEST_F(SignOnTest, NoUnitGivesUpAfterTenWakeUpBytes) {
    int16_t result = 1;
    const int64_t ms = Elapsed([&] { result = SignOn(link, &block); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(WakeBytes(), 10);
    EXPECT_EQ(line.Written(), "00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(Count("open COM1"), 1);
    // Each of the ten bytes is given 10 ticks of about 55 ms, so the total is near 5.5 s. Silence
    // is not retried with a reopened port.
    EXPECT_NEAR(ms, 5500, 60);
    EXPECT_EQ(link.PortHandles[0], kNoPort);
    EXPECT_EQ(line.OpenHandles(), 0u);
}

TEST_F(SignOnTest, NoiseAtWakeUpIsIgnored) {
    FakeUnit unit(line);
    unit.answersWake = false;
    unit.faultyAttempts = 99;
    // Noise, then a 3 during the fourth try.
    line.Arrive({0x41, 0x42}, 100);
    // Three tries of 550 ms end at 1650 ms, so this 3 at 1750 ms falls into the fourth. The unit
    // itself stays mute at wake-up but still accepts the baud switch that follows.
    line.Arrive({0x03}, 3 * 550 + 100);
    EXPECT_EQ(SignOn(link, &block), 1);
    EXPECT_EQ(WakeBytes(), 4);
}

TEST_F(SignOnTest, OutOfRangePortOrBaudCodeTouchesNothing) {
    // Probes the values just outside the accepted ranges, -1 and 16 for the port and -1 and 6 for
    // the baud code, besides extremes of the 16-bit type.
    const std::pair<int16_t, int16_t> cases[] = {{-1, 0}, {16, 0}, {32767, 0}, {-32768, 0}, {0, -1}, {0, 6}, {3, 100}};
    for (auto [port, baud] : cases) {
        auto&& [fresh, l] = FreshLink();
        FakeUnit unit(fresh);
        // Snapshot for the comparisons below: a refused call must change neither the link nor the
        // block, make no port call and take no time.
        const Link before = l;
        DeviceBlock b = ConsoleBlock();
        b.Port = port;
        b.BaudCode = baud;
        const DeviceBlock blockBefore = b;
        EXPECT_EQ(SignOn(l, &b), 0) << port << " " << baud;
        EXPECT_TRUE(fresh.calls.empty());
        EXPECT_TRUE(fresh.events.empty());
        EXPECT_EQ(l.Ms(), 0);
        EXPECT_EQ(l.CurrentPort, before.CurrentPort);
        EXPECT_TRUE(std::equal(std::begin(l.PortHandles), std::end(l.PortHandles), std::begin(before.PortHandles)));
        EXPECT_EQ(std::memcmp(&b, &blockBefore, sizeof b), 0);
    }
}

TEST_F(SignOnTest, ThousandFailedSignOnsLeakNoHandle) {
    FakeUnit unit(line);
    // The unit's attempt counter runs on through all thousand sign-ons. With the default limit of
    // 99 the faults would stop partway and sign-ons would begin to succeed.
    unit.faultyAttempts = std::numeric_limits<int>::max();
    const std::function<void()> faults[] = {
        [&] { line.openFails = true; },
        [&] { line.setupFails = true; },
        [&] { unit.answersWake = false; },
        [&] { unit.threesPerWake = 2; },
        [&] { unit.echoOffset = 1; },
        [&] { unit.echoesBaud = false; },
        [&] { unit.readBackXor = 4; },
        [&] { unit.answersVersion = false; },
        [&] { unit.onBaudCode = [&] { line.missingDevices.insert(1); }; },
        [&] { unit.onBaudCode = [&] { line.setupFails = true; }; },
    };
    for (int i = 0; i < 1000; ++i) {
        // Undoes the fault of the previous round, including those that its onBaudCode hook set on
        // the line, so that each round fails for one reason only.
        line.openFails = line.setupFails = false;
        line.missingDevices.clear();
        unit.answersWake = unit.echoesBaud = unit.answersVersion = true;
        unit.threesPerWake = 1;
        unit.echoOffset = 0;
        unit.readBackXor = 0;
        unit.onBaudCode = nullptr;
        line.events.clear();
        line.calls.clear();
        // Must come after the call log is cleared, because Reset takes its count of opens from
        // that log. With a stale count, a later open could happen to match it, and the unit would
        // miss that the port had been reopened.
        unit.Reset();
        faults[i % std::size(faults)]();
        ASSERT_EQ(SignOn(link, &block), 0) << i;
        ASSERT_EQ(link.PortHandles[0], kNoPort) << i;
        ASSERT_EQ(line.OpenHandles(), 0u) << i;
    }
}

// ---- Version and counter/timer ------------------------------------------------------

TEST_F(SignOnTest, CounterFramesOnlyAboveVersion100) {
    const std::string version = "86 00 86";
    // Three groups of five frames, each again two bytes and their sum cut to a byte: 07 + FF gives
    // 06.
    const std::string counters =
        " 01 87 88 07 34 3B 01 84 85 07 FF 06 07 00 07"
        " 01 87 88 07 72 79 01 85 86 07 FF 06 07 00 07"
        " 01 87 88 07 B2 B9 01 86 87 07 01 08 07 00 07";
    // 100 is the last version without counter frames and 101 the first with them. 255 checks that
    // the version byte is taken as unsigned, since a signed reading would give -1.
    for (uint8_t v : {100, 101, 255}) {
        auto&& [fresh, l] = FreshLink();
        FakeUnit unit(fresh);
        unit.version = v;
        DeviceBlock b = ConsoleBlock();
        ASSERT_EQ(SignOn(l, &b), 1);
        EXPECT_EQ(b.Version, v);
        const std::string written = fresh.Written();
        // Comparing the end of what was written shows both cases: for version 100 the version
        // request must be the very last frame, so any counter frame after it would fail the test.
        const std::string tail = v > 100 ? version + counters : version;
        ASSERT_GE(written.size(), tail.size());
        EXPECT_EQ(written.substr(written.size() - tail.size()), tail) << int(v);
        // Version 101 with CounterPreset -1 still counts the interval on 3906.25.
        EXPECT_EQ(unit.scanList[0], 131);
        EXPECT_EQ(unit.scanList[1], 30);
    }
}

// ---- Ports already open --------------------------------------------------------------

TEST_F(SignOnTest, PortStillOpenIsClosedFirst) {
    FakeUnit unit(line);
    ASSERT_EQ(SignOn(link, &block), 1);
    const Handle first = link.PortHandles[0];
    line.calls.clear();
    line.events.clear();
    ASSERT_EQ(SignOn(link, &block), 1);
    ASSERT_FALSE(line.calls.empty());
    EXPECT_EQ(line.calls[0], "close");
    EXPECT_EQ(line.calls[1], "open COM1");
    EXPECT_NE(link.PortHandles[0], first);
    EXPECT_EQ(line.OpenHandles(), 1u);
    EXPECT_EQ(line.Written().substr(0, 8), "00 88 00");  // the whole sequence again
}

TEST_F(SignOnTest, OtherSlotsStayOpen) {
    FakeUnit unit(line);
    block.Port = 2;
    // Ports count from 0 in the block and from 1 on the line, so slot 5 holds COM6. This open is
    // also the first entry in the call log, which puts the sign-on's own open of COM3 at index 1.
    link.PortHandles[5] = line.Open(6);
    ASSERT_EQ(SignOn(link, &block), 1);
    EXPECT_EQ(line.calls[1], "open COM3");
    EXPECT_EQ(link.CurrentPort, 2);
    EXPECT_NE(link.PortHandles[5], kNoPort);
    EXPECT_EQ(line.OpenHandles(), 2u);
}

// ---- Close --------------------------------------------------------------------------

TEST_F(SignOnTest, CloseDeviceWithNoPortSendsNothing) {
    // Having nothing to close counts as success, so callers may close without checking first.
    EXPECT_EQ(CloseDevice(link), 1);
    EXPECT_TRUE(line.events.empty());
    EXPECT_TRUE(line.calls.empty());
    EXPECT_EQ(link.Ms(), 0);
}

TEST_F(SignOnTest, CloseDeviceStopsTheUnitAndDrainsBeforePurging) {
    FakeUnit unit(line);
    ASSERT_EQ(SignOn(link, &block), 1);
    line.events.clear();
    const size_t before = line.calls.size();
    EXPECT_EQ(CloseDevice(link), 1);
    EXPECT_EQ(line.Written(), "8A 00 8A 00");
    // The order matters: draining lets the stop bytes leave before the port closes, and the purge
    // then drops input only.
    const std::vector<std::string> calls = {"drain", "purge input", "close"};
    EXPECT_EQ(std::vector<std::string>(line.calls.begin() + before, line.calls.end()), calls);
    EXPECT_TRUE(unit.stopped);
    EXPECT_EQ(link.PortHandles[0], kNoPort);
    EXPECT_EQ(link.CurrentPort, 0);
    EXPECT_EQ(line.OpenHandles(), 0u);
    // A second close has nothing left to close.
    line.events.clear();
    EXPECT_EQ(CloseDevice(link), 1);
    EXPECT_TRUE(line.events.empty());
}

// The close sequence leaves the port whole before it closes, at every rate
// the line may run at, the slowest included.
TEST(CloseDeviceTest, TheStopLeavesThePortBeforeItCloses) {
    for (const int32_t baud : kBaudTable) {
        SCOPED_TRACE(baud);
        auto&& [line, link] = FreshLink(FreshLink::kOpen);
        // Sets the rate directly, without a sign-on, so that the close is tested alone at each
        // speed.
        ASSERT_TRUE(line.Setup(link.CurrentHandle(), baud, 4096, 4096));
        EXPECT_EQ(CloseDevice(link), 1);
        EXPECT_EQ(line.Written(), "8A 00 8A 00");
        EXPECT_EQ(line.cutAtClose, 0u);
        EXPECT_EQ(line.OpenHandles(), 0u);
    }
}

TEST_F(SignOnTest, CloseDeviceUsesAHandleGivenBack) {
    FakeUnit unit(line);
    ASSERT_EQ(SignOn(link, &block), 1);
    int32_t saved = 0;
    link.GetComHandle(&saved);
    const Handle other = line.Open(9);
    // Puts another handle into the current slot. The close must act on whatever the slot holds
    // now, not on the handle the sign-on stored, which stays open until it is given back below.
    link.SetComHandle(other);
    line.events.clear();
    EXPECT_EQ(CloseDevice(link), 1);
    EXPECT_EQ(line.Written(), "8A 00 8A 00");
    EXPECT_EQ(line.OpenHandles(), 1u);  // `other` closed, the signed-on port not
    link.SetComHandle(saved);
    EXPECT_EQ(CloseDevice(link), 1);
    EXPECT_EQ(line.OpenHandles(), 0u);
}

// A handle placed in the slot from outside is treated like one the sign-on opened itself: it is
// closed before the port is opened anew, so it does not leak.
TEST_F(SignOnTest, SignOnClosesAHandleGivenBack) {
    const Handle given = line.Open(1);
    link.CurrentPort = 0;
    link.SetComHandle(given);
    FakeUnit unit(line);
    ASSERT_EQ(SignOn(link, &block), 1);
    EXPECT_EQ(line.calls[1], "close");
    EXPECT_EQ(line.OpenHandles(), 1u);
    EXPECT_NE(link.PortHandles[0], given);
}

// ---- After the sign-on ----------------------------------------------------------------

TEST_F(SignOnTest, StatusRoundAfterSignOn) {
    FakeUnit unit(line);
    unit.afterScanList = {0x42, 0x17};
    ASSERT_EQ(SignOn(link, &block), 1);
    EXPECT_EQ(GetCheckSum(link), 1);  // covers the echo, read-back, drained bytes and version
    EXPECT_EQ(GetDigIn(link, &block), 1);
    EXPECT_EQ(block.DigitalInputs, 0x3C);
    EXPECT_EQ(SendADMode(link, &block), 1);
    // The fake unit restarts its sum after each checksum reply, so this second check covers just
    // the digital-input and mode replies. It fails if the host carries its old total along.
    EXPECT_EQ(GetCheckSum(link), 1);
    EXPECT_EQ(GotoSleep(link), 1);
}

TEST_F(SignOnTest, VanishedUnitFailsEveryCallWithinItsLimits) {
    FakeUnit unit(line);
    ASSERT_EQ(SignOn(link, &block), 1);
    // The unit goes: writes fail and nothing comes any more.
    line.writesFail = true;
    const double reply = link.ReplyTimeout;
    // A frame is three bytes, and each failing write uses up its 3 s limit.
    const int64_t frame = 9000;
    // Goes through float and cuts the fraction, as the expected times are compared exactly: a
    // timeout of about 2.09999 s becomes 2099 ms, not 2100.
    const int64_t replyMs = static_cast<int64_t>(static_cast<double>(static_cast<float>(reply)) * 1000.0);
    struct Case {
        const char* name;
        std::function<int16_t()> call;
        int16_t result;
        int64_t ms;
    };
    // Queries spend the frame and then the reply timeout, while SetFilter waits for no reply.
    // SetChanCode returns 1 even though its writes fail. CloseDevice sends a fourth byte, hence
    // the extra 3 s, and has to come last because the other calls need the open port.
    const Case cases[] = {
        {"GetVer", [&] { return GetVer(link, &block); }, 0, frame + replyMs},
        {"GetDigIn", [&] { return GetDigIn(link, &block); }, 0, frame + replyMs},
        {"GetCheckSum", [&] { return GetCheckSum(link); }, 0, frame + replyMs},
        {"SendADMode", [&] { return SendADMode(link, &block); }, 0, frame + replyMs},
        {"GotoSleep", [&] { return GotoSleep(link); }, 0, frame + 500},
        {"SetFilter", [&] { return SetFilter(link, 2); }, 0, frame},
        {"SetChanCode", [&] { return SetChanCode(link, &block); }, 1, frame},
        {"CloseDevice", [&] { return CloseDevice(link); }, 1, frame + 3000},
    };
    for (const auto& c : cases) {
        int16_t result = -1;
        EXPECT_EQ(Elapsed([&] { result = c.call(); }), c.ms) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
    }
    // Writes fail: every wake-up byte spends its 3 s, then its 10 ticks.
    int16_t result = 1;
    const int64_t ms = Elapsed([&] { result = SignOn(link, &block); });
    EXPECT_GE(ms, 10 * 3000 + 5000);
    EXPECT_LE(ms, 10 * 3000 + 5500);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(line.OpenHandles(), 0u);
    // The device itself is gone.
    line.missingDevices.insert(1);
    // With the device missing the open itself fails, so the sign-on returns without any wake-up
    // wait.
    EXPECT_EQ(Elapsed([&] { result = SignOn(link, &block); }), 0);
    EXPECT_EQ(result, 0);
    // Back again.
    line.missingDevices.clear();
    line.writesFail = false;
    EXPECT_EQ(SignOn(link, &block), 1);
    EXPECT_EQ(GetVer(link, &block), 1);
}

// A unit (or a line fault) that sends faster than the host reads holds no
// call past the limits it has when the unit is silent, and none reads it in
// a busy loop: each drain ends after a bounded count of bytes and goes on as
// if the line had gone quiet.
TEST_F(SignOnTest, FloodingUnitHoldsNoCallPastItsLimits) {
    FakeUnit unit(line);
    ASSERT_EQ(SignOn(link, &block), 1);
    const int64_t replyMs = static_cast<int64_t>(static_cast<double>(static_cast<float>(link.ReplyTimeout)) * 1000.0);
    std::vector<int32_t> buffer(ADQ32_SCAN_BUFFER_CAPACITY);
    struct Case {
        const char* name;
        std::function<int16_t()> call;
        int16_t result;
        int64_t limitMs;
    };
    // The limits are the waits each call may spend on a silent unit; GetOneScan gets 0 ms because
    // it must not wait at all while bytes are ready.
    const Case cases[] = {
        {"GetConversion", [&] { return GetConversion(link, &block); }, 0, 2 * replyMs},
        {"StopScanning", [&] { return StopScanning(link, &block); }, 0,
         static_cast<int64_t>(static_cast<float>(1.5 * link.ReplyTimeout) * 1000.0f)},
        {"GotoSleep", [&] { return GotoSleep(link); }, 0, 500},
        {"GetVer", [&] { return GetVer(link, &block); }, 0, replyMs},
        {"GetOneScan", [&] { return GetOneScan(link, &block, buffer.data()); }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        line.Flood(0x55);
        const size_t reads = line.readCalls;
        int16_t result = -1;
        EXPECT_LE(Elapsed([&] { result = c.call(); }), c.limitMs);
        line.EndFlood();
        EXPECT_EQ(result, c.result);
        EXPECT_FALSE(line.floodDried);
        // Allows two full drains at the flood's bytes per read plus four further reads. A call
        // that kept polling while bytes came in would exceed this even if it returned in time.
        EXPECT_LE(line.readCalls - reads, 2u * kDrainMaxBytes / FakeLine::kFloodBytesPerRead + 4);
        // Discards what is left of the flood so that the next case starts with none of these
        // bytes.
        link.PurgePort();
    }
    EXPECT_EQ(block.ErrorCode, ADQ32_SCAN_ERR_OVERFLOW);

    // A flood that starts behind the scan list meets the sign-on's drain;
    // the version request then reads noise and every later attempt wakes a
    // unit that never stops talking.
    unit.floodsAfterScanList = true;
    int16_t result = 1;
    const int64_t ms = Elapsed([&] { result = SignOn(link, &block); });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(line.floodDried);
    // Four attempts of at most ten wake-up tries at 550 ms make 22 s, with 5 s allowed for the
    // rest of the sequence.
    EXPECT_LE(ms, 4 * 10 * 550 + 5000);
    EXPECT_LE(line.readCalls, 5000u);
    line.EndFlood();
}

}  // namespace
}  // namespace adq
