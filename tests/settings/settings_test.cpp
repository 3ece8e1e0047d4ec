/*
 * Exercises the functions that send settings to the unit, query it and derive its mode bytes, all
 * against a FakeLine. A typical test queues an expected frame with its reply, makes the call, then
 * checks the return value, the frames written and what changed in the block and the Link. The Link
 * carries state between calls: ReplyTimeout bounds the reads of later queries, and ReceiveChecksum
 * sums received bytes until GetCheckSum clears it. Elapsed time is read from link.Ms() and
 * compared exactly, so the cost of a failed write or a missing reply is part of what is tested.
 * Tables that need a clean start build a FreshLink for each row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "device_blocks.h"
#include "fake_line.h"
#include "link.h"
#include "settings.h"

namespace adq {
namespace {

using test::ConsoleBlock;
using test::FakeLine;
using test::FreshLink;

struct SettingsTest : ::testing::Test {
    FakeLine line;
    Link link{line, line};
    DeviceBlock block = ConsoleBlock();

    void SetUp() override {
        line.OpenCurrentPort(link);
        // Needs the handle that OpenCurrentPort has just stored, so the two calls cannot be
        // swapped. The queue sizes are those of ConsoleBlock.
        line.Setup(link.PortHandles[0], 9600, 4096, 1024);
        // In seconds: a query that gets no answer then takes 2000 ms.
        link.ReplyTimeout = 2.0;
    }
    // Measures on the fixture's link only; a call on a FreshLink must take its own start time.
    int64_t Elapsed(const std::function<void()>& f) {
        const int64_t start = link.Ms();
        f();
        return link.Ms() - start;
    }
};

// ---- Setters: frames out, nothing read --------------------------------------

struct SetterCase {
    const char* name;
    std::function<int16_t(Link&, DeviceBlock&)> call;
    // Hex bytes in frames of three: two bytes, then the low byte of their sum, as in 07 FF 06.
    // WriteCntr sends three frames, the last two with the low and the high data byte: 1000 is
    // 0x03E8 and goes out as E8, then 03. For -1 the data bytes are FF and 00, for 65535 both are
    // FF.
    const char* written;
};

TEST_F(SettingsTest, SettersSendTheirFramesAndReadNothing) {
    const SetterCase cases[] = {
        {"SetChanCode 3/5", [](Link& l, DeviceBlock& b) { b.Channel = 3; b.SubChannel = 5; return SetChanCode(l, &b); },
         "01 35 36"},
        {"SetChanCode 7/15", [](Link& l, DeviceBlock& b) { b.Channel = 7; b.SubChannel = 15; return SetChanCode(l, &b); },
         "01 7F 80"},
        {"SetDigOut 0x1FF", [](Link& l, DeviceBlock&) { return SetDigOut(l, 0x1FF); }, "02 FF 01"},
        {"SetDigOut 0xA5", [](Link& l, DeviceBlock&) { return SetDigOut(l, 0xA5); }, "02 A5 A7"},
        {"SetFilter 0", [](Link& l, DeviceBlock&) { return SetFilter(l, 0); }, "03 00 03"},
        {"SetFilter 2", [](Link& l, DeviceBlock&) { return SetFilter(l, 2); }, "03 02 05"},
        {"RemoteAvg 1", [](Link& l, DeviceBlock& b) { b.RemoteAveraging = 1; return RemoteAvg(l, &b); }, "04 00 04"},
        {"RemoteAvg 8", [](Link& l, DeviceBlock& b) { b.RemoteAveraging = 8; return RemoteAvg(l, &b); }, "04 03 07"},
        {"RemoteAvg 32678",
         [](Link& l, DeviceBlock& b) { b.RemoteAveraging = 32678; return RemoteAvg(l, &b); }, "04 0E 12"},
        {"RemoteAvg 0", [](Link& l, DeviceBlock& b) { b.RemoteAveraging = 0; return RemoteAvg(l, &b); }, "04 00 04"},
        {"WriteCntr 1, 1000", [](Link& l, DeviceBlock& b) { return WriteCntr(l, &b, 1, 1000); },
         "01 85 86 07 E8 EF 07 03 0A"},
        {"WriteCntr 1, -1", [](Link& l, DeviceBlock& b) { return WriteCntr(l, &b, 1, -1); },
         "01 85 86 07 FF 06 07 00 07"},
        {"WriteCntr 0, 65535", [](Link& l, DeviceBlock& b) { return WriteCntr(l, &b, 0, 65535); },
         "01 84 85 07 FF 06 07 FF 06"},
        {"WriteCntr 2, INT32_MIN on channel 2/3",
         [](Link& l, DeviceBlock& b) {
             // The default block has channel 0/0, so a channel is needed to see how it enters the
             // command: code 0x23 is ORed into 0x86 and gives 0xA7, where adding would give 0xA9.
             // The low 16 bits of the minimum are zero, hence two data bytes of 00.
             b.Channel = 2;
             b.SubChannel = 3;
             return WriteCntr(l, &b, 2, std::numeric_limits<int32_t>::min());
         },
         "01 A7 A8 07 00 07 07 00 07"},
        {"InitCntrs 1000", [](Link& l, DeviceBlock& b) { b.CounterPreset = 1000; return InitCntrs(l, &b); },
         "01 87 88 07 34 3B 01 84 85 07 E8 EF 07 03 0A "
         "01 87 88 07 72 79 01 85 86 07 E8 EF 07 03 0A "
         "01 87 88 07 B2 B9 01 86 87 07 01 08 07 00 07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock of a new link starts at 0, so l.Ms() below is the time that this one call
        // took.
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
        DeviceBlock b = ConsoleBlock();
        EXPECT_EQ(c.call(l, b), 1);
        EXPECT_EQ(fresh.Written(), c.written);
        EXPECT_EQ(l.Ms(), 0);  // nothing waited for a reply
    }
}

TEST_F(SettingsTest, SettersOnADeadPortReportAsTheirResultsAre) {
    line.writesFail = true;
    // Setters that ignore the write say 1; those that pass on the last byte say 0.
    EXPECT_EQ(SetChanCode(link, &block), 1);
    EXPECT_EQ(SetDigOut(link, 1), 1);
    EXPECT_EQ(RemoteAvg(link, &block), 1);
    EXPECT_EQ(SetFilter(link, 1), 0);
    EXPECT_EQ(WriteCntr(link, &block, 0, 5), 0);
    // Each of the three bytes of the frame is tried and times out after 3000 ms; a failed first
    // byte does not cut the frame short.
    EXPECT_EQ(Elapsed([&] { SetFilter(link, 1); }), 9000);
}

// ---- Codes and the mode builder -----------------------------------------------

TEST(CodeTest, AveragingCodeIsHighestSetBit) {
    // The code is the base-2 logarithm rounded down. 32678 is just below 2^15 = 32768 and so gives
    // 14. 0 has no set bit and shares code 0 with 1.
    const std::pair<uint32_t, int> cases[] = {{0, 0},  {1, 0},     {2, 1},      {3, 1},         {8, 3},
                                              {9, 3},  {32678, 14}, {65536, 16}, {0xFFFFFFFFu, 31}};
    for (auto [avg, code] : cases) EXPECT_EQ(AveragingCode(avg), code) << avg;
}

// A gain of 5 needs three halvings to reach 1 or less (2.5, 1.25, 0.625), so its code is 3. The
// results are the low three bits of the count: 129 and 256 take 8 halvings and give 0, 32767 takes
// 15 and gives 7. Zero and negative gains give 0.
TEST(CodeTest, GainCodeCountsHalvingsRoundingUp) {
    const std::pair<int16_t, int> cases[] = {{1, 0}, {2, 1},   {3, 2},   {4, 2},   {5, 3},  {64, 6},
                                             {128, 7}, {0, 0}, {-4, 0}, {129, 0}, {256, 0}, {32767, 7}};
    for (auto [gain, code] : cases) EXPECT_EQ(GainCode(gain), code) << gain;
}

// The divider has 11 bits, split over two fields. For 10 Hz, 19531.25 / 10 is cut to 1953 = 0x7A1:
// modeRate takes 0xA1 and the low three bits of modeFlags take 7. Word length 3 adds 0x80 to the
// flags and stand-by adds 0x10. modeGain is the gain code shifted left by two, plus 1 for polarity
// 0: gain 128 has code 7, so 0x1C + 1 = 0x1D.
struct ModeCase {
    float rate;
    int16_t gain, standBy, wordLength, polarity;
    int16_t modeRate, modeFlags, modeGain;
    float realised;
};

TEST_F(SettingsTest, BuildADModeDerivesModeBytesRateAndTimeout) {
    const ModeCase cases[] = {
        {10.0f, 1, 0, 3, 1, 0xA1, 0x87, 0x00, 10.000639915f},
        {100.0f, 1, 0, 3, 1, 195, 0x80, 0x00, 100.16026f},
        {1027.0f, 128, 1, 2, 0, 19, 0x10, 0x1D, 1027.9605712890625f},
        {19531.25f, 2, 0, 2, 1, 1, 0x00, 0x04, 19531.25f},
        {9.54f, 4, 1, 3, 0, 0xFF, 0x97, 0x09, 9.541402f},
        {19.0178f, 3, 0, 2, 1, 0x02, 0x04, 0x08, 19.036306f},  // q 1026.998: truncated to 1026
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        block.SampleRate = c.rate;
        block.Gain = c.gain;
        block.StandBy = c.standBy;
        block.WordLength = c.wordLength;
        block.Polarity = c.polarity;
        block.RemoteAveraging = 4;
        // A pattern in both bytes of each field: a builder that merged its bits into the old
        // value, or set just the low byte, would fail.
        block.ModeRate = block.ModeFlags = block.ModeGain = 0x5A5A;
        BuildADMode(link, &block);
        EXPECT_EQ(block.ModeRate, c.modeRate);
        EXPECT_EQ(block.ModeFlags, c.modeFlags);
        EXPECT_EQ(block.ModeGain, c.modeGain);
        EXPECT_FLOAT_EQ(block.SampleRate, c.realised);
        // block.SampleRate is by now the realised rate, not the requested one; the time-out has to
        // follow the rate at which the unit really converts.
        EXPECT_DOUBLE_EQ(link.ReplyTimeout, 4.0 / block.SampleRate + 2.0);
    }
    EXPECT_TRUE(line.events.empty());
}

TEST(RateTest, RealisedRatesMatchTheUnitsQuotients) {
    EXPECT_EQ(RealisedRate(1953), static_cast<float>(19531.25 / 1953));
    EXPECT_EQ(RealisedRate(19), 1027.9605712890625f);
    EXPECT_FLOAT_EQ(RealisedRate(195), 100.16026f);
    // 19531.25 / 10 = 1953.125 and 19531.25 / 1027 = 19.02: the fraction is dropped, so the
    // realised rate comes out slightly above the request.
    EXPECT_EQ(RateDivider(10.0f), 1953);
    EXPECT_EQ(RateDivider(1027.0f), 19);
}

TEST(RateTest, EveryRealisedRateMapsBackToItsOwnDivider) {
    int needsTheRule = 0;
    for (int32_t d = 1; d <= 2047; ++d) {
        const float rate = RealisedRate(d);
        EXPECT_EQ(RateDivider(rate), d) << d;
        // RealisedRate rounds to float. Where it rounds up, the quotient lands just below d and a
        // plain cast yields d - 1. RateDivider has to absorb that error without rounding in
        // general: the 19.0178 Hz row above has the quotient 1026.998 and must still give 1026.
        if (static_cast<int32_t>(19531.25 / rate) != d) ++needsTheRule;
    }
    // Plain truncation would step these rates to the next divider down.
    EXPECT_GT(needsTheRule, 0);
}

// BuildADMode overwrites the requested rate with the realised one, so a second build starts from
// its own output. If a divider slipped by one here, the rate would creep upward with repeated
// builds.
TEST_F(SettingsTest, RebuildingFromTheRealisedRateIsStable) {
    for (int32_t d = 1; d <= 2047; ++d) {
        block.SampleRate = RealisedRate(d);
        BuildADMode(link, &block);
        const float once = block.SampleRate;
        BuildADMode(link, &block);
        ASSERT_EQ(block.SampleRate, once) << d;
        // Puts the divider together again from its two fields: 0xA1 | 7 << 8 is 1953. The mask
        // keeps the word length and stand-by bits out.
        ASSERT_EQ(block.ModeRate | (block.ModeFlags & 7) << 8, d);
    }
    block.SampleRate = 1027.0f;
    for (int i = 0; i < 5; ++i) BuildADMode(link, &block);
    EXPECT_EQ(block.SampleRate, 1027.9605712890625f);
    EXPECT_EQ(block.ModeRate, 19);
}

TEST_F(SettingsTest, OutOfRangeRatesHaveDefinedOutcomes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float rate;
        int32_t divider;
    };
    const Case cases[] = {
        {0.0f, 2047},   // quotient +inf: saturated, low 11 bits
        {-0.0f, 0},     // quotient -inf: saturated to the most negative, low bits 0
        {nan, 0},       {inf, 0},
        {-inf, 0},      {1e-30f, 2047},
        {-10.0f, 95},   // -1953 in 11 bits
        {9.0f, 122},    // 2170 in 11 bits
        {40000.0f, 0},  // quotient below 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        block.SampleRate = c.rate;
        block.RemoteAveraging = 3;
        BuildADMode(link, &block);
        EXPECT_EQ(block.ModeRate | (block.ModeFlags & 7) << 8, c.divider);
        if (c.divider == 0) {
            // Divider 0 has no realised rate, so the field keeps the caller's value. The bytes are
            // compared because NaN never equals itself and because == would not tell -0.0 from
            // 0.0.
            EXPECT_TRUE(std::memcmp(&block.SampleRate, &c.rate, sizeof c.rate) == 0);  // unchanged, NaN too
        } else {
            // The rate is replaced even when only the low 11 bits of the quotient survived: -10 Hz
            // turns into 19531.25 / 95, about 205.6 Hz.
            EXPECT_EQ(block.SampleRate, RealisedRate(c.divider));
        }
        // With the rate left at 0 or NaN, averaging / rate would be infinite or NaN, and a read
        // bounded by that would have no usable end.
        EXPECT_TRUE(std::isfinite(link.ReplyTimeout));
        EXPECT_GE(link.ReplyTimeout, 2.0);
        EXPECT_LE(link.ReplyTimeout, kLongestReplyTimeout);
    }
}

TEST(ReplyTimeoutTest, FormulaAndBounds) {
    DeviceBlock b = ConsoleBlock();
    struct Case {
        float rate;
        uint32_t avg;
        double want;
    };
    // The time-out is averaging / rate + 2 s. Rates that are zero, negative or not finite leave
    // the bare 2 s, and a tiny positive rate is capped. The largest averaging at 9.54 Hz, some
    // 4.5e8 s, must still come out uncapped, so the cap has to lie above that.
    const Case cases[] = {
        {10.000639915f, 1, 1.0 / static_cast<double>(10.000639915f) + 2.0},
        {100.0f, 0, 2.0},
        {9.5367431640625f, 0xFFFFFFFFu, 0xFFFFFFFFu / 9.5367431640625 + 2.0},
        {0.0f, 8, 2.0},
        {-5.0f, 8, 2.0},
        {std::numeric_limits<float>::quiet_NaN(), 8, 2.0},
        {std::numeric_limits<float>::infinity(), 8, 2.0},
        {1e-30f, 8, kLongestReplyTimeout},
    };
    for (const auto& c : cases) {
        b.SampleRate = c.rate;
        b.RemoteAveraging = c.avg;
        EXPECT_DOUBLE_EQ(ReplyTimeoutFor(b), c.want) << c.rate << " " << c.avg;
    }
}

TEST_F(SettingsTest, RemoteAvgSetsReplyTimeout) {
    block.SampleRate = 10.000639915f;
    block.RemoteAveraging = 1;
    RemoteAvg(link, &block);
    EXPECT_NEAR(link.ReplyTimeout, 2.1, 1e-4);
}

// ---- SendADMode -----------------------------------------------------------------

TEST_F(SettingsTest, SendADModeReadBack) {
    struct Case {
        // Answer to the mode frames, in the order gain, flags, rate. The call compares it with
        // what it sent, ignoring the top three bits of the gain byte, which the builder leaves
        // clear: its largest value is 0x1D.
        FakeLine::Bytes back;
        int16_t result;
    };
    const Case cases[] = {
        {{0x00, 0x87, 0xA1}, 1},
        {{0xE0, 0x87, 0xA1}, 1},  // bits 5 to 7 of the first byte are the unit's own
        {{0x00, 0x87, 0xA0}, 0},
        {{0x01, 0x87, 0xA1}, 0},
        {{0x00, 0x07, 0xA1}, 0},
        {{0x00, 0x87}, 0},  // short
    };
    for (const auto& c : cases) {
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 2.0);
        DeviceBlock b = ConsoleBlock();
        // Two stages: the unit must echo 0x84 before the mode goes out. The mode then takes two
        // frames, gain and flags with their sum, and rate and 0 with theirs.
        fresh.Expect({0x84, 0x00, 0x84}).Reply({0x84});
        fresh.Expect({0x00, 0x87, 0x87, 0xA1, 0x00, 0xA1}).Reply(c.back);
        EXPECT_EQ(SendADMode(l, &b), c.result);
        EXPECT_TRUE(fresh.unexpected.empty());
        // Checked for the failing rows as well: a bad read-back changes the result, but the block
        // and the time-out already hold the new mode.
        EXPECT_EQ(b.ModeRate, 0xA1);
        EXPECT_EQ(b.ModeFlags, 0x87);
        EXPECT_EQ(b.ModeGain, 0);
        EXPECT_EQ(b.SampleRate, static_cast<float>(19531.25 / 1953));
        EXPECT_DOUBLE_EQ(l.ReplyTimeout, 1.0 / b.SampleRate + 2.0);
    }
}

TEST_F(SettingsTest, SendADModeWithoutItsEchoChangesNothing) {
    for (const FakeLine::Bytes& echo : {FakeLine::Bytes{}, FakeLine::Bytes{0x85}}) {
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 3.5);
        DeviceBlock b = ConsoleBlock();
        // None of these is a value that the default block would produce (0xA1, 0x87, 0), so a
        // build that ran before the echo was checked would show.
        b.ModeRate = 7;
        b.ModeFlags = 8;
        b.ModeGain = 9;
        fresh.Expect({0x84, 0x00, 0x84}).Reply(echo);
        const int64_t start = l.Ms();
        EXPECT_EQ(SendADMode(l, &b), 0);
        EXPECT_EQ(fresh.Written(), "84 00 84");
        EXPECT_EQ(b.ModeRate, 7);
        EXPECT_EQ(b.ModeFlags, 8);
        EXPECT_EQ(b.ModeGain, 9);
        // Still the requested 10, not the realised 10.00064: BuildADMode has not run.
        EXPECT_EQ(b.SampleRate, 10.0f);
        EXPECT_EQ(l.ReplyTimeout, 3.5);
        // Only silence uses up the whole 3.5 s; a wrong byte is there to be read before that.
        if (echo.empty()) {
            EXPECT_EQ(l.Ms() - start, 3500);
        }
    }
}

TEST_F(SettingsTest, SendADModeGainModeFrames) {
    block.SampleRate = 1027.0f;
    block.Gain = 128;
    block.StandBy = 1;
    block.WordLength = 2;
    block.Polarity = 0;
    line.Expect({0x84, 0x00, 0x84}).Reply({0x84});
    line.Expect({0x1D, 0x10, 0x2D, 0x13, 0x00, 0x13}).Reply({0x1D, 0x10, 0x13});
    EXPECT_EQ(SendADMode(link, &block), 1);
    EXPECT_EQ(line.Transcript(), ">> 84 00 84\n<< 84\n>> 1D 10 2D 13 00 13\n<< 1D 10 13\n");
    EXPECT_EQ(block.SampleRate, 1027.9605712890625f);
}

TEST_F(SettingsTest, SendADModeReadBackLateFailsButKeepsTheNewMode) {
    line.Expect({0x84, 0x00, 0x84}).Reply({0x84});
    // The new time-out is 1 / 10.00064 + 2 s; the read-back comes after 2.2 s.
    line.Expect({0x00, 0x87, 0x87, 0xA1, 0x00, 0xA1}).Reply({0x00, 0x87, 0xA1}, 2200);
    EXPECT_EQ(SendADMode(link, &block), 0);
    EXPECT_EQ(block.ModeRate, 0xA1);
    EXPECT_NEAR(link.ReplyTimeout, 2.1, 1e-4);
}

// ---- Queries --------------------------------------------------------------------

struct QueryCase {
    const char* name;
    // A first byte of 0 stands for the opcode of the command under test and is filled in by the
    // loop; other first bytes are sent as they are.
    FakeLine::Bytes reply;
    int16_t result;
    int16_t field;  // the value of the field afterwards (it starts at 77)
};

TEST_F(SettingsTest, GetDigInAndGetVer) {
    const QueryCase cases[] = {
        {"good", {0, 0x5A}, 1, 0x5A},       {"all set", {0, 0xFF}, 1, 0xFF},
        {"wrong echo", {0x81, 0x5A}, 0, 77}, {"echo only", {0}, 0, 77},
        {"nothing", {}, 0, 77},
    };
    struct Export {
        uint8_t opcode, operand;
        int16_t (*call)(Link&, DeviceBlock*);
        // The block field that the call fills. It is preset to 77, so a failed query that wrote to
        // it would show.
        int16_t DeviceBlock::*field;
    };
    const Export exports[] = {{128, 76, GetDigIn, &DeviceBlock::DigitalInputs}, {134, 0, GetVer, &DeviceBlock::Version}};
    for (const auto& e : exports) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(e.opcode));
            auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 2.0);
            DeviceBlock b = ConsoleBlock();
            b.*e.field = 77;
            FakeLine::Bytes reply = c.reply;
            if (!reply.empty() && reply[0] == 0) reply[0] = e.opcode;
            fresh.Expect({e.opcode, e.operand, static_cast<uint8_t>(e.opcode + e.operand)}).Reply(reply);
            const int64_t start = l.Ms();
            EXPECT_EQ(e.call(l, &b), c.result);
            EXPECT_EQ(b.*e.field, c.field);
            // With fewer than two bytes the call waits out the 2 s. They run from the start of the
            // call: an echo that arrives does not extend them.
            if (reply.size() < 2) {
                EXPECT_EQ(l.Ms() - start, 2000);
            }
            EXPECT_TRUE(fresh.unexpected.empty());
        }
    }
}

TEST_F(SettingsTest, GetCheckSumComparesWithWhatWasReceived) {
    // GetVer receives 134 + 5 = 139. The echo 135 of the checksum command counts too: 139 + 135 =
    // 274, which is 18 in eight bits.
    for (const uint8_t second : {18, 19, 0}) {
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 2.0);
        DeviceBlock b = ConsoleBlock();
        fresh.Expect({0x86, 0x00, 0x86}).Reply({134, 5});
        fresh.Expect({0x87, 0x01, 0x88}).Reply({135, second});
        ASSERT_EQ(GetVer(l, &b), 1);
        ASSERT_EQ(l.ReceiveChecksum, 139);
        EXPECT_EQ(GetCheckSum(l), second == 18 ? 1 : 0) << int(second);
        // The sum is cleared after a mismatch as well as after a match, so the next check covers
        // only the bytes received since.
        EXPECT_EQ(l.ReceiveChecksum, 0);
    }
}

TEST_F(SettingsTest, GetCheckSumFailuresClearTheSum) {
    for (const FakeLine::Bytes& reply : {FakeLine::Bytes{}, FakeLine::Bytes{135}, FakeLine::Bytes{136, 0x44}}) {
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen, 2.0);
        // A leftover sum. If a failed query kept it, the next comparison would include bytes from
        // before the failure.
        l.ReceiveChecksum = 77;
        fresh.Expect({0x87, 0x01, 0x88}).Reply(reply);
        EXPECT_EQ(GetCheckSum(l), 0);
        EXPECT_EQ(l.ReceiveChecksum, 0);
    }
}

TEST_F(SettingsTest, GotoSleepWantsTheLastByteTo128) {
    struct Case {
        FakeLine::Bytes reply;
        int64_t delayMs;
        int16_t result;
    };
    const Case cases[] = {
        {{136, 128}, 10, 1},
        {{128}, 400, 1},
        {{128, 136}, 10, 0},
        {{}, 0, 0},
        {{128}, 600, 0},  // after the half second
    };
    for (const auto& c : cases) {
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
        fresh.Expect({0x88, 0x00, 0x88}).Reply(c.reply, c.delayMs);
        const int64_t start = l.Ms();
        EXPECT_EQ(GotoSleep(l), c.result) << c.delayMs;
        // The call takes the full half second whatever arrives, then judges the last byte
        // received. That is why {128, 136} fails although 128 was in it, and why a reply after 600
        // ms comes too late.
        EXPECT_EQ(l.Ms() - start, 500);
    }
}

TEST_F(SettingsTest, FilterDelayWaitsForTheFilterAndSendsNothing) {
    // Only the low 16 bits of the filter code count: 0x10000 waits as long as code 0, and any
    // other code here waits 500 ms.
    const std::pair<int32_t, int64_t> cases[] = {{0, 8500}, {1, 500}, {2, 500}, {0x10000, 8500}, {-1, 500}};
    for (const auto& c : cases) EXPECT_EQ(Elapsed([&] { FilterDelay(link, c.first); }), c.second) << c.first;
    EXPECT_TRUE(line.events.empty());
}

// ---- A port that is not signed on ---------------------------------------------

TEST(NotSignedOnTest, QueriesGiveUpAfterTheirLimits) {
    struct Case {
        const char* name;
        std::function<int16_t(Link&, DeviceBlock&)> call;
        double replyTimeout;
        // Time of the writes plus that of one read: GetVer takes 9000 + 2500 ms. SendADMode takes
        // the same because without an echo it stops after its first frame. GotoSleep adds its
        // fixed 500 ms instead of the reply time-out, and WriteCntr has three frames and no read,
        // 3 * 9000 ms.
        int64_t ms;
    };
    const Case cases[] = {
        // Every frame spends 3 x 3000 ms on its writes; the reads then time out.
        {"GetVer at load", [](Link& l, DeviceBlock& b) { return GetVer(l, &b); }, 0.0, 9000},
        {"GetVer", [](Link& l, DeviceBlock& b) { return GetVer(l, &b); }, 2.5, 11500},
        {"GetDigIn", [](Link& l, DeviceBlock& b) { return GetDigIn(l, &b); }, 2.5, 11500},
        {"GetCheckSum", [](Link& l, DeviceBlock&) { return GetCheckSum(l); }, 2.5, 11500},
        {"SendADMode", [](Link& l, DeviceBlock& b) { return SendADMode(l, &b); }, 2.5, 11500},
        {"GotoSleep", [](Link& l, DeviceBlock&) { return GotoSleep(l); }, 2.5, 9500},
        {"SetFilter", [](Link& l, DeviceBlock&) { return SetFilter(l, 1); }, 2.5, 9000},
        {"WriteCntr", [](Link& l, DeviceBlock& b) { return WriteCntr(l, &b, 0, 1); }, 2.5, 27000},
    };
    for (const auto& c : cases) {
        // Without kOpen the port stays closed. Its clock starts at 0, so link.Ms() below is the
        // whole cost of the call.
        auto&& [line, link] = FreshLink();
        link.ReplyTimeout = c.replyTimeout;
        DeviceBlock b = ConsoleBlock();
        b.Version = 5;
        EXPECT_EQ(c.call(link, b), 0) << c.name;
        EXPECT_EQ(link.Ms(), c.ms) << c.name;
        // A query that got no answer must leave the version from before in place.
        EXPECT_EQ(b.Version, 5);
        EXPECT_TRUE(line.events.empty());
    }
}

}  // namespace
}  // namespace adq
