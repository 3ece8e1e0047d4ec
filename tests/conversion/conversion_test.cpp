#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adq32.h"
#include "conversion.h"
#include "fake_line.h"
#include "link.h"
#include "settings.h"

namespace adq {
namespace {

// DeviceBlock is packed: its fields are compared as values (+field), never
// bound to the references that the comparison macros take.

using test::FakeLine;
using test::FreshLink;
using Bytes = FakeLine::Bytes;

// A port that is open as if signed on, with a half-second reply time-out.
struct ConversionTest : ::testing::Test {
    FakeLine line;
    Link link{line, line};
    DeviceBlock block{};

    void SetUp() override {
        line.OpenCurrentPort(link);
        link.ReplyTimeout = 0.5;
        block.WordLength = 3;
        block.Polarity = 0;
        block.SampleRate = 10.0f;
        block.Gain = 1;
        block.RemoteAveraging = 1;
        block.Counts = -7;
        block.Millivolts = -7.5;
        block.ErrorCode = 99;
    }
};

TEST(Counts2VoltsTest, ThreeStepsInDoubles) {
    struct Case {
        int32_t counts, wordLength, polarity;
        double mv;
    };
    const Case cases[] = {
        {16777215, 3, 0, 4999.999301388},
        {16777215, 3, 1, 4999.998602776},
        {0, 3, 1, -5000.0},
        {0, 3, 0, 0.0},
        {8388608, 3, 1, -0.000400589},  // half scale is not quite 0
        {65535, 2, 0, 4999.923305472},
        {1, 2, 0, 0.0762939392},
        {32768, 2, 1, -0.000400589},  // the same half scale in 16 bits
        {1, 3, 0, 0.0002980232},
        {1, 1, 0, 0.0002980232},      // only word length 2 is scaled by 256
        {1, 4, 0, 0.0002980232},
        {1, 0x10002, 0, 0.0762939392},  // the low 16 bits of the word length count
        {1, 2, 0x10000, 0.0762939392},  // ... and of the polarity
        {0, 3, -1, -5000.0},            // any nonzero polarity is bipolar
        {0, 3, 7, -5000.0},
        {-1, 3, 0, -0.0002980232},      // a negative count is taken as it is
    };
    for (const auto& c : cases)
        EXPECT_NEAR(Counts2Volts(c.counts, c.wordLength, c.polarity), c.mv, 1e-9)
            << c.counts << "," << c.wordLength << "," << c.polarity;
    EXPECT_NE(Counts2Volts(8388608, 3, 1), 0.0);
}

TEST_F(ConversionTest, ReadingsOfBothWordLengthsAndPolarities) {
    struct Case {
        int16_t wordLength, polarity;
        Bytes reply;
        int32_t counts;
        double mv;
    };
    const Case cases[] = {
        {3, 0, {0x81, 0x56, 0x34, 0x12}, 1193046, 355.555386667},
        {3, 1, {0x81, 0x56, 0x34, 0x12}, 1193046, -4288.889226666},
        {2, 0, {0x81, 0x34, 0x12}, 4660, 355.529756672},
        {2, 1, {0x81, 0x00, 0x80}, 32768, -0.000400589},
        {3, 0, {0x81, 0xFF, 0xFF, 0xFF}, 16777215, 4999.999301388},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "word length " << c.wordLength << ", polarity " << c.polarity);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 0.5);
        DeviceBlock b{};
        b.WordLength = c.wordLength;
        b.Polarity = c.polarity;
        b.ErrorCode = 42;
        fresh.Expect({0x81, 0x00, 0x81}).Reply(c.reply, 5, 1);
        EXPECT_EQ(GetConversion(l, &b), 1);
        EXPECT_EQ(+b.Counts, c.counts);
        EXPECT_NEAR(b.Millivolts, c.mv, 1e-9);
        EXPECT_EQ(+b.ErrorCode, 42);  // a success leaves the last failure's code
        EXPECT_TRUE(fresh.unexpected.empty());
    }
}

