// The library against a unit and a line that misbehave as z90sim's fault
// options make them: every call ends within its time limits on the unit's
// clock, says what went wrong, and a later sign-on brings the session back.
#include <algorithm>
#include <cmath>

#include "session.h"

namespace adq::test {
namespace {

size_t CountNotes(const ModelLine& line, const std::string& text) {
    return static_cast<size_t>(std::count_if(line.notes().begin(), line.notes().end(), [&](const std::string& n) {
        return n.find(text) != std::string::npos;
    }));
}

// A unit that answers one command with a wrong echo: the call that sent it
// fails, and nothing else does.
TEST(FaultSession, WrongEchoFailsTheCallThatSeesIt) {
    {
        Session s({"--wrong-echo", "134"});
        DeviceBlock block = ConsoleBlock();
        EXPECT_EQ(SignOn(s.link, &block), 0);
        EXPECT_EQ(CountNotes(s.line, "frame 86 00 86"), 4u) << "four attempts, each asking for the version";
        EXPECT_EQ(s.line.OpenHandles(), 0u);
    }
    {
        Session s({"--wrong-echo", "129:0x42"});
        DeviceBlock block = ConsoleBlock();
        ASSERT_EQ(SignOn(s.link, &block), 1);
        EXPECT_EQ(GetConversion(s.link, &block), 0);
        EXPECT_EQ(+block.ErrorCode, 0x42);
        ASSERT_EQ(SignOn(s.link, &block), 1);
        EXPECT_EQ(GetVer(s.link, &block), 1);
    }
    {
        Session s({"--wrong-echo", "137"});
        DeviceBlock block = FastBlock();
        SixPointScanList(block);
        ASSERT_EQ(SignOn(s.link, &block), 1);
        EXPECT_EQ(StartScanning(s.link, &block), 0);
        EXPECT_EQ(StopScanning(s.link, &block), 1);
    }
    {
        Session s({"--wrong-echo", "138"});
        DeviceBlock block = FastBlock();
        SixPointScanList(block);
        ASSERT_EQ(SignOn(s.link, &block), 1);
        ASSERT_EQ(StartScanning(s.link, &block), 1);
        EXPECT_EQ(StopScanning(s.link, &block), 0);
    }
}

// A unit that falls silent: each call gives up after its own time-out.
TEST(FaultSession, SilentUnitTimesOut) {
    Session s({"--silent-after", "30"});
    DeviceBlock block = ConsoleBlock();
    ASSERT_EQ(SignOn(s.link, &block), 1);
    ASSERT_EQ(GetConversion(s.link, &block), 1);
    s.line.SleepMs(30000);
    double t0 = s.line.Seconds();
    EXPECT_EQ(GetConversion(s.link, &block), 0);
    EXPECT_EQ(+block.ErrorCode, ADQ32_CONV_ERR_NO_REPLY);
    // RemoteAveraging / SampleRate + 2 s, to the next millisecond.
    EXPECT_NEAR(s.line.Seconds() - t0, 1.0 / 10.00064 + 2.0, 0.002);
    t0 = s.line.Seconds();
    EXPECT_EQ(GetVer(s.link, &block), 0);
    EXPECT_NEAR(s.line.Seconds() - t0, 1.0 / 10.00064 + 2.0, 0.002);
    EXPECT_EQ(SignOn(s.link, &block), 0);
}

// A unit that falls silent inside a reading at 10 conversions a second. The
// link sleeps once through the echo and the conversion; the limits still
// hold to the millisecond: ReplyTimeout for the echo from the request, and
// again for the word from the echo (which comes a line time after it).
TEST(FaultSession, SilenceInsideAReadingKeepsBothLimits) {
    // The model is deterministic: a first session finds when the second
    // reading's request goes out.
    auto startSession = [](Session& s, DeviceBlock& block) {
        block = ConsoleBlock();
        ASSERT_EQ(SignOn(s.link, &block), 1);
        ASSERT_EQ(GetConversion(s.link, &block), 1);
    };
    double requestAt = 0;
    {
        Session s;
        DeviceBlock block{};
        startSession(s, block);
        requestAt = s.line.Seconds();
        ASSERT_EQ(GetConversion(s.link, &block), 1);
        // The whole reply after one sleep: the conversion, while the echo is
        // on the line, and the word's 3 bytes.
        EXPECT_NEAR(s.line.Seconds() - requestAt, 1.0 / 10.00064 + 3 * 10.0 / 9600, 0.001);
    }
    struct Case {
        const char* name;
        double silentAfter;  // from the request
        int32_t errorCode;
        int64_t elapsedMs;
    };
    const int64_t limitMs = 2099;  // (1 / 10.00064 + 2) s, truncated
    const Case cases[] = {
        {"before the echo", 0.0003, ADQ32_CONV_ERR_NO_REPLY, limitMs},
        {"between the echo and the word", 0.05, ADQ32_CONV_ERR_SHORT, 1 + limitMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s({"--silent-after", std::to_string(requestAt + c.silentAfter)});
        DeviceBlock block{};
        startSession(s, block);
        ASSERT_NEAR(s.line.Seconds(), requestAt, 1e-9);
        const int64_t t0 = s.link.Ms();
        EXPECT_EQ(GetConversion(s.link, &block), 0);
        EXPECT_EQ(+block.ErrorCode, c.errorCode);
        EXPECT_EQ(s.link.Ms() - t0, c.elapsedMs);
    }
}

// A line that drops after so many bytes: the query that meets it gives up
// within its limits, and the port cannot be opened again.
TEST(FaultSession, UnitThatDisappears) {
    Session s({"--disconnect-after-bytes", "40"});
    DeviceBlock block = ConsoleBlock();
    ASSERT_EQ(SignOn(s.link, &block), 1);
    double took = 0;
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        const double t0 = s.line.Seconds();
        const int16_t got = GetVer(s.link, &block);
        took = s.line.Seconds() - t0;
        if (!got) break;
        ++answered;
        s.line.SleepMs(200);
    }
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, 100);
    EXPECT_TRUE(s.line.down());
    EXPECT_LE(took, 9.0 + 2.1 + 0.5);
    EXPECT_EQ(SignOn(s.link, &block), 0);
    EXPECT_EQ(s.line.OpenHandles(), 0u);
}

// Time limits of the calls, in seconds, as the library's waits add up.
constexpr double kTick = 1.0 / 18.2;
constexpr double kDeadByte = 3.0;  // a byte that the line does not take is retried this long
constexpr double kQuick = 0.01;    // a call that finds no port to open
constexpr double kMargin = 0.01;   // rounding to the millisecond clock and its ticks

// The line drops part-way through a sign-on, at every stage: the sign-on
// fails within the time its waits add up to, and leaves no port open.
TEST(FaultSession, LineGoneMidSignOn) {
    // Wake-up try 10 ticks; quiet wait 5 ticks and 0.1 s; baud byte; 0.1 s;
    // 2 ticks; baud code; its echo within 1 s.
    const double upToEcho = 10 * kTick + 5 * kTick + 0.1 + 0.1 + 2 * kTick + 1.0;
    struct Case {
        int bytes;  // the unit's bytes that reach the host before the line goes
        const char* where;
        double limit;
    };
    const Case cases[] = {
        // The baud byte and the baud code each wait out their time on the
        // dead line, and no echo comes.
        {1, "after the wake-up answer", upToEcho + 2 * kDeadByte + kMargin},
        // The 0x00 and the twelve bytes of the settings frames each wait out
        // their time; the retry finds no device.
        {2, "after the baud switch", upToEcho + 5 * kTick + 13 * kDeadByte + 1.0 + kQuick + kMargin},
        // The read-back stays short: the retry finds no device.
        {4, "inside the read-back", upToEcho + 5 * kTick + 1.0 + kQuick + kMargin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Session s({"--disconnect-after-bytes", std::to_string(c.bytes)});
        DeviceBlock block = FastBlock();
        const double t0 = s.line.Seconds();
        EXPECT_EQ(SignOn(s.link, &block), 0);
        EXPECT_LE(s.line.Seconds() - t0, c.limit);
        EXPECT_TRUE(s.line.down());
        EXPECT_EQ(CloseDevice(s.link), 1);
        EXPECT_EQ(s.line.OpenHandles(), 0u);
    }
}

// The line drops ten bytes into the fourth scan: three scans come whole, the
// fourth fails short after its time-out and the recovery sign-on, and what a
// careful caller does next fails within its limits.
TEST(FaultSession, LineGoneMidScan) {
    constexpr int kSignOnBytes = 7;  // 0x03, the baud echo, three read-back bytes, the version's two
    constexpr int kScanBytes = 6 * 3 + 2;
    constexpr double kRecoveryPause = 0.2;
    Session s(Levels({"--disconnect-after-bytes", std::to_string(kSignOnBytes + 1 + 3 * kScanBytes + 10)}));
    DeviceBlock block = FastBlock();
    SixPointScanList(block);
    block.SampleRate = 1000.0f;
    block.ScanInterval = 0.25;
    ASSERT_EQ(SignOn(s.link, &block), 1);
    const double replyTimeout = 1.0 / static_cast<double>(block.SampleRate) + 2.0;
    ASSERT_EQ(StartScanning(s.link, &block), 1);
    int whole = 0;
    double took = 0;
    for (int i = 0; i < 10; ++i) {
        const double t0 = s.line.Seconds();
        const int16_t got = GetOneScan(s.link, &block, s.buffer.data());
        took = s.line.Seconds() - t0;
        if (!got) break;
        ++whole;
        TakeScan(s.link, block, s.buffer.data(), 6);
    }
    EXPECT_EQ(whole, 3);
    EXPECT_EQ(+block.ErrorCode, ADQ32_SCAN_ERR_SHORT);
    EXPECT_GE(took, 0.25 + 2.0 + kRecoveryPause - 0.25);
    EXPECT_LE(took, 0.25 + 2.0 + kRecoveryPause + kQuick + kMargin);

    double t0 = s.line.Seconds();
    EXPECT_EQ(StopScanning(s.link, &block), 0);
    EXPECT_LE(s.line.Seconds() - t0, 3 * kDeadByte + 1.5 * replyTimeout + kMargin);
    t0 = s.line.Seconds();
    EXPECT_EQ(SignOn(s.link, &block), 0);
    EXPECT_LE(s.line.Seconds() - t0, kQuick);
    EXPECT_EQ(CloseDevice(s.link), 1);
    EXPECT_EQ(s.line.OpenHandles(), 0u);
}

// Bytes lost on their way to the host: each polled reading ends within its
// time limits; one that a lost byte made wrong is followed by a failing
// checksum exchange, and the readings keep coming through.
TEST(FaultSession, DroppedBytesShowInTheChecksum) {
    Session s({"--drop", "0.03", "--input", "0=dc,level=2000", "--seed", "5"});
    DeviceBlock block = FastBlock();
    int signOns = 0;
    while (SignOn(s.link, &block) != 1) ASSERT_LT(++signOns, 20);
    const double limit = 2 * (1.0 / 19531.25 + 2.0) + 0.002;
    int good = 0, wrong = 0, failed = 0, caught = 0;
    for (int group = 0; group < 60; ++group) {
        bool groupWrong = false;
        for (int k = 0; k < 5; ++k) {
            const double t0 = s.line.Seconds();
            if (GetConversion(s.link, &block)) {
                const bool right = std::abs(block.Millivolts - 2000.0) < 0.01;
                good += right;
                wrong += !right;
                groupWrong = groupWrong || !right;
            } else {
                ++failed;
            }
            EXPECT_LE(s.line.Seconds() - t0, limit);
        }
        const bool sumOk = GetCheckSum(s.link) == 1;
        if (groupWrong) {
            EXPECT_FALSE(sumOk) << "group " << group;
            ++caught;
        }
    }
    EXPECT_GT(good, 100);  // one in eight polls meets a loss, and some losses cost the next poll too
    EXPECT_GT(failed, 0);
    EXPECT_EQ(caught > 0, wrong > 0);
}

// Bits flipped on their way to the host: the checksum exchange tells a line
// that passed everything from one that did not.
TEST(FaultSession, ChecksumSeesCorruptedReplies) {
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "corrupted" : "clean");
        Session s(corrupt ? std::vector<std::string>{"--corrupt", "0.05", "--seed", "3"}
                          : std::vector<std::string>{});
        DeviceBlock block = FastBlock();
        int signOns = 0;
        while (SignOn(s.link, &block) != 1) ASSERT_LT(++signOns, 20);
        for (int i = 0; i < 50; ++i) GetConversion(s.link, &block);
        if (!corrupt) {
            EXPECT_EQ(GetCheckSum(s.link), 1);
        } else {
            // Some exchange of several must meet a flipped bit.
            int bad = 0;
            for (int i = 0; i < 20; ++i) {
                for (int k = 0; k < 5; ++k) GetConversion(s.link, &block);
                bad += GetCheckSum(s.link) == 0;
            }
            EXPECT_GT(bad, 0);
        }
    }
}

