// The link layer on the scripted fake line: frames, replies, checksum, the
// tick clock and every wait, including waits across the points where 32-bit
// clock arithmetic breaks. All on the instant clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fake_line.h"
#include "frame.h"
#include "link.h"

namespace adq {
namespace {

using test::FakeLine;
using test::FreshLink;

struct LinkTest : ::testing::Test {
    FakeLine line;
    Link link{line, line};
    void Open() {
        line.OpenCurrentPort(link);
    }
};

TEST_F(LinkTest, StartsWithEmptySlotsAndPortOneCurrent) {
    EXPECT_EQ(link.CurrentPort, 1);
    for (Handle h : link.PortHandles) EXPECT_EQ(h, kNoPort);
    EXPECT_EQ(link.ReplyTimeout, 0.0);
    EXPECT_EQ(link.ReceiveChecksum, 0);
    EXPECT_EQ(link.BufferCount, 0);
    EXPECT_EQ(link.Ms(), 0);

    int32_t handle = 1234;
    link.GetComHandle(&handle);
    EXPECT_EQ(handle, -1);
}

TEST_F(LinkTest, SetComHandleReplacesOnlyTheCurrentSlotAndClosesNothing) {
    Open();
    const Handle opened = link.PortHandles[0];
    link.SetComHandle(77);
    EXPECT_EQ(link.PortHandles[0], 77);
    EXPECT_EQ(line.OpenHandles(), 1u) << "the replaced handle stays open";
    for (int i = 1; i < kPortSlots; ++i) EXPECT_EQ(link.PortHandles[i], kNoPort);
    int32_t handle = 0;
    link.GetComHandle(&handle);
    EXPECT_EQ(handle, 77);
    link.SetComHandle(opened);

    // A current port outside the table reaches no slot.
    for (int32_t outside : {-1, kPortSlots, 1000}) {
        link.CurrentPort = outside;
        link.SetComHandle(5);
        link.GetComHandle(&handle);
        EXPECT_EQ(handle, kNoPort) << outside;
        EXPECT_EQ(link.WriteByte(1), 0) << outside;
    }
    EXPECT_EQ(link.PortHandles[0], opened);
    for (int i = 1; i < kPortSlots; ++i) EXPECT_EQ(link.PortHandles[i], kNoPort);
}

TEST_F(LinkTest, CommandFrameIsTwoBytesAndTheirSumModulo256) {
    struct Case {
        int32_t first, second;
        Frame want;
        std::string wire;
    };
    const Case cases[] = {
        {136, 0, {0x88, 0x00, 0x88}, "88 00 88"},
        {200, 100, {0xC8, 0x64, 0x2C}, "C8 64 2C"},
        {255, 255, {0xFF, 0xFF, 0xFE}, "FF FF FE"},
        {0x1FF, 0x302, {0xFF, 0x02, 0x01}, "FF 02 01"},  // only the low 8 bits count
        {-1, 1, {0xFF, 0x01, 0x00}, "FF 01 00"},
    };
    Open();
    line.peer = [](FakeLine&, uint8_t) {};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.second));
        EXPECT_EQ(BuildFrame(c.first, c.second), c.want);
        line.events.clear();
        EXPECT_EQ(link.SendCommand(c.first, c.second), 1);
        EXPECT_EQ(line.Written(), c.wire);
    }
}

