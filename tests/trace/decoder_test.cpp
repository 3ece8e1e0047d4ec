// The trace's decoder on scripted bytes each way: what the host sent and
// what it takes each of the unit's bytes for. The same meanings against
// z90sim's own trace are in trace_sim_test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace.h"

namespace adq {
namespace {

using Bytes = std::vector<uint8_t>;

// One step of a script: bytes from the host ('H') or the unit ('U'), the
// port opened ('O'), its rate set ('R', rate in `rate`), or settled ('S').
struct Step {
    // Each letter picks a branch of the switch in Feed. A letter outside these five does nothing
    // there.
    char what;
    // The defaults let a step leave out what it has no use for, as {'O'} does. A rate step still
    // has to write empty braces here to reach the third field, as in {'R', {}, 300}.
    Bytes bytes = {};
    int32_t rate = 0;
};

// The lines the decoder gives out, without their times.
std::vector<std::string> Feed(LineDecoder& d, const std::vector<Step>& steps) {
    // All bytes are fed at time 0, so every line starts with a time field of the same width and
    // the cut below can be a fixed one.
    for (const Step& s : steps) {
        switch (s.what) {
            case 'H':
                for (uint8_t b : s.bytes) d.HostByte(0, b);
                break;
            case 'U':
                for (uint8_t b : s.bytes) d.UnitByte(0, b);
                break;
            case 'O': d.Opened(); break;
            case 'R': d.Rate(s.rate); break;
            case 'S': d.Settle(); break;
        }
    }
    // Take is called once, after the last step, and hands over only what the decoder has finished
    // with. A word still waiting for its bytes stays behind in the decoder, and a second Feed on
    // the same decoder gives only newer lines.
    std::vector<std::string> out;
    for (const TraceLine& l : d.Take()) {
        const std::string text = FormatTraceLine(l);
        // The time takes 12 characters and two spaces follow, so the text begins at 14. The length
        // is the size less those 14 and less the line feed at the end.
        out.push_back(text.substr(14, text.size() - 15));
    }
    return out;
}

// The sign-on at 9600 baud with mode byte B `modeB` (0x87: 24-bit bipolar,
// 0x17: 16-bit unipolar) and scan codes 0 (one point on each channel).
std::vector<Step> SignOn(uint8_t modeB) {
    // The order matters, because the decoder names frames by their place. Here 01 02 03 is
    // averaging and filter, while after the sign-on a frame starting with 01 selects an input. The
    // third byte of each frame is the sum of the first two, modulo 256: 83 + 1E = A1. The second
    // open follows a correct baud code echo, so its lone 00 is a sync and not a new wake-up. The
    // last four zero frames must all be there to complete the six scan codes; only then do
    // requests follow.
    return {{'O'},
            {'R', {}, 300},
            {'H', {0x00}},
            {'U', {0x03}},
            {'H', {0x88, 0x00}},
            {'U', {0x00}},
            {'O'},
            {'R', {}, 9600},
            {'H', {0x00}},
            {'H', {0x00, modeB, modeB}},
            {'H', {0xA1, 0x00, 0xA1}},
            {'H', {0x01, 0x02, 0x03}},
            {'H', {0x00, 0x00, 0x00}},
            {'U', {0x00, modeB, 0xA1}},
            {'H', {0x83, 0x1E, 0xA1}},
            {'H', {0x00, 0x00, 0x00}},
            {'H', {0x00, 0x00, 0x00}},
            {'H', {0x00, 0x00, 0x00}},
            {'H', {0x00, 0x00, 0x00}}};
}

TEST(TraceDecoder, SignOnGivesTheUnitsBytesTheirPlace) {
    LineDecoder d;
    // Mode byte 0x87 has to come back twice below, once in the first frame and once as read-back
    // B.
    const auto lines = Feed(d, SignOn(0x87));
    const std::vector<std::string> want = {
        "host>unit 00  (host line at 300 baud)",
        "unit>host 03  wake-up answer",
        "host>unit 88  ",
        "host>unit 00  ",
        "unit>host 00  baud code echo",
        "host>unit 00  (host line at 9600 baud)",
        "host>unit 00  ",
        "host>unit 87  ",
        "host>unit 87  ",
        "           frame 00 87 87: mode bytes A, B",
    };
    // The list covers only the start of the sign-on, so more lines may follow. The size is
    // asserted first because the loop indexes lines by the length of the list.
    ASSERT_GE(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;
    // Three frames here have the same bytes as the end of settings or as each other, and only
    // their position tells them apart. The interval is spread over two frames, low byte first: 83,
    // 1E and then 00 make 0x001E83 = 7811. The high byte shares its frame with scan code 0, which
    // leaves scan code 5 alone in the last one.
    const std::vector<std::string> notes = {"frame A1 00 A1: mode byte C",
                                            "frame 01 02 03: averaging 1, filter 2",
                                            "frame 00 00 00: end of settings",
                                            "frame 83 1E A1: interval lo, mid",
                                            "frame 00 00 00: interval hi, scan code 0",
                                            "frame 00 00 00: scan codes 1, 2",
                                            "frame 00 00 00: scan codes 3, 4",
                                            "frame 00 00 00: scan code 5"};
    std::vector<std::string> got, readBack;
    for (const auto& l : lines) {
        // A note has 11 spaces where other lines have their direction and byte. Cutting them off
        // leaves the text from "frame" on.
        if (l.rfind("           frame", 0) == 0) got.push_back(l.substr(11));
        if (l.rfind("unit>host", 0) == 0 && l.find("read-back") != std::string::npos) readBack.push_back(l);
    }
    // The mode byte frame comes first and was already compared as the last entry of the list
    // above.
    got.erase(got.begin());
    EXPECT_EQ(got, notes);
    EXPECT_EQ(readBack, (std::vector<std::string>{"unit>host 00  read-back A", "unit>host 87  read-back B",
                                                  "unit>host A1  read-back C"}));
}

// A sign-on whose first wake-up goes unanswered, and one whose baud code
// comes back wrong: the next open starts over with a wake-up, not a sync.
TEST(TraceDecoder, SignOnRetries) {
    // The host sends 00 twice before the unit answers, and the single 03 must still count as the
    // wake-up answer. The request 88 00 then expects 00 back, and the 05 breaks the sign-on off.
    // That is why the 03 after the next open is a wake-up answer again; after a correct echo the
    // 00 before it would have been the sync.
    LineDecoder d;
    const auto lines = Feed(d, {{'O'},
                               {'H', {0x00}},
                               {'H', {0x00}},
                               {'U', {0x03}},
                               {'H', {0x88, 0x00}},
                               {'U', {0x05}},
                               {'O'},
                               {'H', {0x00}},
                               {'U', {0x03}}});
    std::vector<std::string> unit;
    for (const auto& l : lines)
        if (l.rfind("unit>host", 0) == 0) unit.push_back(l);
    EXPECT_EQ(unit, (std::vector<std::string>{"unit>host 03  wake-up answer",
                                              "unit>host 05  baud code echo (expected 00)",
                                              "unit>host 03  wake-up answer"}));
}

struct ReplyCase {
    // It becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must differ from the other cases.
    const char* name;
    // It sets how many bytes make up a reading: three with 0x87, two with 0x17. The unit's bytes
    // in the steps have to match it.
    uint8_t modeB;
    std::vector<Step> steps;
    // Every byte of a word carries the value of the whole word, so a low byte's line can only be
    // given out once the high byte is in or the word is broken off.
    std::vector<std::string> unitLines;  // the unit's lines after the sign-on
};

class TraceReplies : public ::testing::TestWithParam<ReplyCase> {};

// The sign-on comes first because the decoder learns the word size from it, and its lines are
// dropped. It selects no input, so readings are on ch0/0 until a case sends a frame such as 01 25
// 26, whose 25 gives ch2/5.
TEST_P(TraceReplies, MeaningOfEachByte) {
    const ReplyCase& c = GetParam();
    LineDecoder d;
    Feed(d, SignOn(c.modeB));
    std::vector<std::string> unit;
    for (const auto& l : Feed(d, c.steps))
        if (l.rfind("unit>host", 0) == 0) unit.push_back(l);
    EXPECT_EQ(unit, c.unitLines);
}

// Words arrive low byte first. Bipolar 24-bit: 9A 99 99 is 0x99999A = 10066330, and (10066330 -
// 8388608) * 5000 / 8388608 gives 1000.000 mV. Unipolar 16-bit: 34 12 is 0x1234 = 4660, and 4660 *
// 5000 / 65536 gives 355.530 mV. An echo is named by its place even when its value is wrong. A
// byte that could begin a reading or mean something else, such as the 0A of a scan that is too
// fast, is decided by a settle or by the host's next frame, so those scripts end or go on with
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceReplies,
    ::testing::Values(
        ReplyCase{"Conversion24BitBipolar",
                  0x87,
                  {{'H', {0x81, 0x00, 0x81}}, {'U', {0x81, 0x9A, 0x99, 0x99}}},
                  {"unit>host 81  echo conversion", "unit>host 9A  reading ch0/0 = 10066330 (1000.000 mV) low",
                   "unit>host 99  reading ch0/0 = 10066330 (1000.000 mV) mid",
                   "unit>host 99  reading ch0/0 = 10066330 (1000.000 mV) high"}},
        ReplyCase{"Conversion16BitUnipolarOnTheSelectedInput",
                  0x17,
                  {{'H', {0x01, 0x25, 0x26}}, {'H', {0x81, 0x00, 0x81}}, {'U', {0x81, 0x34, 0x12}}},
                  {"unit>host 81  echo conversion", "unit>host 34  reading ch2/5 = 4660 (355.530 mV) low",
                   "unit>host 12  reading ch2/5 = 4660 (355.530 mV) high"}},
        ReplyCase{"CalibrationNamesItsInput",
                  0x87,
                  {{'H', {0x82, 0x70, 0xF2}}, {'U', {0x82, 0x00, 0x00, 0x80}}},
                  {"unit>host 82  echo offset calibration",
                   "unit>host 00  offset calibration on ch7/0 = 8388608 (0.000 mV) low",
                   "unit>host 00  offset calibration on ch7/0 = 8388608 (0.000 mV) mid",
                   "unit>host 80  offset calibration on ch7/0 = 8388608 (0.000 mV) high"}},
        ReplyCase{"WrongEchoAndBytesNobodyAskedFor",
                  0x87,
                  {{'H', {0x86, 0x00, 0x86}}, {'U', {0x55, 0x5A, 0x42}}},
                  {"unit>host 55  echo version (expected 86)", "unit>host 5A  version",
                   "unit>host 42  not expected"}},
        ReplyCase{"WordCutShortByTheNextRequest",
                  0x87,
                  {{'H', {0x81, 0x00, 0x81}}, {'U', {0x81, 0x9A}}, {'H', {0x86, 0x00, 0x86}}, {'U', {0x86, 0x5A}}},
                  {"unit>host 81  echo conversion", "unit>host 9A  reading ch0/0 (incomplete)",
                   "unit>host 86  echo version", "unit>host 5A  version"}},
        ReplyCase{"AdModeReadBackAfterTheNewMode",
                  0x87,
                  {{'H', {0x84, 0x00, 0x84}},
                   {'U', {0x84}},
                   {'H', {0x00, 0x17, 0x17}},
                   {'H', {0xA1, 0x00, 0xA1}},
                   {'U', {0x00, 0x17, 0xA1}},
                   {'H', {0x81, 0x00, 0x81}},
                   {'U', {0x81, 0x34, 0x12}}},
                  {"unit>host 84  echo AD mode", "unit>host 00  read-back A", "unit>host 17  read-back B",
                   "unit>host A1  read-back C", "unit>host 81  echo conversion",
                   "unit>host 34  reading ch0/0 = 4660 (355.530 mV) low",
                   "unit>host 12  reading ch0/0 = 4660 (355.530 mV) high"}},
        // The stream stops on a 10 where a reading was due.
        ReplyCase{"NormalScanThenTooFast",
                  0x17,
                  {{'H', {0x89, 0x00, 0x89}}, {'U', {0x89, 0xF0, 0x00, 0x80, 0x0A}}, {'S'}},
                  {"unit>host 89  echo start normal scan", "unit>host F0  scan start",
                   "unit>host 00  scan reading ch0/0 = 32768 (2500.000 mV) low",
                   "unit>host 80  scan reading ch0/0 = 32768 (2500.000 mV) high",
                   "unit>host 0A  scan too fast"}},
        ReplyCase{"SelfCalibrationScanStartsWithItsCalibrations",
                  0x17,
                  {{'H', {0x8C, 0x00, 0x8C}}, {'U', {0x8C, 0xF0, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00}}},
                  {"unit>host 8C  echo start self-calibration scan", "unit>host F0  scan start",
                   "unit>host 00  offset calibration on ch7/0 = 0 (0.000 mV) low",
                   "unit>host 00  offset calibration on ch7/0 = 0 (0.000 mV) high",
                   "unit>host FF  full-scale calibration on ch6/0 = 65535 (4999.924 mV) low",
                   "unit>host FF  full-scale calibration on ch6/0 = 65535 (4999.924 mV) high",
                   "unit>host 01  scan reading ch0/0 = 1 (0.076 mV) low",
                   "unit>host 00  scan reading ch0/0 = 1 (0.076 mV) high"}},
        ReplyCase{"SingleChannelScanOfTheSelectedInput",
                  0x17,
                  {{'H', {0x01, 0x23, 0x24}}, {'H', {0x8B, 0x00, 0x8B}}, {'U', {0x8B, 0x01, 0x00, 0x02, 0x00}}},
                  {"unit>host 8B  echo start single-channel scan",
                   "unit>host 01  scan reading ch2/3 = 1 (0.076 mV) low",
                   "unit>host 00  scan reading ch2/3 = 1 (0.076 mV) high",
                   "unit>host 02  scan reading ch2/3 = 2 (0.153 mV) low",
                   "unit>host 00  scan reading ch2/3 = 2 (0.153 mV) high"}},
        // The stop's echo 8A is the last byte, where a new item begins; a
        // reading's byte 8A before it is still a reading.
        ReplyCase{"StopEchoAfterAReadingThatHoldsAnEightyA",
                  0x17,
                  {{'H', {0x89, 0x00, 0x89}},
                   {'U', {0x89, 0xF0}},
                   {'H', {0x8A, 0x00, 0x8A}},
                   {'U', {0x8A, 0x80, 0x8A}},
                   {'H', {0x01, 0x00, 0x01}}},
                  {"unit>host 89  echo start normal scan", "unit>host F0  scan start",
                   "unit>host 8A  scan reading ch0/0 = 32906 (2510.529 mV) low",
                   "unit>host 80  scan reading ch0/0 = 32906 (2510.529 mV) high", "unit>host 8A  echo stop"}},
        ReplyCase{"StopEchoWhereTheScanStartWasDue",
                  0x17,
                  {{'H', {0x89, 0x00, 0x89}},
                   {'U', {0x89}},
                   {'H', {0x8A, 0x00, 0x8A}},
                   {'U', {0x8A}},
                   {'S'},
                   {'H', {0x81, 0x00, 0x81}},
                   {'U', {0x81, 0x00, 0x80}}},
                  {"unit>host 89  echo start normal scan", "unit>host 8A  echo stop",
                   "unit>host 81  echo conversion",
                   "unit>host 00  reading ch0/0 = 32768 (2500.000 mV) low",
                   "unit>host 80  reading ch0/0 = 32768 (2500.000 mV) high"}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// Lines keep their order: a word's bytes wait for the rest of it, and so
// does everything after them.
TEST(TraceDecoder, HeldWordKeepsTheOrder) {
    // Mode byte 0x87 makes the word three bytes long, so there is a middle byte after which it is
    // still open.
    LineDecoder d;
    Feed(d, SignOn(0x87));
    d.HostByte(1, 0x81);
    d.HostByte(1, 0x00);
    d.HostByte(1, 0x81);
    d.UnitByte(2, 0x81);
    // The low byte is held back, so it is missing from the five lines counted next.
    d.UnitByte(3, 0x9A);
    auto lines = d.Take();
    ASSERT_EQ(lines.size(), 5u);  // three bytes, the frame's note, the echo
    EXPECT_EQ(lines.back().meaning, "echo conversion");
    d.UnitByte(4, 0x99);
    // Two of the three bytes are in, and neither may come out before the value is known.
    EXPECT_TRUE(d.Take().empty());
    d.UnitByte(5, 0x99);
    lines = d.Take();
    ASSERT_EQ(lines.size(), 3u);
    // Each line keeps the time its own byte arrived, not the time 5 at which the word was
    // completed and all three came out.
    EXPECT_EQ(lines[0].us, 3);
    EXPECT_EQ(lines[2].us, 5);
}

TEST(TraceDecoder, HostLineRateIsShownWhenItChanges) {
    // The rate is written on the first host byte after a change, not when it is set. Opening again
    // and setting 300 once more is no change, so the third byte has no rate on it.
    LineDecoder d;
    const auto lines = Feed(d, {{'O'},
                               {'R', {}, 300},
                               {'H', {0x00}},
                               {'H', {0x00}},
                               {'O'},
                               {'R', {}, 300},
                               {'H', {0x00}},
                               {'R', {}, 9600},
                               {'H', {0x00}}});
    std::vector<std::string> host;
    for (const auto& l : lines)
        if (l.rfind("host>unit", 0) == 0) host.push_back(l);
    EXPECT_EQ(host, (std::vector<std::string>{"host>unit 00  (host line at 300 baud)", "host>unit 00  ",
                                              "host>unit 00  ", "host>unit 00  (host line at 9600 baud)"}));
}

TEST(TraceFormat, LinesAsTheSimulatorWritesThem) {
    // Times are in microseconds and printed as seconds with six decimals. The two spaces after the
    // byte stay even when there is no meaning to print.
    EXPECT_EQ(FormatTraceLine({1500000, TraceLine::Kind::Host, 0x81, ""}), "    1.500000  host>unit 81  \n");
    EXPECT_EQ(FormatTraceLine({2, TraceLine::Kind::Unit, 0x0A, "scan too fast"}),
              "    0.000002  unit>host 0A  scan too fast\n");
    // A time of 100000 seconds or more outgrows the 12 characters and pushes the rest to the right
    // instead of being cut. The byte of a note, 0 here, is not printed.
    EXPECT_EQ(FormatTraceLine({123456789012, TraceLine::Kind::Note, 0, "frame 81 00 81: conversion"}),
              "123456.789012             frame 81 00 81: conversion\n");
}

}  // namespace
}  // namespace adq
