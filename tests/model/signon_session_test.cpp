// Sign-on, the settings commands and close against the unit model.
#include "session.h"

namespace adq::test {
namespace {

// DeviceBlock is packed: its fields are compared as values (+field), never
// bound to the references that the comparison macros take.

TEST(SignOnSession, EveryBaudCode) {
    Session s;
    for (int16_t code = 0; code <= 5; ++code) {
        SCOPED_TRACE(testing::Message() << "baud code " << code);
        DeviceBlock block = ConsoleBlock();
        block.BaudCode = code;
        ASSERT_EQ(SignOn(s.link, &block), 1);
        EXPECT_EQ(s.line.unit().Baud(), kBaudTable[code]);
        EXPECT_EQ(s.line.unit().CurrentMode(), z90sim::Unit::Mode::Command);
        EXPECT_EQ(+block.Version, 90);
        EXPECT_FLOAT_EQ(block.SampleRate, 10.00064f);
        EXPECT_EQ(GetDigIn(s.link, &block), 1);
        EXPECT_EQ(+block.DigitalInputs, 0xA5);
        EXPECT_EQ(GetCheckSum(s.link), 1);
        EXPECT_EQ(CloseDevice(s.link), 1);
        EXPECT_EQ(s.line.OpenHandles(), 0u);
    }
}

// The settings of the sign-on as the unit took them, on both firmware
// families: the mode bytes, averaging, filter, scan list, the interval the
// unit counts, and the counter/timer presets of the newer one.
TEST(SignOnSession, UnitHoldsTheSettingsSignedOnWith) {
    struct Case {
        const char* version;
        int32_t counterPreset;
    };
    for (const Case c : {Case{"90", -1}, Case{"101", 1000}}) {
        SCOPED_TRACE(c.version);
        Session s({"--version", c.version});
        DeviceBlock block = ConsoleBlock();
        block.BaudCode = 2;
        block.Gain = 4;
        block.Polarity = 0;
        block.WordLength = 2;
        block.RemoteAveraging = 8;
        block.Filter = ADQ32_FILTER_40HZ;
        block.CounterPreset = c.counterPreset;
        block.ScanCodes[0] = 0x02;  // channel 0, codes 0 to 2
        block.ScanCodes[3] = 0x11;  // channel 3, code 1
        block.ScanInterval = 1.5;
        ASSERT_EQ(SignOn(s.link, &block), 1);
        const z90sim::Unit& unit = s.line.unit();
        EXPECT_EQ(unit.Gain(), 4);
        EXPECT_FALSE(unit.Bipolar());
        EXPECT_EQ(unit.WordLength(), 2);
        EXPECT_EQ(unit.RemoteAveraging(), 8);
        EXPECT_EQ(unit.Filter(), ADQ32_FILTER_40HZ);
        EXPECT_FLOAT_EQ(static_cast<float>(unit.SampleRate()), block.SampleRate);
        // Three points on channel 0, one on each of the others.
        EXPECT_EQ(unit.ScanPoints(), 8);
        // The limits' arithmetic and the sign-on's count agree with the unit.
        double longest = 0, shortest = 0;
        block.PointsPerScan = 8;
        CheckScanTime(s.link, &block, &longest, &shortest);
        EXPECT_NEAR(unit.IntervalSeconds(), block.ScanInterval, 1e-9);
        if (c.counterPreset >= 0) {
            EXPECT_EQ(unit.CounterValue(0), 1000);
            EXPECT_EQ(unit.CounterValue(1), 1000);
            EXPECT_EQ(unit.CounterValue(2), 1);
        }
        EXPECT_EQ(CloseDevice(s.link), 1);
    }
}

TEST(SignOnSession, SettingsRound) {
    Session s({"--version", "101", "--digital-inputs", "0x3C"});
    DeviceBlock block = ConsoleBlock();
    ASSERT_EQ(SignOn(s.link, &block), 1);
    EXPECT_EQ(+block.Version, 101);
    // The counter frames of the sign-on leave the unit's command stream in step.
    EXPECT_EQ(GetVer(s.link, &block), 1);
    EXPECT_EQ(SetFilter(s.link, ADQ32_FILTER_40HZ), 1);
    block.RemoteAveraging = 4;
    EXPECT_EQ(RemoteAvg(s.link, &block), 1);
    block.SampleRate = 1027.0f;
    block.Gain = 8;
    block.Polarity = 0;
    EXPECT_EQ(SendADMode(s.link, &block), 1);
    EXPECT_EQ(+block.SampleRate, 1027.9605712890625f);
    EXPECT_EQ(+block.ModeGain, 12);
    // Again from the realised rate: the same divider, the same rate.
    EXPECT_EQ(SendADMode(s.link, &block), 1);
    EXPECT_EQ(+block.SampleRate, 1027.9605712890625f);
    EXPECT_EQ(+block.ModeRate, 19);
    block.Channel = 1;
    block.SubChannel = 2;
    EXPECT_EQ(SetChanCode(s.link, &block), 1);
    EXPECT_EQ(SetDigOut(s.link, 0x5A), 1);
    EXPECT_EQ(WriteCntr(s.link, &block, 2, 500), 1);
    EXPECT_EQ(GetDigIn(s.link, &block), 1);
    EXPECT_EQ(+block.DigitalInputs, 0x3C);
    EXPECT_EQ(GetCheckSum(s.link), 1);

    const z90sim::Unit& unit = s.line.unit();
    EXPECT_EQ(unit.Filter(), ADQ32_FILTER_40HZ);
    EXPECT_EQ(unit.RemoteAveraging(), 4);
    EXPECT_EQ(unit.Gain(), 8);
    EXPECT_FALSE(unit.Bipolar());
    EXPECT_DOUBLE_EQ(unit.SampleRate(), 19531.25 / 19);
    EXPECT_EQ(unit.DigitalOutputs(), 0x5A);
    EXPECT_EQ(unit.CounterValue(2), 500);

    EXPECT_EQ(GotoSleep(s.link), 1);
    EXPECT_EQ(unit.CurrentMode(), z90sim::Unit::Mode::Asleep);
    // Asleep, the unit answers nothing until a sign-on wakes it.
    EXPECT_EQ(GetVer(s.link, &block), 0);
    ASSERT_EQ(SignOn(s.link, &block), 1);
    EXPECT_EQ(GetVer(s.link, &block), 1);
    EXPECT_EQ(CloseDevice(s.link), 1);
}

TEST(SignOnSession, CloseSequenceReachesTheUnitAndFreesThePort) {
    Session s;
    DeviceBlock block = ConsoleBlock();
    ASSERT_EQ(SignOn(s.link, &block), 1);
    // Signing on over a port still open closes it first.
    ASSERT_EQ(SignOn(s.link, &block), 1);
    EXPECT_EQ(s.line.OpenHandles(), 1u);
    int32_t current = kNoPort;
    s.link.GetComHandle(&current);
    s.link.SetComHandle(current);
    const size_t before = s.line.notes().size();
    EXPECT_EQ(CloseDevice(s.link), 1);
    EXPECT_EQ(s.line.OpenHandles(), 0u);
    s.link.GetComHandle(&current);
    EXPECT_EQ(current, kNoPort);
    const std::vector<std::string> after(s.line.notes().begin() + static_cast<long>(before), s.line.notes().end());
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after.front().find("frame 8A 00 8A: stop"), std::string::npos) << s.line.Notes();
}

// Ports other than the unit's fail at once and leave no handle behind.
TEST(SignOnSession, NoUnitOnThePort) {
    Session s;
    DeviceBlock block = ConsoleBlock();
    block.Port = 3;
    EXPECT_EQ(SignOn(s.link, &block), 0);
    EXPECT_EQ(s.line.OpenHandles(), 0u);
    EXPECT_LT(s.line.Seconds(), 1.0);
}

}  // namespace
}  // namespace adq::test