TEST_F(LinkTest, ReadReply) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<uint8_t> arrive;
        int64_t delayMs, gapMs;
        int32_t n;
        float seconds;
        int16_t want;
        int64_t elapsed;
        std::vector<uint8_t> got;  // the first bytes of the buffer
        size_t left;               // bytes still in the input queue
    };
    const Case cases[] = {
        {"two of three arrive", {0x11, 0x22}, 0, 0, 3, 1.0f, 0, 1000, {0x11, 0x22, 0x00}, 0},
        {"late bytes complete the reply", {1, 2, 3}, 100, 50, 3, 1.0f, 1, 200, {1, 2, 3}, 0},
        {"bytes beyond n stay queued", {1, 2, 3, 4, 5}, 0, 0, 3, 1.0f, 1, 0, {1, 2, 3, 0}, 2},
        {"last byte just too late", {1, 2}, 0, 1000, 2, 1.0f, 0, 1000, {1, 0}, 1},
        {"zero seconds", {9}, 0, 0, 1, 0.0f, 0, 0, {0}, 1},
        {"negative seconds", {9}, 0, 0, 1, -1.0f, 0, 0, {0}, 1},
        {"under a millisecond", {9}, 0, 0, 1, 0.0004f, 0, 0, {0}, 1},
        {"not a number", {9}, 0, 0, 1, nan, 0, 0, {0}, 1},
        {"0.7 s is 700 ms", {}, 0, 0, 1, 0.7f, 0, 700, {0}, 0},
        {"2.1 s is 2100 ms", {}, 0, 0, 1, 2.1f, 0, 2100, {0}, 0},
        {"endless limit still takes a byte", {7}, 5000, 0, 1, inf, 1, 5000, {7}, 0},
    };
    // The same results and times whether the link sleeps the line time of
    // the bytes still to come (it knows the rate) or waits for each of them.
    for (const int32_t baud : {0, 300, 9600}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(baud) + " baud");
            auto&& [line, link] = FreshLink(FreshLink::kOpen);
            if (baud) line.Setup(link.CurrentHandle(), baud, 4096, 4096);
            line.Arrive(c.arrive, c.delayMs, c.gapMs);
            uint8_t buf[8] = {};
            const int64_t start = link.Ms();
            EXPECT_EQ(link.ReadReply(c.n, c.seconds, buf), c.want);
            EXPECT_EQ(link.Ms() - start, c.elapsed);
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.got.size()), c.got);
            EXPECT_EQ(line.PendingBytes() + static_cast<size_t>(link.Buffered()), c.left);  // still to be read
            // Waiting is one sleep per late byte, not a polling loop.
            EXPECT_LE(line.readCalls, 2 * c.arrive.size() + 2);
        }
    }
}

// Everything waiting is read in one go; what a call does not consume stays
// in the link, in order, for the next call, and counts in the input queue
// and, once consumed, in the checksum.
TEST_F(LinkTest, BytesBeyondAReplyWaitInTheLinkForTheNextCall) {
    Open();
    line.Arrive({0x81, 0x56, 0x34, 0x12, 0x0A});
    uint8_t buf[4] = {};
    ASSERT_EQ(link.ReadReply(1, 1.0f, buf), 1);
    EXPECT_EQ(line.readCalls, 1u);
    EXPECT_EQ(line.PendingBytes(), 0u);
    EXPECT_EQ(link.ReceiveChecksum, 0x81);
    ASSERT_EQ(link.RefreshPortStatus(), 1);
    EXPECT_EQ(link.Status.inQueue, 4u);

    ASSERT_EQ(link.ReadReply(3, 1.0f, buf), 1);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{0x56, 0x34, 0x12}));
    EXPECT_EQ(line.readCalls, 1u);
    EXPECT_EQ(link.ReceiveChecksum, (0x81 + 0x56 + 0x34 + 0x12) & 0xFF);
    uint8_t last = 0;
    EXPECT_EQ(link.ReadByte(&last), 1);
    EXPECT_EQ(last, 0x0A);
    EXPECT_EQ(link.ReadByte(&last), 0);

    // A purge, and a change of the current port, drop what waits.
    for (const bool purge : {true, false}) {
        SCOPED_TRACE(purge ? "purge" : "another port");
        line.Arrive({1, 2, 3});
        ASSERT_EQ(link.ReadReply(1, 1.0f, buf), 1);
        ASSERT_EQ(link.Buffered(), 2);
        const Handle before = link.CurrentHandle();
        if (purge) link.PurgePort();
        else link.SetComHandle(line.Open(2));
        EXPECT_EQ(link.Buffered(), 0);
        link.SetComHandle(before);
        EXPECT_EQ(link.Buffered(), 0);
    }
}

