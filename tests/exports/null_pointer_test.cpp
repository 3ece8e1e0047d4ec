// A NULL block, buffer or out-pointer: the call fails (0) where it has a
// result and does nothing where it has none. No byte moves either way, no
// port is opened, closed or purged, and nothing the caller passed changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "adq32.h"
#include "conversion.h"
#include "device_blocks.h"
#include "fake_line.h"
#include "link.h"
#include "scanning.h"
#include "scantime.h"
#include "settings.h"
#include "signon.h"

namespace {

using adq::Link;
using adq::test::FakeLine;

// What a call without a result gives in the table.
constexpr int kNone = -1;

// The caller's side of a call: a block, a scan buffer and two doubles whose
// bytes must come out of a refused call as they went in.
struct Arguments {
    DeviceBlock block = adq::test::ConsoleBlock();
    std::array<int32_t, ADQ32_SCAN_BUFFER_CAPACITY> buffer{};
    double longest = 11.0, shortest = 22.0;
    int32_t handle = 33;

    Arguments() {
        block.ScanType = ADQ32_SCAN_NORMAL;
        block.PointsPerScan = 1;
        block.ScanCodes[0] = 0;
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<int32_t>(i % 256);
    }
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out(sizeof block + sizeof buffer + 2 * sizeof(double) + sizeof handle);
        uint8_t* p = out.data();
        std::memcpy(p, &block, sizeof block);
        std::memcpy(p += sizeof block, buffer.data(), sizeof buffer);
        std::memcpy(p += sizeof buffer, &longest, sizeof longest);
        std::memcpy(p += sizeof longest, &shortest, sizeof shortest);
        std::memcpy(p += sizeof shortest, &handle, sizeof handle);
        return out;
    }
};

struct Case {
    const char* call;
    int result;  // 0, or kNone for a call without a result
    // The library's own function on a link, and the export.
    std::function<int(Link&, Arguments&)> onLink;
    std::function<int(Arguments&)> exported;
};

// Every export that takes a pointer, with each pointer NULL on its own and,
// where there are several, all of them.
const std::vector<Case>& Cases() {
    using A = Arguments;
    static const std::vector<Case> cases = {
        {"SignOn(NULL)", 0, [](Link& l, A&) { return adq::SignOn(l, nullptr); }, [](A&) { return SignOn(nullptr); }},
        {"GetComHandle(NULL)", kNone, [](Link& l, A&) { return l.GetComHandle(nullptr), kNone; },
         [](A&) { return GetComHandle(nullptr), kNone; }},
        {"SetChanCode(NULL)", 0, [](Link& l, A&) { return adq::SetChanCode(l, nullptr); },
         [](A&) { return SetChanCode(nullptr); }},
        {"RemoteAvg(NULL)", 0, [](Link& l, A&) { return adq::RemoteAvg(l, nullptr); },
         [](A&) { return RemoteAvg(nullptr); }},
        {"SendADMode(NULL)", 0, [](Link& l, A&) { return adq::SendADMode(l, nullptr); },
         [](A&) { return SendADMode(nullptr); }},
        {"GetDigIn(NULL)", 0, [](Link& l, A&) { return adq::GetDigIn(l, nullptr); },
         [](A&) { return GetDigIn(nullptr); }},
        {"GetVer(NULL)", 0, [](Link& l, A&) { return adq::GetVer(l, nullptr); }, [](A&) { return GetVer(nullptr); }},
        {"WriteCntr(NULL, 1, 500)", 0, [](Link& l, A&) { return adq::WriteCntr(l, nullptr, 1, 500); },
         [](A&) { return WriteCntr(nullptr, 1, 500); }},
        {"GetConversion(NULL)", 0, [](Link& l, A&) { return adq::GetConversion(l, nullptr); },
         [](A&) { return GetConversion(nullptr); }},
        {"OffsetCal(NULL)", 0, [](Link& l, A&) { return adq::OffsetCal(l, nullptr); },
         [](A&) { return OffsetCal(nullptr); }},
        {"FullScaleCal(NULL)", 0, [](Link& l, A&) { return adq::FullScaleCal(l, nullptr); },
         [](A&) { return FullScaleCal(nullptr); }},
        {"SysCal(NULL)", 0, [](Link& l, A&) { return adq::SysCal(l, nullptr); }, [](A&) { return SysCal(nullptr); }},
        {"StartScanning(NULL)", 0, [](Link& l, A&) { return adq::StartScanning(l, nullptr); },
         [](A&) { return StartScanning(nullptr); }},
        {"GetOneScan(NULL, buffer)", 0, [](Link& l, A& a) { return adq::GetOneScan(l, nullptr, a.buffer.data()); },
         [](A& a) { return GetOneScan(nullptr, a.buffer.data()); }},
        {"GetOneScan(block, NULL)", 0, [](Link& l, A& a) { return adq::GetOneScan(l, &a.block, nullptr); },
         [](A& a) { return GetOneScan(&a.block, nullptr); }},
        {"GetOneScan(NULL, NULL)", 0, [](Link& l, A&) { return adq::GetOneScan(l, nullptr, nullptr); },
         [](A&) { return GetOneScan(nullptr, nullptr); }},
        {"Gconv(NULL, buffer)", kNone, [](Link& l, A& a) { return adq::Gconv(l, nullptr, a.buffer.data()), kNone; },
         [](A& a) { return Gconv(nullptr, a.buffer.data()), kNone; }},
        {"Gconv(block, NULL)", kNone, [](Link& l, A& a) { return adq::Gconv(l, &a.block, nullptr), kNone; },
         [](A& a) { return Gconv(&a.block, nullptr), kNone; }},
        {"Gconv(NULL, NULL)", kNone, [](Link& l, A&) { return adq::Gconv(l, nullptr, nullptr), kNone; },
         [](A&) { return Gconv(nullptr, nullptr), kNone; }},
        {"RemoveFromBuffer(1, NULL)", kNone, [](Link& l, A&) { return adq::RemoveFromBuffer(l, 1, nullptr), kNone; },
         [](A&) { return RemoveFromBuffer(1, nullptr), kNone; }},
        {"RemoveFromBuffer(1000, NULL)", kNone, [](Link& l, A&) { return adq::RemoveFromBuffer(l, 1000, nullptr), kNone; },
         [](A&) { return RemoveFromBuffer(1000, nullptr), kNone; }},
        {"StopScanning(NULL)", 0, [](Link& l, A&) { return adq::StopScanning(l, nullptr); },
         [](A&) { return StopScanning(nullptr); }},
        {"CheckScanTime(NULL, longest, shortest)", 0,
         [](Link& l, A& a) { return adq::CheckScanTime(l, nullptr, &a.longest, &a.shortest); },
         [](A& a) { return CheckScanTime(nullptr, &a.longest, &a.shortest); }},
        {"CheckScanTime(block, NULL, shortest)", 0,
         [](Link& l, A& a) { return adq::CheckScanTime(l, &a.block, nullptr, &a.shortest); },
         [](A& a) { return CheckScanTime(&a.block, nullptr, &a.shortest); }},
        {"CheckScanTime(block, longest, NULL)", 0,
         [](Link& l, A& a) { return adq::CheckScanTime(l, &a.block, &a.longest, nullptr); },
         [](A& a) { return CheckScanTime(&a.block, &a.longest, nullptr); }},
        {"CheckScanTime(NULL, NULL, NULL)", 0, [](Link& l, A&) { return adq::CheckScanTime(l, nullptr, nullptr, nullptr); },
         [](A&) { return CheckScanTime(nullptr, nullptr, nullptr); }},
    };
    return cases;
}

