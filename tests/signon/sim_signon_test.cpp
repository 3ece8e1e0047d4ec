// Sign-on, settings and close through the library's exports, against the
// simulated unit on a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "adq32.h"
#include "device_blocks.h"
#include "process_usage.h"
#include "sim_process.h"

namespace {

using adq::test::ConsoleBlock;
using adq::test::CpuSeconds;
using adq::test::OpenDescriptors;

// z90sim without line pacing, serving COM1 through a symbolic link to its
// pseudo-terminal.
class Sim : public adq::test::Com1Simulator {
public:
    explicit Sim(const std::vector<std::string>& options, const std::string& link = "")
        : Com1Simulator(Z90SIM_PATH, WithoutPacing(options), "adq32-signon", link) {}

    static void Sleep(int ms) {
        const timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
        nanosleep(&ts, nullptr);
    }

private:
    static std::vector<std::string> WithoutPacing(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"--no-pacing"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
};

double WallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The close sequence through a handle given back, on a pseudo-terminal whose
// other side reads only after the close, with its read buffer full so that
// the sequence still waits in the kernel when the port is closed: nothing may
// throw those bytes away.
TEST(PtyCloseTest, SetComHandleThenCloseDevice) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    ASSERT_EQ(write(master, "\x42\x43", 2), 2);  // input to be discarded
    const std::vector<uint8_t> backlog(6000, 0x11);
    ASSERT_EQ(write(slave, backlog.data(), backlog.size()), static_cast<ssize_t>(backlog.size()));
    Sim::Sleep(50);

    SetComHandle(slave);
    EXPECT_EQ(CloseDevice(), 1);
    int32_t h = 0;
    GetComHandle(&h);
    EXPECT_EQ(h, ADQ32_NO_PORT);
    EXPECT_EQ(fcntl(slave, F_GETFD), -1);  // closed

    std::vector<uint8_t> got;
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 500) > 0) {
        uint8_t chunk[1024];
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    close(master);
    ASSERT_EQ(got.size(), backlog.size() + 4);
    const std::vector<uint8_t> tail(got.end() - 4, got.end());
    EXPECT_EQ(tail, (std::vector<uint8_t>{0x8A, 0x00, 0x8A, 0x00}));
}

TEST(SimSignOnTest, EveryBaudCode) {
    Sim sim({});
    ASSERT_TRUE(sim.ready());
    for (int16_t code = 0; code <= 5; ++code) {
        DeviceBlock block = ConsoleBlock();
        block.BaudCode = code;
        ASSERT_EQ(SignOn(&block), 1) << "baud code " << code;
        EXPECT_EQ(block.Version, 90);
        EXPECT_FLOAT_EQ(block.SampleRate, 10.00064f);
        EXPECT_EQ(GetDigIn(&block), 1);
        EXPECT_EQ(block.DigitalInputs, 0xA5);
        EXPECT_EQ(GetCheckSum(), 1);
        EXPECT_EQ(CloseDevice(), 1);
    }
}

TEST(SimSignOnTest, SettingsRound) {
    Sim sim({"--version", "101", "--digital-inputs", "0x3C"});
    ASSERT_TRUE(sim.ready());
    DeviceBlock block = ConsoleBlock();
    ASSERT_EQ(SignOn(&block), 1);
    EXPECT_EQ(block.Version, 101);
    // The counter frames of the sign-on leave the unit's command stream in step.
    EXPECT_EQ(GetVer(&block), 1);
    EXPECT_EQ(SetFilter(ADQ32_FILTER_40HZ), 1);
    block.RemoteAveraging = 4;
    EXPECT_EQ(RemoteAvg(&block), 1);
    block.SampleRate = 1027.0f;
    block.Gain = 8;
    block.Polarity = 0;
    EXPECT_EQ(SendADMode(&block), 1);
    EXPECT_EQ(block.SampleRate, 1027.9605712890625f);
    EXPECT_EQ(block.ModeGain, 12);
    // Again from the realised rate: the same divider, the same rate.
    EXPECT_EQ(SendADMode(&block), 1);
    EXPECT_EQ(block.SampleRate, 1027.9605712890625f);
    EXPECT_EQ(block.ModeRate, 19);
    block.Channel = 1;
    block.SubChannel = 2;
    EXPECT_EQ(SetChanCode(&block), 1);
    EXPECT_EQ(SetDigOut(0x5A), 1);
    EXPECT_EQ(WriteCntr(&block, 2, 500), 1);
    EXPECT_EQ(GetDigIn(&block), 1);
    EXPECT_EQ(block.DigitalInputs, 0x3C);
    EXPECT_EQ(GetCheckSum(), 1);
    EXPECT_EQ(GotoSleep(), 1);
    // Asleep, the unit answers nothing until a sign-on wakes it.
    EXPECT_EQ(GetVer(&block), 0);
    ASSERT_EQ(SignOn(&block), 1);
    EXPECT_EQ(GetVer(&block), 1);
    EXPECT_EQ(CloseDevice(), 1);
}

