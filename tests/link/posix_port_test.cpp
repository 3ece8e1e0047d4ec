// The termios port through a real pseudo-terminal: the line it sets up, bytes
// both ways, reads that never wait, exclusive use, refusal of what is not a
// terminal, and waits that sleep on a hung-up line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "link.h"
#include "posix_port.h"
#include "process_usage.h"

namespace adq {
namespace {

using adq::test::OpenDescriptors;

constexpr int kCom = 9;  // ADQ32_COM9 names the pty under test

double NowS(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Everything the unit's end of the line sends or has been sent, read from the
// master with a time limit.
std::vector<uint8_t> ReadMaster(int master, size_t want, int ms = 2000) {
    std::vector<uint8_t> got;
    uint8_t buf[512];
    while (got.size() < want) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        const ssize_t r = read(master, buf, sizeof buf);
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

struct PtyTest : ::testing::Test {
    int master = -1, slave = -1;
    std::string path;
    termios initial{};
    PosixPort port;
    MonotonicClock clock;

    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        ASSERT_EQ(tcgetattr(slave, &initial), 0);
        setenv(("ADQ32_COM" + std::to_string(kCom)).c_str(), path.c_str(), 1);
    }
    void TearDown() override {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
        unsetenv(("ADQ32_COM" + std::to_string(kCom)).c_str());
    }
    // Leaves the line in a cooked, flow-controlled, 7E2 state as another
    // program might, so that Setup has to undo all of it.
    void Dirty() {
        // From the pty's first settings: a pty takes no character size or
        // parity, and some kernels refuse asking for them again.
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &initial), 0);
        termios t{};
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        t.c_iflag |= IXON | IXOFF | ICRNL | INPCK | ISTRIP;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 5;
        cfsetispeed(&t, B38400);
        cfsetospeed(&t, B38400);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    }
    Handle OpenAndSetUp(int32_t baud) {
        const Handle h = port.Open(kCom);
        EXPECT_NE(h, kNoPort);
        EXPECT_TRUE(port.Setup(h, baud, 4096, 4096));
        // Only the port's descriptor stays on the slave.
        close(slave);
        slave = -1;
        return h;
    }
};

TEST(DevicePathTest, EnvironmentNamesTheDeviceElseTtyS) {
    unsetenv("ADQ32_COM1");
    unsetenv("ADQ32_COM16");
    EXPECT_EQ(DevicePathFor(1), "/dev/ttyS0");
    EXPECT_EQ(DevicePathFor(16), "/dev/ttyS15");
    setenv("ADQ32_COM1", "/dev/serial/by-id/usb-FTDI-if00-port0", 1);
    EXPECT_EQ(DevicePathFor(1), "/dev/serial/by-id/usb-FTDI-if00-port0");
    EXPECT_EQ(DevicePathFor(2), "/dev/ttyS1") << "one variable names one port";
    setenv("ADQ32_COM1", "", 1);
    EXPECT_EQ(DevicePathFor(1), "/dev/ttyS0") << "an empty variable is not set";
    unsetenv("ADQ32_COM1");
}

TEST_F(PtyTest, SetupMakesARaw8N1LineAtEachRateOfTheTable) {
    for (int32_t baud : kBaudTable) {
        SCOPED_TRACE(baud);
        Dirty();
        const Handle h = port.Open(kCom);
        ASSERT_NE(h, kNoPort);
        ASSERT_TRUE(port.Setup(h, baud, 4096, 4096));

        termios t{};  // as the unit's end of the line sees it
        ASSERT_EQ(tcgetattr(master, &t), 0);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | BRKINT), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        speed_t want = B0;
        switch (baud) {
            case 9600: want = B9600; break;
            case 4800: want = B4800; break;
            case 2400: want = B2400; break;
            case 1200: want = B1200; break;
            case 600: want = B600; break;
            case 300: want = B300; break;
        }
        EXPECT_EQ(cfgetispeed(&t), want);
        EXPECT_EQ(cfgetospeed(&t), want);
        EXPECT_TRUE(fcntl(h, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(h, F_GETFD) & FD_CLOEXEC);
        port.Close(h);
    }
    const Handle h = port.Open(kCom);
    ASSERT_NE(h, kNoPort);
    for (int32_t baud : {0, 1234, 115200, -9600}) EXPECT_FALSE(port.Setup(h, baud, 0, 0)) << baud;
    port.Close(h);
    EXPECT_FALSE(port.Setup(kNoPort, 9600, 0, 0));
}

// The line settings as a comparison can show them.
std::string Describe(const termios& t) {
    char head[160];
    std::snprintf(head, sizeof head, "iflag %o oflag %o cflag %o lflag %o speed %o/%o cc", t.c_iflag, t.c_oflag,
                  t.c_cflag, t.c_lflag, cfgetispeed(&t), cfgetospeed(&t));
    std::string s = head;
    for (cc_t c : t.c_cc) {
        s += ' ';
        s += std::to_string(c);
    }
    return s;
}

std::string LineOf(int fd) {
    termios t{};
    return tcgetattr(fd, &t) == 0 ? Describe(t) : "tcgetattr failed";
}

// A terminal the port opened is left as it was found when the port closes
// it, whatever it was set to and however often it was set up meanwhile.
TEST_F(PtyTest, ClosePutsBackTheLineSettingsOfTheOpen) {
    struct Case {
        const char* name;
        std::function<void(PtyTest&)> prepare;
        std::vector<int32_t> setups;  // rates set up between open and close
    };
    const Case cases[] = {
        {"as the pty starts, opened and closed", [](PtyTest&) {}, {}},
        {"as the pty starts, set up once", [](PtyTest&) {}, {300}},
        {"cooked 7E2 at 38400, set up at two rates", [](PtyTest& t) { t.Dirty(); }, {300, 9600}},
        {"raw at 19200",
         [](PtyTest& t) {
             termios r{};
             ASSERT_EQ(tcgetattr(t.slave, &r), 0);
             cfmakeraw(&r);
             cfsetspeed(&r, B19200);
             ASSERT_EQ(tcsetattr(t.slave, TCSANOW, &r), 0);
         },
         {2400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(*this);
        const std::string before = LineOf(slave);
        for (int round = 0; round < 2; ++round) {  // a second open saves the same settings
            const Handle h = port.Open(kCom);
            ASSERT_NE(h, kNoPort);
            for (int32_t baud : c.setups) ASSERT_TRUE(port.Setup(h, baud, 4096, 4096));
            if (!c.setups.empty()) {
                EXPECT_NE(LineOf(slave), before) << "the setup changed nothing to put back";
            }
            port.Close(h);
            EXPECT_EQ(LineOf(slave), before) << "round " << round;
        }
    }
}

// A descriptor closed behind the port's back (a handle replaced through
// SetComHandle) leaves what was saved for it stale: the next open that gets
// the same number saves afresh, and a close the port did not open puts
// nothing back.
TEST_F(PtyTest, SettingsSavedForALostDescriptorAreNotPutBack) {
    const Handle lost = port.Open(kCom);
    ASSERT_NE(lost, kNoPort);
    ASSERT_TRUE(port.Setup(lost, 300, 0, 0));
    close(lost);  // the port's entry for `lost` is now stale
    ASSERT_EQ(ioctl(slave, TIOCNXCL), 0);

    Dirty();
    const std::string dirty = LineOf(slave);
    const Handle h = port.Open(kCom);
    ASSERT_NE(h, kNoPort);
    ASSERT_TRUE(port.Setup(h, 9600, 0, 0));
    port.Close(h);
    EXPECT_EQ(LineOf(slave), dirty);

    // A descriptor the port never opened: closed as it stands.
    const int other = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(other, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(other, TCSANOW, &raw), 0);
    const std::string rawLine = LineOf(slave);
    port.Close(other);
    EXPECT_EQ(LineOf(slave), rawLine);
}

TEST_F(PtyTest, AllByteValuesPassUnchangedBothWays) {
    Dirty();
    Link link(port, clock);
    link.CurrentPort = kCom - 1;
    link.PortHandles[kCom - 1] = OpenAndSetUp(9600);

    std::vector<uint8_t> all(256);
    std::iota(all.begin(), all.end(), 0);

    for (uint8_t b : all) ASSERT_EQ(link.WriteByte(b), 1) << int{b};
    EXPECT_EQ(ReadMaster(master, all.size()), all);

    ASSERT_EQ(write(master, all.data(), all.size()), 256);
    std::vector<uint8_t> got(256);
    link.ReceiveChecksum = 0;
    EXPECT_EQ(link.ReadReply(256, 2.0f, got.data()), 1);
    EXPECT_EQ(got, all);
    EXPECT_EQ(link.ReceiveChecksum, 128);  // 0 + 1 + ... + 255 = 32640

    EXPECT_EQ(link.SendCommand(200, 100), 1);
    EXPECT_EQ(ReadMaster(master, 3), (std::vector<uint8_t>{0xC8, 0x64, 0x2C}));
    port.Close(link.PortHandles[kCom - 1]);
}

TEST_F(PtyTest, ReadsReturnAtOnceWithWhatIsWaiting) {
    const Handle h = OpenAndSetUp(300);
    uint8_t b = 0;
    // A read that waited would hang here: nothing is coming.
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(port.Read(h, &b));

    ASSERT_EQ(write(master, "\x01\x02\x03\x04\x05", 5), 5);
    PortStatus status;
    for (int i = 0; i < 100 && status.inQueue < 5; ++i) {
        port.WaitReadable(h, 10);
        ASSERT_TRUE(port.Status(h, &status));
    }
    EXPECT_EQ(status.inQueue, 5u);
    ASSERT_TRUE(port.Read(h, &b));
    EXPECT_EQ(b, 1);
    ASSERT_TRUE(port.Status(h, &status));
    EXPECT_EQ(status.inQueue, 4u);

    port.Purge(h);
    ASSERT_TRUE(port.Status(h, &status));
    EXPECT_EQ(status.inQueue, 0u);
    EXPECT_FALSE(port.Read(h, &b));
    port.Close(h);
    EXPECT_FALSE(port.Status(kNoPort, &status));
}

TEST_F(PtyTest, APortInUseIsRefusedUntilClosed) {
    const Handle h = port.Open(kCom);
    ASSERT_NE(h, kNoPort);
    const int before = OpenDescriptors();
    EXPECT_EQ(port.Open(kCom), kNoPort);
    PosixPort other;
    EXPECT_EQ(other.Open(kCom), kNoPort);
    EXPECT_EQ(OpenDescriptors(), before) << "the refused open left a descriptor behind";
    port.Close(h);
    const Handle again = other.Open(kCom);
    EXPECT_NE(again, kNoPort) << "closing released the port";
    other.Close(again);
}

TEST(PortRefusalTest, WhatIsNotATerminalIsRefusedAndNothingLeaks) {
    char file[] = "/tmp/adq32-not-a-port-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        int number;
        const char* path;  // nullptr: no variable set
    };
    const Case cases[] = {
        {3, file}, {3, "/dev/null"}, {3, "/tmp"}, {3, "/nonexistent/ttyUSB9"}, {0, nullptr}, {17, nullptr}, {-1, nullptr},
    };
    PosixPort port;
    const int before = OpenDescriptors();
    for (const auto& c : cases) {
        if (c.path) setenv(("ADQ32_COM" + std::to_string(c.number)).c_str(), c.path, 1);
        EXPECT_EQ(port.Open(c.number), kNoPort) << c.number << " " << (c.path ? c.path : "");
        EXPECT_EQ(OpenDescriptors(), before) << (c.path ? c.path : "");
        if (c.path) unsetenv(("ADQ32_COM" + std::to_string(c.number)).c_str());
    }
    unlink(file);
}

// After the far end hangs up, poll() calls the port ready for ever while
// every read and write fails: the waits must still sleep out their time.
TEST_F(PtyTest, WaitsOnAHungUpLineSleepInsteadOfSpinning) {
    Link link(port, clock);
    link.CurrentPort = kCom - 1;
    const Handle h = link.PortHandles[kCom - 1] = OpenAndSetUp(9600);
    close(master);
    master = -1;

    const double wall0 = NowS(CLOCK_MONOTONIC), cpu0 = NowS(CLOCK_THREAD_CPUTIME_ID);
    uint8_t buf[1] = {};
    EXPECT_EQ(link.ReadReply(1, 0.3f, buf), 0);
    const double wall1 = NowS(CLOCK_MONOTONIC);
    EXPECT_FALSE(port.Write(h, 0x55));
    port.WaitWritable(h, 200);
    const double wall2 = NowS(CLOCK_MONOTONIC), cpu2 = NowS(CLOCK_THREAD_CPUTIME_ID);

    EXPECT_GE(wall1 - wall0, 0.299) << "ReadReply returned early";
    EXPECT_GE(wall2 - wall1, 0.199) << "WaitWritable returned early";
    EXPECT_LT(cpu2 - cpu0, 0.05) << "the waits spun: " << cpu2 - cpu0 << " s of CPU";
    port.Close(h);
}

}  // namespace
}  // namespace adq