// Scans on a line that loses bytes: a scan is either refused with a reason
// (after which the caller starts again) or whole, with its start and end
// bytes in place and its readings right.
TEST(FaultSession, ScansOnALossyLineAreWholeOrRefused) {
    Session s(Levels({"--drop", "0.005", "--seed", "11"}));
    DeviceBlock block = FastBlock();
    SixPointScanList(block);
    block.ScanInterval = 0.25;
    int signOns = 0;
    while (SignOn(s.link, &block) != 1) ASSERT_LT(++signOns, 20);
    ASSERT_EQ(StartScanning(s.link, &block), 1);
    int whole = 0, refused = 0;
    for (int scan = 0; scan < 200; ++scan) {
        if (!GetOneScan(s.link, &block, s.buffer.data())) {
            ++refused;
            const int16_t code = block.ErrorCode;
            ASSERT_TRUE(code == ADQ32_SCAN_ERR_SHORT || code == ADQ32_SCAN_ERR_FRAMING ||
                        code == ADQ32_SCAN_ERR_TOO_FAST)
                << "error code " << code;
            // After a framing error the stream is still running; after the
            // others the library signed on again.
            if (code == ADQ32_SCAN_ERR_FRAMING) StopScanning(s.link, &block);
            RemoveFromBuffer(s.link, ADQ32_SCAN_BUFFER_CAPACITY, s.buffer.data());
            while (SignOn(s.link, &block) != 1) ASSERT_LT(++signOns, 40);
            while (StartScanning(s.link, &block) != 1) {
                ASSERT_LT(++signOns, 40);
                while (SignOn(s.link, &block) != 1) ASSERT_LT(++signOns, 40);
            }
            continue;
        }
        std::vector<double> mv;
        for (int i = 0; i < 6; ++i) {
            Gconv(s.link, &block, s.buffer.data());
            mv.push_back(block.Millivolts);
        }
        // The end byte is the caller's check: a byte lost inside the scan
        // pulls the next scan's start byte into its place.
        if (s.buffer[0] == ADQ32_SCAN_END) {
            ++whole;
            for (size_t i = 0; i < mv.size(); ++i) EXPECT_NEAR(mv[i], 500.0 * static_cast<double>(i + 1), 0.01);
        }
        RemoveFromBuffer(s.link, ADQ32_SCAN_BUFFER_CAPACITY, s.buffer.data());
    }
    EXPECT_GT(whole, 100);
    EXPECT_GT(refused, 0);
}

// The same options and seed give the same session, byte for byte.
TEST(FaultSession, SessionsRepeatExactly) {
    auto run = [] {
        Session s(Levels({"--drop", "0.02", "--corrupt", "0.02", "--fault-direction", "both", "--seed", "9"}));
        DeviceBlock block = FastBlock();
        SixPointScanList(block);
        block.ScanInterval = 0.25;
        for (int i = 0; i < 3; ++i) {
            if (SignOn(s.link, &block) && StartScanning(s.link, &block)) {
                for (int k = 0; k < 5; ++k) GetOneScan(s.link, &block, s.buffer.data());
                StopScanning(s.link, &block);
            }
            for (int k = 0; k < 10; ++k) GetConversion(s.link, &block);
        }
        return s.line.Notes() + std::to_string(s.line.NowMs());
    };
    EXPECT_EQ(run(), run());
}

}  // namespace
}  // namespace adq::test
