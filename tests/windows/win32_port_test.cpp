// The Win32 port on its own, against the simulated unit on COM<ADQ32_TEST_COM>
// (scripts/windows): the unit answers a 0 at 300 baud with a 3, which is all
// these tests need of it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "win32_port.h"

namespace adq {
namespace {

int FirstCom() {
    const char* v = std::getenv("ADQ32_TEST_COM");
    return v && *v ? std::atoi(v) : 1;
}

struct Win32PortTest : ::testing::Test {
    Win32Port port;
    Win32Clock clock;
    Handle h = kNoPort;

    void SetUp() override {
        h = port.Open(FirstCom());
        ASSERT_NE(h, kNoPort);
        // The rate has to be 300 baud, the one at which the unit answers the 0 that
        // WaitForAnswer() sends. The purge after it clears bytes left from an earlier test.
        ASSERT_TRUE(port.Setup(h, 300, 4096, 1024));
        port.Purge(h);
    }
    // Also runs when SetUp() fails, so Close() may be given kNoPort.
    void TearDown() override { port.Close(h); }

    // Wakes the unit and waits for its answer to be taken off the line.
    void WaitForAnswer() {
        // A failed ASSERT returns from this helper only, and the result of the wait is not
        // checked; the callers look at the queue or the byte instead.
        ASSERT_TRUE(port.Write(h, 0));
        port.WaitReadable(h, 2000);
    }
};

TEST_F(Win32PortTest, AWaitTakesTheByteOffTheLineButKeepsItForTheNextRead) {
    const int64_t start = clock.NowMs();
    WaitForAnswer();
    EXPECT_LT(clock.NowMs() - start, 1000) << "the wait ended with the byte";
    PortStatus status;
    ASSERT_TRUE(port.Status(h, &status));
    EXPECT_EQ(status.inQueue, 1u) << "the byte the wait holds still counts as waiting";
    uint8_t byte = 0;
    ASSERT_TRUE(port.Read(h, &byte));
    EXPECT_EQ(byte, 3);
    // One answer is one byte, so a second read must find nothing; a held byte delivered twice
    // would show here.
    EXPECT_FALSE(port.Read(h, &byte));
    ASSERT_TRUE(port.Status(h, &status));
    EXPECT_EQ(status.inQueue, 0u);
}

TEST_F(Win32PortTest, PurgesDropTheHeldByte) {
    // The wait has already taken the answer off the line, so clearing the driver's queue alone
    // would leave the held byte readable.
    for (bool inputOnly : {false, true}) {
        SCOPED_TRACE(inputOnly ? "purge input" : "purge both");
        WaitForAnswer();
        if (inputOnly) port.PurgeInput(h);
        else port.Purge(h);
        uint8_t byte = 0;
        EXPECT_FALSE(port.Read(h, &byte));
        PortStatus status;
        ASSERT_TRUE(port.Status(h, &status));
        EXPECT_EQ(status.inQueue, 0u);
    }
}

TEST_F(Win32PortTest, WaitsWithNothingToReadLastTheirTime) {
    // An empty slot must use up the time as well, or a caller that polls in a loop would spin.
    for (Handle which : {h, kNoPort}) {
        SCOPED_TRACE(which == kNoPort ? "empty slot" : "quiet line");
        const int64_t start = clock.NowMs();
        port.WaitReadable(which, 100);
        EXPECT_GE(clock.NowMs() - start, 100);
    }
}

TEST_F(Win32PortTest, TheLineRateIsTheLastSetupsForAPortItOpened) {
    EXPECT_EQ(port.LineRate(h), 300) << "the link sleeps through a reply only when it knows the rate";
    ASSERT_TRUE(port.Setup(h, 9600, 4096, 1024));
    EXPECT_EQ(port.LineRate(h), 9600);
    EXPECT_EQ(port.LineRate(kNoPort), 0);
}

TEST_F(Win32PortTest, AReplysSleepLastsItsLineTimeAndThePeersWorkWithinItsLimit) {
    // At 300 baud a byte is 33.3 ms on the line.
    struct Case {
        int32_t count;
        int64_t extraUs;
        int32_t ms;
        int64_t atLeast;
        int64_t below;  // a sleep that stopped at the limit ends well before this
    } cases[] = {
        {3, 0, 1000, 100, 1000},
        {3, 40000, 1000, 140, 1000},
        {0, 25000, 1000, 25, 1000},
        {3, 40000, 60, 60, 140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " bytes, " << c.extraUs << " us, limit " << c.ms << " ms");
        const int64_t start = clock.NowMs();
        port.WaitReplyTime(h, c.count, c.extraUs, c.ms);
        const int64_t took = clock.NowMs() - start;
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
}

TEST_F(Win32PortTest, OnlyTheTableRatesAndPortsAreTaken) {
    for (int32_t baud : {0, 110, 14400, 115200, -9600}) EXPECT_FALSE(port.Setup(h, baud, 4096, 1024)) << baud;
    for (int32_t baud : {300, 600, 1200, 2400, 4800, 9600}) EXPECT_TRUE(port.Setup(h, baud, 4096, 1024)) << baud;
    // Open() takes the COM number itself, counted from 1, so 0 and 17 lie just outside the range.
    for (int number : {0, 17, -1}) EXPECT_EQ(port.Open(number), kNoPort) << number;
    EXPECT_EQ(port.Open(FirstCom() + 3), kNoPort) << "no device";
}

TEST(Win32ClockTest, SleepsEndOnTheirMillisecond) {
    Win32Clock clock;
    const int64_t start = clock.NowMs();
    clock.SleepMs(30);
    EXPECT_GE(clock.NowMs() - start, 30);
    // The deadline is absolute: with 30 ms already slept, about 30 ms remain, not another 60.
    clock.SleepUntilMs(start + 60);
    EXPECT_GE(clock.NowMs(), start + 60);
}

}  // namespace
}  // namespace adq
