#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <vector>

#include "adq32.h"
#include "conversion.h"
#include "fake_line.h"
#include "filter.h"
#include "link.h"
#include "scanning.h"

namespace adq {
namespace {

// DeviceBlock is packed: its fields are compared as values (+field), never
// bound to the references that the comparison macros take.

using test::FakeLine;
using test::FreshLink;
using Bytes = FakeLine::Bytes;

constexpr int32_t kGuard = 16;
// Neither this nor kStale can be a received byte (0 to 255), so any byte stored over them shows.
constexpr int32_t kGuardValue = 0x5A5A5A5A;
constexpr int32_t kStale = -99;

// The caller's scan buffer with guard elements on both sides of its capacity.
struct GuardedBuffer {
    // The caller's elements lie in the middle, so a write a little before or behind them lands in
    // a guard and is found, instead of damaging other memory.
    std::array<int32_t, kGuard + ADQ32_SCAN_BUFFER_CAPACITY + kGuard> storage;
    GuardedBuffer() {
        storage.fill(kGuardValue);
        std::fill(data(), data() + ADQ32_SCAN_BUFFER_CAPACITY, kStale);
    }
    // Element 0 as the scan calls see it; the guard in front is at indexes -16 to -1.
    int32_t* data() { return storage.data() + kGuard; }
    int32_t& operator[](int32_t i) { return data()[i]; }
    bool GuardsIntact() const {
        // Walks both guards at once: i = 0 compares the first and the last element of the storage,
        // i = 15 the two next to the caller's part.
        for (int32_t i = 0; i < kGuard; ++i)
            if (storage[i] != kGuardValue || storage[storage.size() - 1 - i] != kGuardValue) return false;
        return true;
    }
    // Copies the elements the link counts as in use. The count is taken from the link as it
    // stands, so it has to lie within 0 and the capacity.
    std::vector<int32_t> InUse(const Link& link) const {
        return {storage.begin() + kGuard, storage.begin() + kGuard + link.BufferCount};
    }
};

// A link on a scripted line, with settings for a normal scan of two 3-byte points, 2 * 3 + 2 = 8
// bytes. `line` has to stay declared before `link`, which is built on it.
struct ScanningTest : ::testing::Test {
    FakeLine line;
    Link link{line, line};
    DeviceBlock block{};
    GuardedBuffer buffer;