TEST(SimSignOnTest, CloseAndSignOnAgain) {
    Sim sim({});
    ASSERT_TRUE(sim.ready());
    const int before = OpenDescriptors();
    DeviceBlock block = ConsoleBlock();
    ASSERT_EQ(SignOn(&block), 1);
    int32_t saved = ADQ32_NO_PORT;
    GetComHandle(&saved);
    EXPECT_NE(saved, ADQ32_NO_PORT);
    // Signing on over a port still open closes it first.
    ASSERT_EQ(SignOn(&block), 1);
    EXPECT_EQ(OpenDescriptors(), before + 1);
    int32_t current = ADQ32_NO_PORT;
    GetComHandle(&current);
    SetComHandle(current);
    EXPECT_EQ(CloseDevice(), 1);
    EXPECT_EQ(OpenDescriptors(), before);
    GetComHandle(&current);
    EXPECT_EQ(current, ADQ32_NO_PORT);
    // The stop command reached the unit: it takes the next sign-on at once.
    ASSERT_EQ(SignOn(&block), 1);
    EXPECT_EQ(GetVer(&block), 1);
    EXPECT_EQ(CloseDevice(), 1);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(SimSignOnTest, CloseSequenceReachesTheUnit) {
    char name[] = "/tmp/adq32-signon-trace-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        Sim sim({"--trace", name});
        ASSERT_TRUE(sim.ready());
        DeviceBlock block = ConsoleBlock();
        ASSERT_EQ(SignOn(&block), 1);
        EXPECT_EQ(CloseDevice(), 1);
        Sim::Sleep(100);
    }
    std::ifstream in(name);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(name);
    const size_t version = trace.rfind("frame 86 00 86");
    const size_t stop = trace.rfind("frame 8A 00 8A");
    ASSERT_NE(version, std::string::npos);
    ASSERT_NE(stop, std::string::npos) << trace.substr(version);
    EXPECT_GT(stop, version);
}

TEST(SimSignOnTest, FailedSignOnsLeaveNoDescriptor) {
    // The unit answers the version request with a wrong echo: four attempts,
    // each opening the port twice.
    Sim sim({"--wrong-echo", "134"});
    ASSERT_TRUE(sim.ready());
    const int before = OpenDescriptors();
    DeviceBlock block = ConsoleBlock();
    EXPECT_EQ(SignOn(&block), 0);
    EXPECT_EQ(OpenDescriptors(), before);
    setenv("ADQ32_COM1", "/nonexistent/z90", 1);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(SignOn(&block), 0);
    setenv("ADQ32_COM1", "/dev/null", 1);  // not a terminal
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(SignOn(&block), 0);
    EXPECT_EQ(OpenDescriptors(), before);
}

// The settings of the terminal as one descriptor on it sees them.
std::string LineOf(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return "tcgetattr failed";
    char head[128];
    std::snprintf(head, sizeof head, "iflag %o oflag %o cflag %o lflag %o speed %o cc", t.c_iflag, t.c_oflag,
                  t.c_cflag, t.c_lflag, cfgetospeed(&t));
    std::string s = head;
    for (cc_t c : t.c_cc) {
        s += ' ';
        s += std::to_string(c);
    }
    return s;
}

// The library leaves a terminal's line settings as it found them whenever it
// closes the port: a cooked 19200-baud line is raw at the unit's rates only
// while the library has it open.
TEST(SimSignOnTest, TheLineIsLeftAsItWasFound) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"sign-on, a second sign-on that reopens, close", {},
         [] {
             DeviceBlock block = ConsoleBlock();
             ASSERT_EQ(SignOn(&block), 1);
             ASSERT_EQ(SignOn(&block), 1);
             EXPECT_EQ(CloseDevice(), 1);
         }},
        // Silent after its wake-up answer: the baud code goes unanswered.
        {"a sign-on that fails at 300 baud", {"--silent-after-bytes", "1"},
         [] {
             DeviceBlock block = ConsoleBlock();
             EXPECT_EQ(SignOn(&block), 0);
         }},
        // The version request gets a wrong echo at the working rate, four times.
        {"a sign-on that fails at the working rate", {"--wrong-echo", "134"},
         [] {
             DeviceBlock block = ConsoleBlock();
             EXPECT_EQ(SignOn(&block), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(c.options);
        ASSERT_TRUE(sim.ready());
        const int watch = open(sim.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(watch, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(watch, &t), 0);
        t.c_iflag |= ICRNL | IXON;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ISIG;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 5;
        cfsetspeed(&t, B19200);
        ASSERT_EQ(tcsetattr(watch, TCSANOW, &t), 0);
        const std::string before = LineOf(watch);
        c.run();
        EXPECT_EQ(LineOf(watch), before);
        close(watch);
    }
}

TEST(SimSignOnTest, UnitThatDisappearsAndComesBack) {
    auto sim = std::make_unique<Sim>(std::vector<std::string>{"--disconnect-after", "4"});
    ASSERT_TRUE(sim->ready());
    const std::string link = sim->link();
    const std::string dir = sim->TakeDir();
    DeviceBlock block = ConsoleBlock();
    ASSERT_EQ(SignOn(&block), 1);
    // Until the line goes: then a query gives up within its limits, and
    // sleeps while it waits.
    double took = 0, cpu = 0;
    for (int i = 0; i < 100; ++i) {
        const double wall0 = WallSeconds(), cpu0 = CpuSeconds();
        const int16_t got = GetVer(&block);
        took = WallSeconds() - wall0;
        cpu = CpuSeconds() - cpu0;
        if (!got) break;
        Sim::Sleep(200);
    }
    EXPECT_LE(took, 9.0 + 2.1 + 0.5);
    EXPECT_LT(cpu, 0.05 * took + 0.05);
    sim->Stop();
    EXPECT_EQ(SignOn(&block), 0);
    // Back on the same device name.
    sim = std::make_unique<Sim>(std::vector<std::string>{}, link);
    ASSERT_TRUE(sim->ready());
    EXPECT_EQ(SignOn(&block), 1);
    EXPECT_EQ(GetVer(&block), 1);
    EXPECT_EQ(CloseDevice(), 1);
    sim.reset();
    rmdir(dir.c_str());
}

}  // namespace