TEST_F(ConversionTest, StrayBytesAreDiscardedBeforeTheRequest) {
    line.Arrive({0x56, 0x34, 0x12});
    line.Expect({0x81, 0x00, 0x81}).Reply({0x81, 0x01, 0x00, 0x00});
    EXPECT_EQ(GetConversion(link, &block), 1);
    EXPECT_EQ(+block.Counts, 1);
    EXPECT_EQ(line.Transcript(), "<< 56 34 12\n>> 81 00 81\n<< 81 01 00 00\n");
    // Discarded bytes still count in the receive checksum.
    EXPECT_EQ(link.ReceiveChecksum, (0x56 + 0x34 + 0x12 + 0x81 + 0x01) % 256);
}

TEST_F(ConversionTest, FailuresSetTheCodeAndKeepTheReading) {
    struct Case {
        const char* name;
        Bytes reply;
        int32_t errorCode;
        int64_t elapsedMs;      // from the request to the result
        int64_t elapsedMsLine;  // the same on a line set up at 9600 baud
    };
    // On a line whose rate the link knows, the link sleeps once for the
    // whole reply, the conversion (100 ms at 10 a second) included, before
    // it looks (the echo goes out while the unit converts, the word after
    // it): a wrong echo shows then. Time-outs are the same to the
    // millisecond.
    const Case cases[] = {
        {"wrong echo", {0x0A}, 10, 1, 100 + 3},
        {"wrong echo with a word behind it", {0x80, 0x56, 0x34, 0x12}, 0x80, 1, 100 + 3},
        {"word one byte short", {0x81, 0x56, 0x34}, ADQ32_CONV_ERR_SHORT, 1 + 500, 1 + 500},
        {"echo only", {0x81}, ADQ32_CONV_ERR_SHORT, 1 + 500, 1 + 500},
        {"nothing at all", {}, ADQ32_CONV_ERR_NO_REPLY, 500, 500},
    };
    for (const bool knownRate : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (knownRate ? " at 9600 baud" : ""));
            auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
            if (knownRate) fresh.Setup(l.CurrentHandle(), 9600, 4096, 4096);
            l.ReplyTimeout = 0.5;
            DeviceBlock b = block;
            fresh.Expect({0x81, 0x00, 0x81}).Reply(c.reply, 1);
            const int64_t start = l.Ms();
            EXPECT_EQ(GetConversion(l, &b), 0);
            EXPECT_EQ(l.Ms() - start, knownRate ? c.elapsedMsLine : c.elapsedMs);
            EXPECT_EQ(+b.ErrorCode, c.errorCode);
            EXPECT_EQ(+b.Counts, -7);
            EXPECT_EQ(+b.Millivolts, -7.5);
        }
    }
}