// Bytes that come at the line's rate are collected with one wait for the
// first and one sleep of the rest's line time: one read, whatever their
// number, finished when the last of them is there.
TEST_F(LinkTest, BytesAtTheLineRateTakeOneRead) {
    struct Case {
        int32_t baud;
        int32_t n;
    };
    for (const Case c : {Case{9600, 20}, Case{9600, 296}, Case{300, 6}, Case{1200, 4}}) {
        SCOPED_TRACE(std::to_string(c.n) + " bytes at " + std::to_string(c.baud));
        auto&& [line, link] = FreshLink(FreshLink::kOpen);
        line.Setup(link.CurrentHandle(), c.baud, 4096, 4096);
        // Byte i is whole 10 bit times after byte i - 1, on the millisecond
        // clock.
        std::vector<uint8_t> bytes(static_cast<size_t>(c.n));
        int64_t last = 0;
        for (int32_t i = 0; i < c.n; ++i) {
            bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
            last = 5 + i * 10000 / c.baud;
            line.Arrive({bytes[static_cast<size_t>(i)]}, last);
        }
        std::vector<uint8_t> got(bytes.size());
        const int64_t start = link.Ms();
        ASSERT_EQ(link.ReadReply(c.n, 10.0f, got.data()), 1);
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(line.readCalls, 1u);
        // At most a millisecond after the last byte came.
        EXPECT_GE(link.Ms() - start, last);
        EXPECT_LE(link.Ms() - start, last + 1);
    }
}

// A byte that is still missing after the line time of the rest is due any
// moment: it is taken when it comes, not a further line time later.
TEST_F(LinkTest, ByteLateBehindItsLineTimeIsTakenWhenItComes) {
    for (const int64_t lateMs : {1, 5, 20}) {
        SCOPED_TRACE(lateMs);
        auto&& [line, link] = FreshLink(FreshLink::kOpen);
        line.Setup(link.CurrentHandle(), 300, 4096, 4096);
        line.Arrive({0x00}, 10);
        line.Arrive({0x87}, 10 + 33);
        line.Arrive({0xA1}, 10 + 66 + lateMs);
        uint8_t buf[3] = {};
        const int64_t start = link.Ms();
        ASSERT_EQ(link.ReadReply(3, 1.0f, buf), 1);
        EXPECT_EQ(link.Ms() - start, 10 + 66 + lateMs);
        EXPECT_EQ(buf[2], 0xA1);
    }
}

TEST_F(LinkTest, ReceiveChecksumWrapsAt256) {
    struct Case {
        int16_t start;
        std::vector<uint8_t> bytes;
        int16_t want;
    };
    const Case cases[] = {
        {0, {0xFF, 0x02}, 1},
        {200, {100}, 44},
        {0, {0x80, 0x80}, 0},
        {255, {}, 255},
    };
    Open();
    for (const auto& c : cases) {
        link.ReceiveChecksum = c.start;
        line.Arrive(c.bytes);
        uint8_t buf[4] = {};
        link.ReadReply(static_cast<int32_t>(c.bytes.size()), 1.0f, buf);
        EXPECT_EQ(link.ReceiveChecksum, c.want) << c.start;
    }
    // Draining counts into the sum as well.
    link.ReceiveChecksum = 0;
    line.Arrive({0xF0, 0x20, 0x05});
    uint8_t last = 0;
    EXPECT_EQ(link.DrainInput(&last, 1.0f), 3);
    EXPECT_EQ(last, 0x05);
    EXPECT_EQ(link.ReceiveChecksum, 0x15);
}

TEST(TickClockTest, TickNowFollowsTheIntegerFormula) {
    struct Case {
        int64_t ms;
        int32_t tick;
    };
    const Case cases[] = {
        {0, 0},
        {57, 0},
        {58, 1},
        {549, 9},
        {550, 10},
        {1000, 18},
        {60000, 1092},
        {153391689, 2791728},    // ms * 14 would leave 32 bits past here
        {153391690, 2791728},
        {2147483648, 39084202},  // past the signed 32-bit millisecond count
        {4294967296, 78168404},  // past the unsigned one
    };
    for (const auto& c : cases) {
        FakeLine line(123456);
        Link link(line, line);
        line.Advance(c.ms);
        EXPECT_EQ(link.TickNow(), c.tick) << c.ms << " ms";
    }
}

TEST(TickClockTest, MsForTickIsTheFirstMillisecondOfEachTick) {
    for (int64_t base : {int64_t{0}, int64_t{153391000}, int64_t{2147480000}, int64_t{4294960000}}) {
        const int64_t first = TicksAt(base) + 1;
        for (int64_t tick = first; tick < first + 2000; ++tick) {
            const int64_t ms = MsForTick(tick);
            ASSERT_GE(TicksAt(ms), tick) << tick;
            ASSERT_LT(TicksAt(ms - 1), tick) << tick;
        }
    }
    EXPECT_EQ(MsForTick(0), 0);
    EXPECT_EQ(MsForTick(-3), 0);
    EXPECT_EQ(MsForTick(10), 550);
}