    void SetUp() override {
        line.OpenCurrentPort(link);
        // In seconds. A start echo has this long to come, and a stop waits one and a half times as
        // long, 750 ms.
        link.ReplyTimeout = 0.5;
        block.Port = 0;
        block.ScanType = ADQ32_SCAN_NORMAL;
        block.WordLength = 3;
        block.Polarity = 0;
        block.PointsPerScan = 2;
        // A scan is waited for during this interval plus 2 s, so 3000 ms unless a test changes it.
        block.ScanInterval = 1.0;
        block.InQueueSize = 4096;
        block.Filter = ADQ32_FILTER_400HZ;
        // A marker that is none of the scan error codes: a call that succeeds has to leave it as
        // it is.
        block.ErrorCode = 77;
    }
    int16_t Collect() { return GetOneScan(link, &block, buffer.data()); }
};

// ---- The byte count of a scan ---------------------------------------------

TEST(ScanByteCountTest, ByTypePointsAndWordLength) {
    struct Case {
        int16_t type, points, wordLength;
        int32_t bytes;
    };
    // A normal scan is points * word length + 2 framing bytes: 6 * 3 + 2 = 20. Self-calibration
    // adds two readings, (6 + 2) * 3 + 2 = 26, and a single-channel scan is one bare reading.
    // Types other than these count as normal. Results are not clamped: -1 point gives -1, and
    // 32767 points give 98303, which needs more than 16 bits.
    const Case cases[] = {
        {ADQ32_SCAN_SINGLE, 6, 3, 3},   {ADQ32_SCAN_SINGLE, 6, 2, 2},   {ADQ32_SCAN_NORMAL, 6, 3, 20},
        {ADQ32_SCAN_NORMAL, 6, 2, 14},  {ADQ32_SCAN_NORMAL, 0, 3, 2},   {ADQ32_SCAN_SELFCAL, 6, 3, 26},
        {ADQ32_SCAN_SELFCAL, 96, 3, 296}, {ADQ32_SCAN_SELFCAL, 1, 2, 8}, {3, 6, 3, 20},
        {-1, 6, 2, 14},                 {ADQ32_SCAN_NORMAL, -1, 3, -1}, {ADQ32_SCAN_NORMAL, 32767, 3, 98303},
    };
    for (const auto& c : cases) {
        DeviceBlock b{};
        b.ScanType = c.type;
        b.PointsPerScan = c.points;
        b.WordLength = c.wordLength;
        EXPECT_EQ(ScanByteCount(b), c.bytes) << c.type << "/" << c.points << "/" << c.wordLength;
    }
}

// In seconds. Codes other than 0 and 1, negative ones included, get the shortest time.
TEST(SettleTimeTest, ByFilterCode) {
    EXPECT_EQ(SettleTime(0), 4.5);
    EXPECT_EQ(SettleTime(1), 0.56);
    EXPECT_EQ(SettleTime(2), 0.036);
    EXPECT_EQ(SettleTime(3), 0.036);
    EXPECT_EQ(SettleTime(-1), 0.036);
}

// ---- StartScanning ---------------------------------------------------------

TEST_F(ScanningTest, StartSendsTheCommandOfTheType) {
    struct Case {
        int16_t type;
        Bytes frame;
    };
    // A frame is the command, one data byte and their sum: 0x89 + 0x05 = 0x8E. The data byte here
    // is the subchannel; the channel is not sent. Unknown types start a normal scan.
    const Case cases[] = {
        {ADQ32_SCAN_NORMAL, {0x89, 0x05, 0x8E}},
        {ADQ32_SCAN_SELFCAL, {0x8C, 0x05, 0x91}},
        {3, {0x89, 0x05, 0x8E}},
        {-2, {0x89, 0x05, 0x8E}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // auto&& keeps the temporary FreshLink alive to the end of the loop body, so both names
        // stay valid. Each case thus gets a line and a link without leftovers from the one before.
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 0.5);
        // Stands for elements left from an earlier scan, which a successful start has to discard.
        l.BufferCount = 12;
        DeviceBlock b = block;
        b.ScanType = c.type;
        b.Channel = 3;
        b.SubChannel = 5;
        fresh.Expect(c.frame).Reply({c.frame[0]});
        EXPECT_EQ(StartScanning(l, &b), 1);
        EXPECT_EQ(l.BufferCount, 0);
        EXPECT_TRUE(fresh.unexpected.empty());
        EXPECT_EQ(+b.ErrorCode, 77);
    }
}

TEST_F(ScanningTest, SingleChannelStartSelectsTheInputAndLetsTheFilterSettle) {
    struct Case {
        int16_t filter;
        int64_t settleMs;
    };
    // The wait is 3000 ms plus twice the filter's settling time: for code 0 that is 3000 + 2 *
    // 4500 = 12000, for code 1 3000 + 2 * 560 = 4120.
    const Case cases[] = {{0, 12000}, {1, 4120}, {2, 3072}, {7, 3072}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 0.5);
        DeviceBlock b = block;
        b.ScanType = ADQ32_SCAN_SINGLE;
        b.Filter = c.filter;
        b.Channel = 3;
        b.SubChannel = 5;
        // Selecting the input is command 0x01 with channel and subchannel packed in one byte, 3 *
        // 16 + 5 = 0x35. The unit does not answer it.
        fresh.Expect({0x01, 0x35, 0x36});
        fresh.Expect({0x8B, 0x05, 0x90}).Reply({0x8B});
        EXPECT_EQ(StartScanning(l, &b), 1);
        // One event per byte: three for the selection, three for the start command, one for the
        // echo. Events 2 and 3 are therefore the last byte before the settling wait and the first
        // one after it.
        ASSERT_EQ(fresh.events.size(), 7u);
        EXPECT_EQ(fresh.events[3].ms - fresh.events[2].ms, c.settleMs);
        EXPECT_EQ(fresh.Transcript(), ">> 01 35 36 8B 05 90\n<< 8B\n");
    }
}

TEST_F(ScanningTest, StartFailsOnAWrongOrMissingEcho) {
    struct Case {
        const char* name;
        Bytes reply;
        int64_t delayMs;
    };
    // Only the command's own code counts as an echo; another start command's code does not. An
    // echo after 500 ms, exactly the reply time-out, is already too late.
    const Case cases[] = {
        {"wrong echo", {0x8A}, 1},
        {"echo of another start", {0x8C}, 1},
        {"no echo", {}, 1},
        {"late echo", {0x89}, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 0.5);
        DeviceBlock b = block;
        fresh.Expect({0x89, 0x00, 0x89}).Reply(c.reply, c.delayMs);
        EXPECT_EQ(StartScanning(l, &b), 0);
        EXPECT_EQ(fresh.Written(), "89 00 89") << "no retry";
        EXPECT_EQ(+b.ErrorCode, 77);
    }
}

// ---- GetOneScan: whole scans -----------------------------------------------

TEST_F(ScanningTest, WholeScansOfEachTypeAndWordLength) {
    struct Case {
        const char* name;
        int16_t type, points, wordLength;
        Bytes stream;
        std::vector<int32_t> kept;  // the buffer afterwards
    };
    // After a framed scan the start byte is gone and the end byte 15 remains behind the readings.
    // A single-channel scan is kept as it came, so a 0xF0 in front is part of its reading.
    const Case cases[] = {
        {"normal, 24 bits", 1, 2, 3, {0xF0, 1, 2, 3, 4, 5, 6, 0x0F}, {1, 2, 3, 4, 5, 6, 15}},
        {"normal, 16 bits", 1, 2, 2, {0xF0, 1, 2, 3, 4, 0x0F}, {1, 2, 3, 4, 15}},
        {"normal, no points", 1, 0, 3, {0xF0, 0x0F}, {15}},
        {"self-calibration, 24 bits", 2, 1, 3, {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0F},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 15}},
        {"self-calibration, 16 bits", 2, 1, 2, {0xF0, 1, 2, 3, 4, 5, 6, 0x0F}, {1, 2, 3, 4, 5, 6, 15}},
        {"single channel, 24 bits", 0, 6, 3, {0x11, 0x22, 0x33}, {0x11, 0x22, 0x33}},
        {"single channel, 16 bits", 0, 6, 2, {0xF0, 0x0A}, {0xF0, 0x0A}},  // no framing at all
        {"type 3 as normal", 3, 1, 3, {0xF0, 7, 8, 9, 0x0F}, {7, 8, 9, 15}},
        // A 10 inside a whole scan is a reading byte like any other.
        {"normal with a 10 in a reading", 1, 1, 3, {0xF0, 0x0A, 0x0A, 0x0A, 0x0F}, {10, 10, 10, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
        GuardedBuffer buf;
        DeviceBlock b = block;
        b.ScanType = c.type;
        b.PointsPerScan = c.points;
        b.WordLength = c.wordLength;
        // The next scan is already on its way: only one scan's bytes are taken.
        Bytes twice = c.stream;
        twice.insert(twice.end(), c.stream.begin(), c.stream.end());
        fresh.Arrive(twice, 20, 2);
        EXPECT_EQ(GetOneScan(l, &b, buf.data()), 1);
        EXPECT_EQ(buf.InUse(l), c.kept);
        // The start byte is removed only after the whole scan was stored, so the scan used as many
        // elements as it has bytes, and the one at this index is the first that has to be
        // untouched.
        EXPECT_EQ(buf[static_cast<int32_t>(c.stream.size())], kStale) << "nothing written past the scan";
        EXPECT_EQ(fresh.PendingBytes(), c.stream.size());
        EXPECT_EQ(+b.ErrorCode, 77);
        EXPECT_TRUE(buf.GuardsIntact());
        EXPECT_TRUE(fresh.Written().empty()) << "collecting sends nothing";
    }
}

TEST_F(ScanningTest, ScanBytesCountInTheReceiveChecksum) {
    line.Arrive({0xF0, 1, 2, 3, 4, 5, 6, 0x0F});
    ASSERT_EQ(Collect(), 1);
    // Start and end byte are summed along with the readings: 240 + 21 + 15 = 276, which leaves 20
    // in eight bits.
    EXPECT_EQ(link.ReceiveChecksum, (0xF0 + 21 + 0x0F) % 256);
}

TEST_F(ScanningTest, ScanSpreadOverTheIntervalIsWaitedFor) {
    // Bytes trickle in up to 2999 ms after the call; the time-out is
    // (ScanInterval + 2) s = 3000 ms.
    line.Arrive({0xF0, 1, 2, 3, 4, 5, 6, 0x0F}, 1000, 285);
    const int64_t start = link.Ms();
    EXPECT_EQ(Collect(), 1);
    // The last byte comes after 1000 + 7 * 285 = 2995 ms. The call returns at that moment and
    // doesn't sit out the rest of the time-out.
    EXPECT_EQ(link.Ms() - start, 1000 + 7 * 285);
}

TEST_F(ScanningTest, TheLongestIntervalTheUnitCountsIsWaitedForInFull) {
    // 300 baud allows intervals of more than a day: a scan 25 hours after
    // the call still falls inside (ScanInterval + 2) s.
    block.ScanInterval = 100000.0;
    line.Arrive({0xF0, 1, 2, 3, 4, 5, 6, 0x0F}, 90000000);
    EXPECT_EQ(Collect(), 1);
    EXPECT_EQ(+block.ErrorCode, 77);
}

TEST_F(ScanningTest, TheReadingsComeOutInOrderAndTheEndByteStays) {
    block.PointsPerScan = 3;
    block.Polarity = 1;
    // Readings arrive low byte first: 0x56, 0x34, 0x12 is 0x123456 = 1193046. The other two are
    // 0x800000 and 0xFFFFFF.
    line.Arrive({0xF0, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x0F});
    ASSERT_EQ(Collect(), 1);
    const int32_t want[] = {1193046, 8388608, 16777215};
    for (int32_t counts : want) {
        Gconv(link, &block, buffer.data());
        EXPECT_EQ(+block.Counts, counts);
    }
    EXPECT_NEAR(block.Millivolts, 4999.998602776, 1e-9);
    // Three conversions take 9 of the 10 elements. The end byte is left for the caller to check
    // and remove, as the next scan would otherwise be stored behind it and fail the framing check.
    ASSERT_EQ(link.BufferCount, 1);
    EXPECT_EQ(buffer[0], ADQ32_SCAN_END);
    RemoveFromBuffer(link, 1, buffer.data());
    EXPECT_EQ(link.BufferCount, 0);
}

// ---- GetOneScan: damaged scans --------------------------------------------

TEST_F(ScanningTest, WholeScanWithAWrongStartByteIsAFramingError) {
    link.BufferCount = 0;
    line.Arrive({0x11, 1, 2, 3, 4, 5, 6, 0x0F});
    EXPECT_EQ(Collect(), 0);
    EXPECT_EQ(+block.ErrorCode, ADQ32_SCAN_ERR_FRAMING);
    // After a framing error all eight bytes stay in the buffer, the wrong start byte included, and
    // still count as in use.
    EXPECT_EQ(buffer.InUse(link), (std::vector<int32_t>{0x11, 1, 2, 3, 4, 5, 6, 15}));
    EXPECT_TRUE(line.Written().empty()) << "no sign-on after a framing error";
}

TEST_F(ScanningTest, FramingLooksAtElementZeroNotAtThisCallsFirstByte) {
    // A caller that left a byte behind: the check sees that byte.
    struct Case {
        int32_t leftOver;
        uint8_t firstByte;
        int16_t result;
        std::vector<int32_t> kept;
    };
    // With one element left over, the 8 new bytes become elements 1 to 8. In the first case the
    // old 240 passes the check and is removed, which leaves the wrong 0x11 in front as if it were
    // data. In the second a good scan fails because of the old 15, and all 9 elements stay.
    const Case cases[] = {
        {0xF0, 0x11, 1, {0x11, 1, 2, 3, 4, 5, 6, 15}},  // the old 240 is removed instead
        {0x0F, 0xF0, 0, {0x0F, 0xF0, 1, 2, 3, 4, 5, 6, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leftOver);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
        GuardedBuffer buf;
        DeviceBlock b = block;
        buf[0] = c.leftOver;
        l.BufferCount = 1;
        fresh.Arrive({c.firstByte, 1, 2, 3, 4, 5, 6, 0x0F});
        EXPECT_EQ(GetOneScan(l, &b, buf.data()), c.result);
        EXPECT_EQ(buf.InUse(l), c.kept);
    }
}

// After a short scan the library pauses 0.2 s and signs on again; the line
// here has no unit behind it, so the sign-on ends without an answer.
TEST_F(ScanningTest, ShortScansGiveTheirCodes) {
    struct Case {
        const char* name;
        Bytes stream;
        int32_t errorCode;
    };
    // The last byte that arrived decides. A 10 there gives the too-fast code, even when it is the
    // only byte; a 10 earlier in the scan, or no byte at all, gives the short code.
    const Case cases[] = {
        {"nothing arrived", {}, ADQ32_SCAN_ERR_SHORT},
        {"short", {0xF0, 1, 2, 3}, ADQ32_SCAN_ERR_SHORT},
        {"short, ending in 10", {0xF0, 1, 2, 0x0A}, ADQ32_SCAN_ERR_TOO_FAST},
        {"only a 10", {0x0A}, ADQ32_SCAN_ERR_TOO_FAST},
        {"a 10 inside a short scan", {0xF0, 0x0A, 1, 2}, ADQ32_SCAN_ERR_SHORT},
        {"a 10 as start byte of a short scan", {0x0A, 0xF0, 1}, ADQ32_SCAN_ERR_SHORT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
        fresh.missingDevices.insert(1);  // the recovery sign-on finds no unit
        GuardedBuffer buf;
        DeviceBlock b = block;
        if (!c.stream.empty()) fresh.Arrive(c.stream, 10, 10);
        EXPECT_EQ(GetOneScan(l, &b, buf.data()), 0);
        EXPECT_EQ(+b.ErrorCode, c.errorCode);
        EXPECT_TRUE(buf.GuardsIntact());
    }
}

TEST_F(ScanningTest, ShortScanSignsOnAgainAfterThePause) {
    line.Arrive({0xF0, 1, 2, 0x0A}, 10, 10);
    const int64_t start = link.Ms();
    EXPECT_EQ(Collect(), 0);
    EXPECT_EQ(+block.ErrorCode, ADQ32_SCAN_ERR_TOO_FAST);
    // The sign-on closes the port and opens it again at 300 baud; its first
    // byte, the wake-up 0x00, goes out 3000 ms (the scan time-out) plus 200 ms
    // after the call.
    ASSERT_GE(line.calls.size(), 3u);
    // calls[0] is the open made by SetUp, so the recovery starts at index 1.
    EXPECT_EQ(line.calls[1], "close");
    EXPECT_EQ(line.calls[2], "open COM1");
    ASSERT_FALSE(line.events.empty());
    const auto first = std::find_if(line.events.begin(), line.events.end(),
                                    [](const FakeLine::Event& e) { return e.dir == '>'; });
    ASSERT_NE(first, line.events.end());
    EXPECT_EQ(first->byte, 0x00);
    EXPECT_EQ(first->baud, 300);
    // The byte goes out 4200 ms after the call: 3000 of time-out, 200 of pause and another 1000
    // that are taken off here. The time-out runs in full because an incomplete scan could still be
    // continued.
    EXPECT_EQ(first->ms - 1000 - start, 3000 + 200);
}

TEST_F(ScanningTest, OverflowIsDecidedBeforeReading) {
    struct Case {
        uint32_t inQueueSize;
        size_t waiting;
        bool overflow;
    };
    const Case cases[] = {
        {100, 91, true},  {100, 90, false}, {10, 1, true},  {10, 0, false},
        // Below 10 the unsigned difference is huge: never an overflow.
        {9, 500, false},  {0, 900, false},
    };
    // The bytes wait in the port's queue, or were read into the link's own
    // buffer by an earlier call: those in the link are not lost, and never
    // count as an overflow, however many.
    for (const bool inLink : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.inQueueSize << " / " << c.waiting << (inLink ? " in the link" : ""));
            auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
            fresh.missingDevices.insert(1);
            GuardedBuffer buf;
            DeviceBlock b = block;
            b.InQueueSize = c.inQueueSize;
            Bytes stream;
            while (stream.size() < c.waiting) {
                const Bytes scan = {0xF0, 1, 2, 3, 4, 5, 6, 0x0F};
                stream.insert(stream.end(), scan.begin(), scan.end());
            }
            stream.resize(c.waiting);
            if (inLink) {
                stream.insert(stream.begin(), 0x8B);  // a start echo, taken before the scan
                fresh.Arrive(stream);
                uint8_t echo = 0;
                ASSERT_EQ(l.ReadByte(&echo), 1);
                ASSERT_EQ(static_cast<size_t>(l.Buffered()), c.waiting);
            } else if (!stream.empty()) {
                fresh.Arrive(stream);
            }
            const int16_t result = GetOneScan(l, &b, buf.data());
            if (c.overflow && !inLink) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(+b.ErrorCode, ADQ32_SCAN_ERR_OVERFLOW);
                EXPECT_EQ(fresh.PendingBytes() + static_cast<size_t>(l.Buffered()), c.waiting) << "nothing read";
                EXPECT_EQ(l.BufferCount, 0);
                EXPECT_TRUE(fresh.calls.size() == 1) << "no sign-on";
            } else {
                EXPECT_NE(+b.ErrorCode, ADQ32_SCAN_ERR_OVERFLOW);
            }
        }
    }
}

// The port is asked for its queue only when it can hold more than the
// limit: not while, at the line rate, fewer bytes can have come since a read
// left it empty. 9600 baud is 0.96 bytes a millisecond; the limit is 90.
TEST_F(ScanningTest, OverflowCheckAsksThePortOnlyWhenTheQueueCanBeFull) {
    struct Case {
        const char* name;
        int64_t sinceEmptyMs;  // from the read that left the queue empty to the call
        size_t waiting;        // bytes in the port's queue then
        size_t statusCalls;
        bool overflow;
    };
    const Case cases[] = {
        {"too soon to fill", 90, 0, 0, false},
        {"could have filled", 95, 0, 1, false},
        {"filled", 200, 95, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
        fresh.Setup(l.CurrentHandle(), 9600, 4096, 4096);
        fresh.missingDevices.insert(1);
        GuardedBuffer buf;
        DeviceBlock b = block;
        b.InQueueSize = 100;
        // A read that finds the queue empty.
        uint8_t byte = 0;
        ASSERT_EQ(l.ReadByte(&byte), 0);
        fresh.Advance(c.sinceEmptyMs);
        fresh.Arrive(Bytes(c.waiting, 0x11));
        fresh.statusCalls = 0;
        const int16_t result = GetOneScan(l, &b, buf.data());
        EXPECT_EQ(fresh.statusCalls, c.statusCalls);
        EXPECT_EQ(result == 0 && b.ErrorCode == ADQ32_SCAN_ERR_OVERFLOW, c.overflow);
    }
}

TEST_F(ScanningTest, ScanThatWouldNotFitTheBufferIsRefusedUnread) {
    struct Case {
        int32_t inUse;
        int16_t result;
    };
    // A normal scan of two 3-byte points is 8 bytes.
    const Case cases[] = {{992, 1}, {993, 0}, {ADQ32_SCAN_BUFFER_CAPACITY, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inUse);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
        GuardedBuffer buf;
        DeviceBlock b = block;
        // The framing check looks at element 0, so it needs a start byte for the case that fits to
        // succeed. That old element is then the one removed, which is why the count ends one below
        // the capacity.
        buf[0] = ADQ32_SCAN_START;
        l.BufferCount = c.inUse;
        fresh.Arrive({0xF0, 1, 2, 3, 4, 5, 6, 0x0F});
        EXPECT_EQ(GetOneScan(l, &b, buf.data()), c.result);
        EXPECT_TRUE(buf.GuardsIntact());
        if (c.result == 0) {
            EXPECT_EQ(+b.ErrorCode, ADQ32_SCAN_ERR_OVERFLOW);
            EXPECT_EQ(l.BufferCount, c.inUse);
            EXPECT_EQ(fresh.PendingBytes(), 8u);
        } else {
            EXPECT_EQ(l.BufferCount, ADQ32_SCAN_BUFFER_CAPACITY - 1);
            EXPECT_EQ(buf[ADQ32_SCAN_BUFFER_CAPACITY - 2], 0x0F);
        }
    }
}

TEST_F(ScanningTest, ScanSettingsWithoutAWholeScanAreRefusedUnread) {
    struct Case {
        int16_t type, points, wordLength;
    };
    // Sizes that are zero, negative or above the capacity: -1 * 3 + 2 = -1, 6 * -1 + 2 = -4, 500 *
    // 2 + 2 = 1002. They are refused before anything is read, as there is no byte count to wait
    // for.
    const Case cases[] = {
        {ADQ32_SCAN_NORMAL, -1, 3},      {ADQ32_SCAN_SELFCAL, -32768, 3}, {ADQ32_SCAN_NORMAL, 32767, 3},
        {ADQ32_SCAN_SELFCAL, 32767, 2},  {ADQ32_SCAN_SINGLE, 6, 0},       {ADQ32_SCAN_SINGLE, 6, -3},
        {ADQ32_SCAN_NORMAL, 500, 2},     {ADQ32_SCAN_NORMAL, 6, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.points << "/" << c.wordLength);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
        GuardedBuffer buf;
        DeviceBlock b = block;
        b.ScanType = c.type;
        b.PointsPerScan = c.points;
        b.WordLength = c.wordLength;
        // 2000 bytes is far below the queue limit of 4096 - 10, so the overflow code can come only
        // from the scan's size.
        fresh.Arrive(Bytes(2000, 0xF0));
        EXPECT_EQ(GetOneScan(l, &b, buf.data()), 0);
        EXPECT_EQ(+b.ErrorCode, ADQ32_SCAN_ERR_OVERFLOW);
        EXPECT_EQ(fresh.PendingBytes(), 2000u);
        EXPECT_EQ(l.BufferCount, 0);
        EXPECT_TRUE(buf.GuardsIntact());
    }
}

TEST_F(ScanningTest, OddWordLengthsThatFitAreCollected) {
    // Lengths other than 2 and 3 are not refused as such, only the resulting size matters: 2 * 1 +
    // 2 = 4 and 2 * 4 + 2 = 10 bytes.
    for (int16_t wordLength : {int16_t{1}, int16_t{4}}) {
        SCOPED_TRACE(wordLength);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
        GuardedBuffer buf;
        DeviceBlock b = block;
        b.WordLength = wordLength;
        Bytes scan = {0xF0};
        for (int i = 0; i < 2 * wordLength; ++i) scan.push_back(static_cast<uint8_t>(i + 1));
        scan.push_back(0x0F);
        fresh.Arrive(scan);
        ASSERT_EQ(GetOneScan(l, &b, buf.data()), 1);
        // Two readings and the end byte. Each Gconv removes as many elements as the word length
        // says, so two of them leave the end byte in front.
        EXPECT_EQ(l.BufferCount, 2 * wordLength + 1);
        while (l.BufferCount > 1) Gconv(l, &b, buf.data());
        EXPECT_EQ(buf[0], 0x0F);
        EXPECT_TRUE(buf.GuardsIntact());
    }
}

// ---- Gconv and RemoveFromBuffer --------------------------------------------

TEST_F(ScanningTest, GconvTakesOneReadingOffTheFront) {
    struct Case {
        int16_t wordLength, polarity;
        std::vector<int32_t> before;
        int32_t counts;
        double mv;
        std::vector<int32_t> after;
    };
    // Polarity 1 doubles the unipolar value and takes off 5000: 2 * 355.555386667 - 5000 =
    // -4288.889226666. Two-byte readings use the same scale as the upper two bytes of a three-byte
    // one, so 0x1234 gives nearly the same value as 0x123456.
    const Case cases[] = {
        {3, 0, {0x56, 0x34, 0x12, 0x99}, 1193046, 355.555386667, {0x99}},
        {3, 1, {0x56, 0x34, 0x12}, 1193046, -4288.889226666, {}},
        {2, 0, {0x34, 0x12, 0xFF, 0x0F}, 4660, 355.529756672, {0xFF, 0x0F}},  // the third is left
        {2, 1, {0x00, 0x80}, 32768, -0.000400589, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wordLength << "/" << c.polarity);
        GuardedBuffer buf;
        std::copy(c.before.begin(), c.before.end(), buf.data());
        link.BufferCount = static_cast<int32_t>(c.before.size());
        DeviceBlock b = block;
        b.WordLength = c.wordLength;
        b.Polarity = c.polarity;
        Gconv(link, &b, buf.data());
        EXPECT_EQ(+b.Counts, c.counts);
        EXPECT_NEAR(b.Millivolts, c.mv, 1e-9);
        EXPECT_EQ(buf.InUse(link), c.after);
        EXPECT_TRUE(buf.GuardsIntact());
    }
}

// A caller's buffer may hold anything; each element counts as the byte the
// unit would have sent, its low eight bits.
TEST_F(ScanningTest, GconvTakesTheLowByteOfEachElement) {
    struct Case {
        int16_t wordLength;
        std::vector<int32_t> before;
        int32_t counts;
        double millivolts;  // unipolar
    };
    // Elements are wider than a byte and may be negative; only the low eight bits enter the
    // counts. 0x1FF and 0x180 give 0xFF and 0x80, so 0x80FF, and -2 counts as 0xFE.
    const Case cases[] = {
        {3, {INT32_MAX, INT32_MAX, INT32_MAX}, 0xFFFFFF, 4999.999301387999},
        {3, {INT32_MIN, INT32_MIN, INT32_MIN}, 0, 0.0},
        {3, {-1, -1, -1}, 0xFFFFFF, 4999.999301387999},
        {3, {0x156, 0x7FFF34, -0xEE}, 0x123456, 355.55538666719997},  // -0xEE is ...FF12
        {3, {256, 512, 0x10000}, 0, 0.0},
        {2, {INT32_MAX, -2, INT32_MAX}, 0xFEFF, 4980.3920570368},  // the third is not read
        {2, {0x1FF, 0x180}, 0x80FF, 2519.4547542016},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wordLength << " " << testing::PrintToString(c.before));
        GuardedBuffer buf;
        std::copy(c.before.begin(), c.before.end(), buf.data());
        link.BufferCount = static_cast<int32_t>(c.before.size());
        DeviceBlock b = block;
        b.WordLength = c.wordLength;
        Gconv(link, &b, buf.data());
        EXPECT_EQ(+b.Counts, c.counts);
        // Compared exactly, not within a tolerance: doing the same arithmetic in another order
        // could change the last bits and fail here.
        EXPECT_EQ(b.Millivolts, c.millivolts);
        EXPECT_TRUE(buf.GuardsIntact());
    }
}

TEST_F(ScanningTest, GconvOnTooFewElementsStaysInsideAndEmptiesTheBuffer) {
    buffer[0] = 0x01;
    buffer[1] = 0x02;
    buffer[2] = 0x03;
    // One element in use, but a word length of 3. The conversion reads three elements all the
    // same, and the removal stops at an empty buffer instead of making the count 1 - 3 = -2.
    link.BufferCount = 1;
    Gconv(link, &block, buffer.data());
    // Elements 1 and 2 are not in use but lie within the capacity.
    EXPECT_EQ(+block.Counts, 0x030201);
    EXPECT_EQ(link.BufferCount, 0);
    link.BufferCount = 0;
    Gconv(link, &block, buffer.data());
    EXPECT_EQ(link.BufferCount, 0);
    EXPECT_TRUE(buffer.GuardsIntact());
}

// With a length of 0 or -2 the two low bytes are still converted, 7 + 1 * 256 = 263, but the
// removal gets a count that is not positive and does nothing. A loop that calls Gconv until the
// buffer runs down would not end with such a length.
TEST_F(ScanningTest, GconvWithANonPositiveWordLengthRemovesNothing) {
    for (int16_t wordLength : {int16_t{0}, int16_t{-2}}) {
        buffer[0] = 7;
        buffer[1] = 1;
        link.BufferCount = 2;
        block.WordLength = wordLength;
        Gconv(link, &block, buffer.data());
        EXPECT_EQ(+block.Counts, 7 + 256);
        EXPECT_EQ(link.BufferCount, 2);
        EXPECT_TRUE(buffer.GuardsIntact());
    }
}

TEST_F(ScanningTest, RemoveFromBufferMovesTheRestDown) {
    struct Case {
        int32_t count;
        std::vector<int32_t> inUse;
        std::vector<int32_t> elements;  // the first five elements afterwards
    };
    // Removing 2 of 5 copies the last three elements down to the front and leaves positions 3 and
    // 4 as they were, since the count alone says what is in use. When nothing is left to keep,
    // only the count changes.
    const Case cases[] = {
        {2, {3, 4, 5}, {3, 4, 5, 4, 5}},  // elements past the count keep their values
        {1, {2, 3, 4, 5}, {2, 3, 4, 5, 5}},
        {4, {5}, {5, 2, 3, 4, 5}},
        {5, {}, {1, 2, 3, 4, 5}},  // count equal to BufferCount: nothing moves
        {9, {}, {1, 2, 3, 4, 5}},
        {INT32_MAX, {}, {1, 2, 3, 4, 5}},
        {0, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
        {-1, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},  // a negative count removes nothing
        {INT32_MIN, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        GuardedBuffer buf;
        for (int32_t i = 0; i < 5; ++i) buf[i] = i + 1;
        link.BufferCount = 5;
        RemoveFromBuffer(link, c.count, buf.data());
        EXPECT_EQ(buf.InUse(link), c.inUse);
        EXPECT_EQ(std::vector<int32_t>(buf.data(), buf.data() + 5), c.elements);
        // The element behind the five must stay untouched even for a count of INT32_MAX, where a
        // sum of index and count would overflow.
        EXPECT_EQ(buf[5], kStale);
        EXPECT_TRUE(buf.GuardsIntact());
    }
}

TEST_F(ScanningTest, RemoveFromAnEmptyBufferKeepsItEmpty) {
    link.BufferCount = 0;
    RemoveFromBuffer(link, 0, buffer.data());
    EXPECT_EQ(link.BufferCount, 0);
    // More is removed than is there; the count stops at 0 and does not go negative.
    RemoveFromBuffer(link, 3, buffer.data());
    EXPECT_EQ(link.BufferCount, 0);
    EXPECT_TRUE(buffer.GuardsIntact());
}

TEST_F(ScanningTest, RemoveMovesAFullBuffer) {
    for (int32_t i = 0; i < ADQ32_SCAN_BUFFER_CAPACITY; ++i) buffer[i] = i;
    link.BufferCount = ADQ32_SCAN_BUFFER_CAPACITY;
    RemoveFromBuffer(link, 1, buffer.data());
    EXPECT_EQ(link.BufferCount, ADQ32_SCAN_BUFFER_CAPACITY - 1);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[ADQ32_SCAN_BUFFER_CAPACITY - 2], ADQ32_SCAN_BUFFER_CAPACITY - 1);
    // The last element has no successor to be copied from. It keeps its old value, so the move
    // must not read past the capacity.
    EXPECT_EQ(buffer[ADQ32_SCAN_BUFFER_CAPACITY - 1], ADQ32_SCAN_BUFFER_CAPACITY - 1);
    EXPECT_TRUE(buffer.GuardsIntact());
}

// ---- StopScanning ----------------------------------------------------------

// A unit at 9600 baud with the 400 Hz filter, 19531.25 conversions a second
// and no averaging: by its model a point of a scan takes 29.7 ms, and the
// first comes 36.7 ms after the start byte.
DeviceBlock QuickUnit(DeviceBlock b) {
    b.BaudCode = 0;
    b.SampleRate = 19531.25f;
    b.RemoteAveraging = 1;
    b.Version = 90;
    b.CounterPreset = -1;
    return b;
}

TEST_F(ScanningTest, StopConfirmedByALast138SelectsTheInputAgain) {
    struct Case {
        const char* name;
        Bytes after;      // what the unit sends after the stop
        int64_t delayMs;  // after the stop frame; the limit is 1.5 x 0.5 s
        int16_t result;
        int64_t leastMs, mostMs;
    };
    // A 138 counts once the line has been quiet for longer than a scan's
    // longest gap (36.7 ms here) and well before the limit.
    const Case cases[] = {
        {"just the 138", {0x8A}, 1, 1, 1 + 37, 150},
        {"the rest of a scan, then 138", {0x01, 0x02, 0x0F, 0xF0, 0x8A}, 1, 1, 1 + 37, 150},
        {"138 late in the limit", {0x8A}, 700, 1, 750, 750},
        {"138 at the end of the limit", {0x8A}, 750, 1, 750, 750},
        {"138 after the limit", {0x8A}, 751, 0, 750, 750},
        {"nothing", {}, 1, 0, 750, 750},
        {"138 not last", {0x8A, 0x0F}, 1, 0, 750, 750},
        {"something else", {0x0F}, 1, 0, 750, 750},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 0.5);
        l.BufferCount = 5;
        DeviceBlock b = QuickUnit(block);
        b.Channel = 3;
        b.SubChannel = 5;
        fresh.Expect({0x8A, 0x00, 0x8A}).Reply(c.after, c.delayMs);
        const int64_t start = l.Ms();
        EXPECT_EQ(StopScanning(l, &b), c.result);
        if (c.result == 1) {
            EXPECT_EQ(fresh.Written(), "8A 00 8A 01 35 36");
            EXPECT_EQ(l.BufferCount, 0);
        } else {
            EXPECT_EQ(fresh.Written(), "8A 00 8A");
            EXPECT_EQ(l.BufferCount, 5);
        }
        EXPECT_GE(l.Ms() - start, c.leastMs);
        EXPECT_LE(l.Ms() - start, c.mostMs);
    }
}

// A 138 that ends a reading, with more of the scan still to come, leaves
// the stop waiting: the longest gap inside each scan type follows it, then
// the rest of the scan and the unit's own 138. The stop reads everything and
// returns soon after the last 138, not at its limit.
TEST_F(ScanningTest, StopIsNotEndedByA138InsideAScan) {
    struct Case {
        const char* name;
        int16_t scanType, filter;
        float sampleRate;
        double replyTimeout;  // averaging / rate + 2
        Bytes before;         // ends with a reading whose high byte is 138
        int64_t gapMs;        // the gap that follows that reading by the unit's model, less 1 ms
        Bytes after;          // the rest of the scan, then the unit's 138
    };
    const Case cases[] = {
        {"normal: the next point", ADQ32_SCAN_NORMAL, ADQ32_FILTER_400HZ, 19531.25f, 2.0001,
         {0xF0, 0x01, 0x02, 0x8A}, 29, {0x04, 0x05, 0x06, 0x0F, 0x8A}},
        {"self-calibration: the full-scale reading", ADQ32_SCAN_SELFCAL, ADQ32_FILTER_40HZ, 1000.0f, 2.001,
         {0xF0, 0x01, 0x02, 0x8A}, 563, {0x04, 0x05, 0x06, 0x8A}},
        {"single channel: the next reading", ADQ32_SCAN_SINGLE, ADQ32_FILTER_400HZ, 10.0f, 2.1,
         {0x01, 0x02, 0x8A}, 100, {0x04, 0x05, 0x06, 0x8A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, c.replyTimeout);
        DeviceBlock b = QuickUnit(block);
        b.ScanType = c.scanType;
        b.Filter = c.filter;
        b.SampleRate = c.sampleRate;
        fresh.Expect({0x8A, 0x00, 0x8A});
        fresh.Arrive(c.before, 1);
        const int64_t echoAt = 1 + c.gapMs;
        fresh.Arrive(c.after, echoAt);
        const int64_t start = l.Ms();
        EXPECT_EQ(StopScanning(l, &b), 1);
        const int64_t took = l.Ms() - start;
        EXPECT_GT(took, echoAt);
        EXPECT_LE(took, echoAt + c.gapMs + c.gapMs / 2 + 60);
        EXPECT_LT(took, static_cast<int64_t>(1500 * c.replyTimeout));
        EXPECT_EQ(fresh.PendingBytes(), 0u);
        EXPECT_EQ(l.Buffered(), 0);
        EXPECT_EQ(fresh.Written(), "8A 00 8A 01 00 01");
    }
}

TEST_F(ScanningTest, StopCountsOnlyBytesThatArriveAfterIt) {
    // The scan before the stop ended in 138, then the unit says nothing.
    block.ScanType = ADQ32_SCAN_SINGLE;
    // Collect takes this 138 as the last byte of a three-byte reading. If the stop judged by the
    // last byte ever received, it would take that old byte for its confirmation.
    line.Arrive({0x01, 0x02, 0x8A});
    ASSERT_EQ(Collect(), 1);
    line.Expect({0x8A, 0x00, 0x8A});
    EXPECT_EQ(StopScanning(link, &block), 0);
    EXPECT_EQ(link.BufferCount, 3);
}

TEST_F(ScanningTest, StartCollectStopTranscript) {
    block.PointsPerScan = 1;
    block.Channel = 1;
    block.SubChannel = 2;
    // The echo and the first scan come in one reply. StartScanning must take the echo alone and
    // leave the scan's bytes for the next call.
    line.Expect({0x89, 0x02, 0x8B}).Reply({0x89, 0xF0, 0x10, 0x20, 0x30, 0x0F}, 1, 1);
    // The unit has already begun another scan when the stop reaches it, so a start byte comes
    // ahead of the 138.
    line.Expect({0x8A, 0x00, 0x8A}).Reply({0xF0, 0x8A});
    line.Expect({0x01, 0x12, 0x13});
    ASSERT_EQ(StartScanning(link, &block), 1);
    ASSERT_EQ(Collect(), 1);
    Gconv(link, &block, buffer.data());
    EXPECT_EQ(+block.Counts, 0x302010);
    EXPECT_EQ(buffer[0], ADQ32_SCAN_END);
    RemoveFromBuffer(link, 1, buffer.data());
    EXPECT_EQ(StopScanning(link, &block), 1);
    EXPECT_EQ(line.Transcript(),
              ">> 89 02 8B\n<< 89 F0 10 20 30 0F\n>> 8A 00 8A\n<< F0 8A\n>> 01 12 13\n");
    EXPECT_TRUE(line.scriptDone());
    EXPECT_TRUE(line.unexpected.empty());
}

// ---- Collecting a scan with few wake-ups --------------------------------

// A six-point scan as the unit sends it at 9600 baud with the 400 Hz filter:
// the start byte, then each reading's three bytes as its point is measured
// (29.6 ms a point by the unit's model), then the end byte.
TEST_F(ScanningTest, ScanIsCollectedWithFewReadsWhateverTheUnitsPace) {
    struct Case {
        const char* name;
        int64_t firstPointMs, pointMs;  // after the start byte
        int64_t most;                   // the call lasts at most this long
        size_t reads;
    };
    // By the unit's model the scan takes 7 + 6 x 29.6 ms and the line time of
    // its last reading: about 190 ms from its start byte.
    const Case cases[] = {
        {"at the unit's pace", 36, 29, 5 + 190 + 1, 3},
        {"a unit quicker than its model", 1, 1, 5 + 100 + 1, 3},
        {"a unit slower than its model", 40, 45, 5 + 40 + 5 * 45 + 4 + 1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
        fresh.Setup(l.CurrentHandle(), 9600, 4096, 4096);
        GuardedBuffer buf;
        DeviceBlock b = block;
        b.PointsPerScan = 6;
        b.SampleRate = 19531.25f;
        b.RemoteAveraging = 1;
        b.Version = 90;
        Bytes scan = {ADQ32_SCAN_START};
        fresh.Arrive({ADQ32_SCAN_START}, 5);
        for (int p = 0; p < 6; ++p) {
            const Bytes reading = {static_cast<uint8_t>(p), 0x22, 0x33};
            const int64_t at = 5 + c.firstPointMs + p * c.pointMs;
            // Each byte is queued on its own at its own time, so reading whenever something
            // arrives would take far more reads than allowed below.
            for (int k = 0; k < 3; ++k) fresh.Arrive({reading[static_cast<size_t>(k)]}, at + k);
            scan.insert(scan.end(), reading.begin(), reading.end());
        }
        fresh.Arrive({ADQ32_SCAN_END}, 5 + c.firstPointMs + 5 * c.pointMs + 3);
        scan.push_back(ADQ32_SCAN_END);
        const int64_t start = l.Ms();
        ASSERT_EQ(GetOneScan(l, &b, buf.data()), 1);
        EXPECT_LE(l.Ms() - start, c.most);
        // Left without its first byte, because GetOneScan removes the start byte.
        EXPECT_EQ(buf.InUse(l), std::vector<int32_t>(scan.begin() + 1, scan.end()));
        EXPECT_LE(fresh.readCalls, c.reads);
    }
}

// Scans that are already waiting are taken at once, one read for many.
TEST_F(ScanningTest, WaitingScansAreTakenWithoutWaiting) {
    line.Setup(link.CurrentHandle(), 9600, 4096, 4096);
    block.PointsPerScan = 6;
    block.SampleRate = 19531.25f;
    block.RemoteAveraging = 1;
    const Bytes scan = {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0x0F};
    // Ten scans of 6 * 3 + 2 = 20 bytes, all there before the first call.
    for (int s = 0; s < 10; ++s) line.Arrive(scan);
    const int64_t start = link.Ms();
    for (int s = 0; s < 10; ++s) {
        ASSERT_EQ(Collect(), 1) << s;
        EXPECT_EQ(link.BufferCount, 19);
        // Emptied by hand in place of the conversions, so that the next scan's start byte lands in
        // element 0.
        link.BufferCount = 0;
    }
    EXPECT_EQ(link.Ms(), start);
    // One read brings in the bytes of many scans, and the calls that follow are served from the
    // link's own buffer.
    EXPECT_LE(line.readCalls, 2u);
}

}  // namespace
}  // namespace adq