// The reply as a line brings it, each byte 10 bit times after the one
// before, the word once the unit has converted: one read for the drain and
// one for the whole reply after one sleep for all of it, done within a
// millisecond of its last byte. A reply that is not whole then is waited
// for, the echo's and the word's limits still running from the request and
// from the echo.
TEST_F(ConversionTest, ReplyAtTheLineRateIsReadInOneGo) {
    struct Case {
        const char* name;
        float sampleRate;
        int64_t echoMs, wordMs;  // after the request: the echo, the word's first byte
        int16_t result;
        int64_t elapsedMs;
        size_t reads;
    };
    const Case cases[] = {
        {"straight behind the echo", 19531.25f, 1, 2, 1, 4, 2},
        {"a slow conversion", 10.0f, 1, 100, 1, 103, 2},
        {"the word later than its conversion", 10.0f, 1, 300, 1, 302, 3},
        {"the echo late", 19531.25f, 300, 301, 1, 303, 3},
        {"the word just in time", 19531.25f, 499, 996, 1, 998, 4},
        {"the word too late", 19531.25f, 499, 997, 0, 999, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
        fresh.Setup(l.CurrentHandle(), 9600, 4096, 4096);
        l.ReplyTimeout = 0.5;
        DeviceBlock b = block;
        b.SampleRate = c.sampleRate;
        fresh.Expect({0x81, 0x00, 0x81}).Reply({});
        fresh.Arrive({0x81}, c.echoMs);
        fresh.Arrive({0x56}, c.wordMs);
        fresh.Arrive({0x34}, c.wordMs + 1);
        fresh.Arrive({0x12}, c.wordMs + 2);
        const int64_t start = l.Ms();
        EXPECT_EQ(GetConversion(l, &b), c.result);
        EXPECT_EQ(l.Ms() - start, c.elapsedMs);
        EXPECT_LE(fresh.readCalls, c.reads);
        if (c.result) EXPECT_EQ(+b.Counts, 0x123456);
        else EXPECT_EQ(+b.ErrorCode, ADQ32_CONV_ERR_SHORT);
    }
}

// After a reading whose reply was whole, with the port's queue empty, the
// unit has nothing more to say until it is asked: the next reading does not
// read the port before its request. Anything that may have left bytes on
// their way (a failed reading, another command) has the next reading discard
// what waits, as the first reading does.
TEST_F(ConversionTest, BackToBackReadingsReadThePortOnceEach) {
    struct Case {
        const char* name;
        bool failFirst;     // the first reading's word comes too late
        bool command;       // a command between the readings
        size_t secondReads; // port reads of the second reading
    };
    // A drain that finds bytes reads once more to see the queue empty.
    const Case cases[] = {
        {"after a whole reading", false, false, 1},
        {"after a failed reading", true, false, 3},
        {"after another command", false, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 0.5);
        fresh.Setup(l.CurrentHandle(), 9600, 4096, 4096);
        DeviceBlock b = block;
        b.SampleRate = 19531.25f;
        if (c.failFirst) fresh.Expect({0x81, 0x00, 0x81}).Reply({0x81, 0x56, 0x34, 0x12}, 1, 200);
        else fresh.Expect({0x81, 0x00, 0x81}).Reply({0x81, 0x56, 0x34, 0x12}, 1, 1);
        EXPECT_EQ(GetConversion(l, &b), c.failFirst ? 0 : 1);
        if (c.command) {
            fresh.Expect({0x01, 0x00, 0x01});
            EXPECT_EQ(SetChanCode(l, &b), 1);
        }
        // Whatever came since is not part of the next reply.
        fresh.Advance(1000);
        if (c.command) fresh.Arrive({0x33});
        fresh.Expect({0x81, 0x00, 0x81}).Reply({0x81, 0x01, 0x00, 0x00}, 1, 1);
        fresh.readCalls = 0;
        EXPECT_EQ(GetConversion(l, &b), 1);
        EXPECT_EQ(+b.Counts, 1);
        EXPECT_EQ(fresh.readCalls, c.secondReads);
    }
}

TEST_F(ConversionTest, WordArrivingJustInTimeIsTaken) {
    // The echo and the word each get the full reply time-out.
    // Echo at 499 ms, the word's last byte at 997 ms, 498 ms after the echo.
    line.Expect({0x81, 0x00, 0x81}).Reply({0x81, 0x56, 0x34, 0x12}, 499, 166);
    EXPECT_EQ(GetConversion(link, &block), 1);
    EXPECT_EQ(+block.Counts, 1193046);
}

TEST_F(ConversionTest, ReplyTimeOutZeroFailsAtOnce) {
    link.ReplyTimeout = 0.0;
    line.Expect({0x81, 0x00, 0x81}).Reply({0x81, 0x56, 0x34, 0x12});
    const int64_t start = link.Ms();
    EXPECT_EQ(GetConversion(link, &block), 0);
    EXPECT_EQ(link.Ms(), start);
    EXPECT_EQ(+block.ErrorCode, ADQ32_CONV_ERR_NO_REPLY);
}

TEST_F(ConversionTest, UnknownWordLengthNeverReadsPastTheReplyBytes) {
    for (int16_t wordLength : {int16_t{0}, int16_t{-3}, int16_t{5}, int16_t{300}}) {
        SCOPED_TRACE(wordLength);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 0.5);
        DeviceBlock b = block;
        b.WordLength = wordLength;
        fresh.Expect({0x81, 0x00, 0x81}).Reply(Bytes(40, 0x81));
        GetConversion(l, &b);
        // The reply buffer's neighbours in the link are untouched.
        EXPECT_EQ(l.ReplyTimeout, 0.5);
        EXPECT_GE(fresh.PendingBytes() + static_cast<size_t>(l.Buffered()), 40u - 5u);
    }
}