// Every wait keeps its length on both sides of the points where 32-bit clock
// arithmetic fails: the tick product (42.6 hours of library lifetime), the
// signed millisecond compare (24.9 days) and the platform count's wrap.
TEST(ClockWrapTest, WaitsKeepTheirLengthAcrossWrapPoints) {
    struct Point {
        const char* name;
        int64_t platformStart;  // the platform clock when the library loads
        int64_t lifetime;       // how long the library has been loaded
    };
    const Point points[] = {
        {"just loaded", 1000, 0},
        {"tick product overflow", 1000, 153391689 - 150},
        {"signed 32-bit ms", 1000, 2147483648 - 150},
        {"unsigned 32-bit ms", 1000, 4294967296 - 150},
        {"platform count near its sign", 2147483648 - 100, 0},
        {"platform count near its wrap", 4294967296 - 100, 0},
    };
    // A link loaded at platformStart, `lifetime` ms ago, with a port open.
    struct Rig {
        FakeLine line;
        Link link{line, line};
        Rig(const Point& p) : line(p.platformStart) {
            line.Advance(p.lifetime);
            line.OpenCurrentPort(link);
        }
        int64_t Elapsed(int64_t since) { return link.Ms() - since; }
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.name);
        {
            Rig r(p);
            const int64_t t = r.link.Ms();
            r.link.PauseSeconds(0.5f);
            EXPECT_EQ(r.Elapsed(t), 500);
        }
        {
            Rig r(p);
            uint8_t buf[1] = {};
            const int64_t t = r.link.Ms();
            EXPECT_EQ(r.link.ReadReply(1, 1.0f, buf), 0);
            EXPECT_EQ(r.Elapsed(t), 1000);
        }
        {
            Rig r(p);
            r.line.Arrive({0x42}, 300);
            uint8_t buf[1] = {};
            const int64_t t = r.link.Ms();
            EXPECT_EQ(r.link.ReadReply(1, 1.0f, buf), 1);
            EXPECT_EQ(r.Elapsed(t), 300);
            EXPECT_EQ(buf[0], 0x42);
        }
        {
            Rig r(p);
            const int32_t start = r.link.TickNow();
            r.link.WaitTicks(10);
            EXPECT_EQ(r.link.TickNow() - start, 10);
            EXPECT_LT(TicksAt(r.link.Ms() - 1), int64_t{start} + 10) << "ends on the tick's first ms";
        }
        {
            Rig r(p);
            const int32_t start = r.link.TickNow();
            const int64_t t = r.link.Ms();
            r.line.Advance(1000);
            const int32_t second = r.link.TickNow() - start;
            EXPECT_TRUE(second == 18 || second == 19) << second;
            r.link.WaitTicks(182 - second);
            EXPECT_NEAR(static_cast<double>(r.Elapsed(t)), 10000.0, 55.0);
        }
        {
            Rig r(p);
            r.link.PortHandles[0] = kNoPort;
            const int64_t t = r.link.Ms();
            EXPECT_EQ(r.link.WriteByte(0x81), 0);
            EXPECT_EQ(r.Elapsed(t), 3000);
        }
    }
}

TEST_F(LinkTest, ZeroAndNegativeWaitsReturnAtOnce) {
    const int64_t t = link.Ms();
    link.WaitTicks(0);
    link.WaitTicks(-5);
    link.PauseSeconds(0.0f);
    link.PauseSeconds(-2.0f);
    link.PauseSeconds(std::numeric_limits<float>::quiet_NaN());
    link.SleepUntil(t - 10);
    EXPECT_EQ(link.Ms(), t);
}

TEST_F(LinkTest, TickWaitLastsMoreThanNMinusOneAndAtMostNTickPeriods) {
    // Started at every millisecond of a tick, a wait of n ticks ends on the
    // first millisecond of tick start + n.
    for (int64_t offset = 0; offset < 60; ++offset) {
        auto&& [line, link] = FreshLink();
        line.Advance(1000 + offset);
        const int32_t start = link.TickNow();
        const int64_t t = link.Ms();
        link.WaitTicks(3);
        const int64_t waited = link.Ms() - t;
        EXPECT_EQ(link.Ms(), MsForTick(start + 3)) << offset;
        EXPECT_GT(waited, 2 * 54.945 - 1) << offset;
        EXPECT_LE(waited, 3 * 54.945 + 1) << offset;
    }
}