// On the fake line, signed on as far as the link goes, with a unit that would
// answer anything and bytes already waiting: a call that went ahead would
// write, read or touch the port.
TEST(NullPointerTest, TheLibraryRefusesEveryNullBeforeAnyByteMoves) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.call);
        FakeLine line;
        Link link(line, line);
        line.OpenCurrentPort(link);
        link.ReplyTimeout = 0.5;
        link.BufferCount = 5;
        line.peer = [](FakeLine& l, uint8_t b) { l.Arrive({b, 0x12, 0x34, 0x56}); };
        line.Arrive({0x8A, 0x03});
        const std::vector<std::string> callsBefore = line.calls;
        const int64_t clockBefore = line.NowMs();
        Arguments args;
        const std::vector<uint8_t> argsBefore = args.Bytes();

        EXPECT_EQ(c.onLink(link, args), c.result);

        EXPECT_EQ(line.Transcript(), "") << "a byte moved";
        EXPECT_EQ(line.calls, callsBefore);
        EXPECT_EQ(line.PendingBytes(), 2u);
        EXPECT_EQ(line.NowMs(), clockBefore) << "the call waited";
        EXPECT_TRUE(args.Bytes() == argsBefore) << "the caller's memory changed";
        EXPECT_EQ(link.BufferCount, 5);
        EXPECT_EQ(link.ReplyTimeout, 0.5);
        EXPECT_EQ(link.CurrentPort, 0);
        EXPECT_EQ(line.OpenHandles(), 1u);
    }
}

// The same through the shared library, with a pseudo-terminal as the current
// port: nothing reaches its other end and the port stays current.
TEST(NullPointerTest, TheExportsRefuseEveryNullBeforeAnyByteMoves) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    ASSERT_EQ(write(master, "\x8A\x03", 2), 2);  // waiting to be read
    // The pty hands bytes over asynchronously: wait until both are there.
    int waiting = 0;
    for (int i = 0; i < 1000 && waiting < 2; ++i) {
        pollfd p{slave, POLLIN, 0};
        poll(&p, 1, 10);
        ASSERT_EQ(ioctl(slave, FIONREAD, &waiting), 0);
    }
    ASSERT_EQ(waiting, 2);
    SetComHandle(slave);

    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.call);
        Arguments args;
        const std::vector<uint8_t> argsBefore = args.Bytes();
        EXPECT_EQ(c.exported(args), c.result);
        pollfd p{master, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "a byte reached the unit";
        ASSERT_EQ(ioctl(slave, FIONREAD, &waiting), 0);
        EXPECT_EQ(waiting, 2) << "input was read or purged";
        EXPECT_TRUE(args.Bytes() == argsBefore) << "the caller's memory changed";
        int32_t handle = ADQ32_NO_PORT;
        GetComHandle(&handle);
        EXPECT_EQ(handle, slave);
    }

    SetComHandle(ADQ32_NO_PORT);
    close(slave);
    close(master);
}

}  // namespace