TEST_F(ConversionTest, OffsetAndFullScaleCalibrationReplies) {
    struct Case {
        const char* name;
        int16_t (*calibrate)(Link&, DeviceBlock*);
        Bytes frame;
        int16_t wordLength;
        Bytes reply;
        int64_t delayMs;
        int16_t result;
    };
    const Bytes offset = {0x82, 0x23, 0xA5};
    const Bytes fullScale = {0x83, 0x23, 0xA6};
    const Case cases[] = {
        {"offset, 24 bits", OffsetCal, offset, 3, {0x82, 1, 2, 3}, 1, 1},
        {"offset, 16 bits", OffsetCal, offset, 2, {0x82, 1, 2}, 1, 1},
        {"offset, wrong echo", OffsetCal, offset, 3, {0x83, 1, 2, 3}, 1, 0},
        {"offset, short", OffsetCal, offset, 3, {0x82, 1, 2}, 1, 0},
        // ReplyTimeout 0.5 + 2 s: 2500 ms.
        {"offset, last byte in time", OffsetCal, offset, 3, {0x82, 1, 2, 3}, 2499, 1},
        {"offset, last byte late", OffsetCal, offset, 3, {0x82, 1, 2, 3}, 2500, 0},
        {"full scale, 24 bits", FullScaleCal, fullScale, 3, {0x83, 9, 9, 9}, 1, 1},
        {"full scale, 16 bits", FullScaleCal, fullScale, 2, {0x83, 9, 9}, 1, 1},
        {"full scale, wrong echo", FullScaleCal, fullScale, 3, {0x82, 9, 9, 9}, 1, 0},
        {"full scale, short", FullScaleCal, fullScale, 2, {0x83, 9}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 0.5);
        DeviceBlock b = block;
        b.Channel = 2;
        b.SubChannel = 3;
        b.WordLength = c.wordLength;
        fresh.Expect(c.frame).Reply(c.reply, c.delayMs);
        EXPECT_EQ(c.calibrate(l, &b), c.result);
        EXPECT_TRUE(fresh.unexpected.empty());
        EXPECT_EQ(+b.Counts, -7);
        EXPECT_EQ(+b.ErrorCode, 99);
    }
}

// The mode exchange of the block's settings at a given gain code, as the unit
// sees it: the echo of 132, then the two mode frames and the read-back.
void ExpectMode(FakeLine& line, uint8_t modeGain) {
    line.Expect({0x84, 0x00, 0x84}).Reply({0x84});
    line.Expect({modeGain, 0x87, static_cast<uint8_t>(modeGain + 0x87), 0xA1, 0x00, 0xA1})
        .Reply({modeGain, 0x87, 0xA1});
}

struct SysCalTest : ConversionTest {
    void SetUp() override {
        ConversionTest::SetUp();
        block.Polarity = 1;
        link.ReplyTimeout = 10.0;  // the calibrations have their own 2 s
    }
};

TEST_F(SysCalTest, AtGainOneOnlyTheTwoCalibrations) {
    line.Expect({0x82, 0x70, 0xF2}).Reply({0x00, 0x11, 0x22, 0x33}, 1999);
    line.Expect({0x83, 0x60, 0xE3}).Reply({0xFF, 0xFE, 0xFD, 0xFC});
    EXPECT_EQ(SysCal(link, &block), 1);
    EXPECT_EQ(line.Written(), "82 70 F2 83 60 E3");
    EXPECT_TRUE(line.unexpected.empty());
    EXPECT_EQ(block.Gain, 1);
}