TEST_F(LinkTest, WriteByteRetriesForThreeSecondsWithoutSpinning) {
    struct Case {
        int64_t blockedMs;
        int16_t want;
        int64_t elapsed;
        std::string written;
    };
    const Case cases[] = {
        {0, 1, 0, "81"},
        {1200, 1, 1200, "81"},
        {2999, 1, 2999, "81"},
        {3000, 0, 3000, ""},
        {5000, 0, 3000, ""},
    };
    for (const auto& c : cases) {
        auto&& [line, link] = FreshLink(FreshLink::kOpen);
        line.peer = [](FakeLine&, uint8_t) {};
        line.writesBlockedUntilMs = line.NowMs() + c.blockedMs;
        const int64_t t = link.Ms();
        EXPECT_EQ(link.WriteByte(0x181), c.want) << c.blockedMs;
        EXPECT_EQ(link.Ms() - t, c.elapsed) << c.blockedMs;
        EXPECT_EQ(line.Written(), c.written) << c.blockedMs;
        EXPECT_LE(line.writeCalls, 3u) << c.blockedMs;
    }
}

TEST_F(LinkTest, EmptySlotFailsEveryCallAndAFrameGivesUpAfterNineSeconds) {
    int64_t t = link.Ms();
    EXPECT_EQ(link.SendCommand(129, 0), 0);
    EXPECT_EQ(link.Ms() - t, 9000);
    EXPECT_LE(line.writeCalls, 6u);

    uint8_t buf[1] = {};
    t = link.Ms();
    EXPECT_EQ(link.ReadByte(buf), 0);
    EXPECT_EQ(link.ReadReply(1, 2.0f, buf), 0);
    EXPECT_EQ(link.Ms() - t, 2000);
    EXPECT_EQ(link.RefreshPortStatus(), 0);
    EXPECT_EQ(link.PurgePort(), 1);
    EXPECT_TRUE(line.events.empty());
}

TEST_F(LinkTest, RefreshPortStatusCountsWaitingBytesAndPurgeEmptiesThem) {
    Open();
    line.Arrive({1, 2, 3});
    line.Arrive({4}, 500);
    EXPECT_EQ(link.RefreshPortStatus(), 1);
    EXPECT_EQ(link.Status.inQueue, 3u);
    EXPECT_EQ(link.PurgePort(), 1);
    EXPECT_EQ(link.RefreshPortStatus(), 1);
    EXPECT_EQ(link.Status.inQueue, 0u);
    uint8_t buf[1] = {};
    EXPECT_EQ(link.ReadReply(1, 1.0f, buf), 1);
    EXPECT_EQ(buf[0], 4);
}

TEST_F(LinkTest, YieldEndsWhenAByteArrivesOrAtTheDeadline) {
    Open();
    line.Arrive({5}, 40);
    const int64_t t = link.Ms();
    link.YieldUntil(t + 100);
    EXPECT_EQ(link.Ms() - t, 40);
    uint8_t b = 0;
    EXPECT_EQ(link.ReadByte(&b), 1);
    link.YieldUntil(t + 100);
    EXPECT_EQ(link.Ms() - t, 100);
    link.YieldUntil(t);
    EXPECT_EQ(link.Ms() - t, 100);
}

TEST(BaudTableTest, CodesAndSlotsOutsideTheTablesNameNothing) {
    const int32_t rates[] = {9600, 4800, 2400, 1200, 600, 300};
    for (int code = 0; code < kBaudCodes; ++code) EXPECT_EQ(BaudFor(code), rates[code]);
    for (int32_t code : {-1, 6, 32767, -32768}) EXPECT_EQ(BaudFor(code), 0) << code;
    EXPECT_TRUE(IsPortSlot(0));
    EXPECT_TRUE(IsPortSlot(15));
    for (int32_t port : {-1, 16, 32767}) EXPECT_FALSE(IsPortSlot(port)) << port;
}

}  // namespace
}  // namespace adq