TEST_F(SysCalTest, RepliesCountByWordLength) {
    block.WordLength = 2;
    line.Expect({0x82, 0x70, 0xF2}).Reply({1, 2, 3});
    line.Expect({0x83, 0x60, 0xE3}).Reply({4, 5, 6});
    EXPECT_EQ(SysCal(link, &block), 1);
    EXPECT_EQ(line.PendingBytes(), 0u);
}

TEST_F(SysCalTest, AtGainOneShortOrLateReplyFails) {
    struct Case {
        const char* name;
        Bytes offsetReply;
        int64_t offsetDelay;
        Bytes fullScaleReply;
        std::string written;
    };
    const Case cases[] = {
        {"offset short", {1, 2, 3}, 1, {}, "82 70 F2"},
        {"offset late", {1, 2, 3, 4}, 2000, {}, "82 70 F2"},
        {"full scale short", {1, 2, 3, 4}, 1, {1, 2, 3}, "82 70 F2 83 60 E3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 10.0);
        DeviceBlock b = block;
        fresh.Expect({0x82, 0x70, 0xF2}).Reply(c.offsetReply, c.offsetDelay);
        fresh.Expect({0x83, 0x60, 0xE3}).Reply(c.fullScaleReply);
        EXPECT_EQ(SysCal(l, &b), 0);
        EXPECT_EQ(fresh.Written(), c.written);
    }
}

TEST_F(SysCalTest, AtAnotherGainCalibratesAtOneAndTakesTheOffsetAgain) {
    block.Gain = 8;
    ExpectMode(line, 0x00);
    line.Expect({0x82, 0x70, 0xF2}).Reply({1, 2, 3, 4});
    line.Expect({0x83, 0x60, 0xE3}).Reply({5, 6, 7, 8});
    ExpectMode(line, 0x0C);
    line.Expect({0x82, 0x70, 0xF2}).Reply({9, 9, 9, 9});
    EXPECT_EQ(SysCal(link, &block), 1);
    EXPECT_EQ(line.Written(),
              "84 00 84 00 87 87 A1 00 A1 82 70 F2 83 60 E3 84 00 84 0C 87 93 A1 00 A1 82 70 F2");
    EXPECT_TRUE(line.unexpected.empty());
    EXPECT_EQ(block.Gain, 8);
}

TEST_F(SysCalTest, FailureLeavesGainOneBeforeTheRestoreAndTheWorkingGainAfter) {
    struct Case {
        const char* name;
        int failAt;  // step of the exchange that gets no answer
        int16_t gain;
    };
    const Case cases[] = {
        {"mode at gain 1 unanswered", 0, 1},
        {"offset at gain 1 unanswered", 1, 1},
        {"full scale unanswered", 2, 1},
        {"mode at the working gain unanswered", 3, 8},
        {"second offset unanswered", 4, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 10.0);
        DeviceBlock b = block;
        b.Gain = 8;
        auto answer = [&](int step, Bytes reply) { return step < c.failAt ? reply : Bytes{}; };
        fresh.Expect({0x84, 0x00, 0x84}).Reply(answer(0, {0x84}));
        fresh.Expect({0x00, 0x87, 0x87, 0xA1, 0x00, 0xA1}).Reply({0x00, 0x87, 0xA1});
        fresh.Expect({0x82, 0x70, 0xF2}).Reply(answer(1, {1, 2, 3, 4}));
        fresh.Expect({0x83, 0x60, 0xE3}).Reply(answer(2, {1, 2, 3, 4}));
        fresh.Expect({0x84, 0x00, 0x84}).Reply(answer(3, {0x84}));
        fresh.Expect({0x0C, 0x87, 0x93, 0xA1, 0x00, 0xA1}).Reply({0x0C, 0x87, 0xA1});
        fresh.Expect({0x82, 0x70, 0xF2}).Reply(answer(4, {1, 2, 3, 4}));
        EXPECT_EQ(SysCal(l, &b), 0);
        EXPECT_EQ(b.Gain, c.gain);
        EXPECT_TRUE(fresh.unexpected.empty());
    }
}

}  // namespace
}  // namespace adq
