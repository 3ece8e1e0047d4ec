// The z90sim program on a real pseudo-terminal, driven by a small host that
// sets the line up with termios itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_user.h"
#include "child_process.h"
#include "temp_dir.h"
#include "wall_clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

using z90test::Now;
using z90test::Sleep;

// z90sim as a child, its standard error in a file of its own.
struct Child {
    std::unique_ptr<z90test::ChildProcess> proc;
    std::string errPath;
    void Signal(int sig) const { proc->Signal(sig); }
};

// z90sim with `args`; as `user` when one is given. Its standard error goes
// to a file of this process's own making, which a test running as another
// user can make too.
Child Start(const std::vector<std::string>& args, const z90test::TestUser* user = nullptr) {
    z90test::ChildOptions o;
    o.argv = {Z90SIM_PATH};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.out = z90test::Stream::Null();
    char err[] = "/tmp/z90sim-test-err-XXXXXX";
    const int fd = mkstemp(err);
    o.err = fd >= 0 ? z90test::Stream::Descriptor(fd) : z90test::Stream::Null();
    if (user) o.user = *user;
    Child child{std::make_unique<z90test::ChildProcess>(o), fd >= 0 ? err : ""};
    if (fd >= 0) close(fd);
    return child;
}

// Its exit status as a shell gives it; a z90sim still running after 30 s is
// killed, and the test sees 137.
int Finish(Child& r, std::string* errText = nullptr) {
    auto status = r.proc->Wait(30);
    if (!status) {
        ADD_FAILURE() << "z90sim still running after 30 s";
        status = r.proc->Kill();
    }
    if (errText) *errText = z90test::ReadText(r.errPath);
    if (!r.errPath.empty()) unlink(r.errPath.c_str());
    return z90test::ChildProcess::ExitCode(*status);
}

// The host's port, as a real program would set it up.
class Port {
public:
    ~Port() { Close(); }
    // Call Close() before opening again, as the descriptor is simply overwritten. If a later step
    // fails, the descriptor stays open until Close() or the destructor.
    bool Open(const std::string& path, speed_t speed) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test.
        // With O_NONBLOCK, read() returns at once and poll() in Read() does the waiting.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return false;
        termios t{};
        if (tcgetattr(fd_, &t) != 0) return false;
        // Without raw mode the terminal would act on some byte values: 0x03, the answer to a
        // wake-up, is the interrupt character and would not reach read(). Echo and line-end
        // translation would disturb the exchange as well.
        cfmakeraw(&t);
        // CLOCAL ignores the modem control lines and CREAD enables the receiver.
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return false;
        // Bytes queued before the port was set up are thrown away, so that they cannot pass for
        // answers.
        tcflush(fd_, TCIOFLUSH);
        return true;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        // Makes a second Close() do nothing, which the destructor relies on after an explicit one.
        fd_ = -1;
    }
    bool Write(const Bytes& b) { return write(fd_, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }
    // The third byte is the sum of the first two modulo 256. Frame(129, 0) sends 81 00 81, the
    // bytes that the trace shows.
    void Frame(uint8_t a, uint8_t b) { Write({a, b, static_cast<uint8_t>(a + b)}); }
    // Returns up to n bytes, and fewer if the time runs out or the other end hangs up, so callers
    // compare sizes or whole contents.
    Bytes Read(size_t n, double seconds) {
        Bytes out;
        const double end = Now() + seconds;
        while (out.size() < n) {
            const double left = end - Now();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // The cast cuts off fractions of a millisecond. Without the 1 added, the last part of
            // the wait would become a time-out of 0 and the loop would spin. A time-out or an
            // interrupted call goes back to the check of the time.
            if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            // While POLLIN is still set there are bytes left from before the hangup, and these are
            // read first.
            if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) break;  // the other end is gone
            uint8_t buf[64];
            // Never asks for more than is missing, so that later bytes stay queued for the next
            // Read().
            const ssize_t got = read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0) out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

private:
    int fd_ = -1;
};

// Polls because the program starts on its own time. lstat() looks at the link itself, so a link
// counts even if its target does not exist.
bool WaitForPath(const std::string& path, double seconds) {
    const double end = Now() + seconds;
    struct stat st{};
    while (Now() < end) {
        if (lstat(path.c_str(), &st) == 0) return true;
        Sleep(0.01);
    }
    return false;
}

// The library's sign-on, switching to 9600 baud: 24-bit bipolar at
// 19531.25 / 19 conversions a second, averaging 1, 400 Hz filter, a 0.1 s
// interval (390 ticks of 3906.25 Hz) and one point, channel 0 code 0.
void SignOn(Port& port, const std::string& link, int version) {
    // A failed ASSERT returns from this function only, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The wake-up takes place at 300 baud, whatever rate follows.
    ASSERT_TRUE(port.Open(link, B300));
    bool woke = false;
    // Up to ten wake-up bytes, each with 0.55 s for the answer, which must be a 3.
    for (int i = 0; i < 10 && !woke; ++i) {
        port.Write({0x00});
        const Bytes r = port.Read(1, 0.55);
        woke = r.size() == 1 && r[0] == 3;
    }
    ASSERT_TRUE(woke);
    // The unit must stay quiet after its 3. A byte here would be taken for the answer to a later
    // step.
    EXPECT_TRUE(port.Read(1, 0.3).empty());
    port.Write({0x88});
    EXPECT_TRUE(port.Read(1, 0.1).empty());
    port.Write({0x00});  // 9600 baud
    EXPECT_EQ(port.Read(1, 1.0), Bytes{0x00});
    // The echo of the baud code is the last byte at 300 baud; the rest of the session runs at the
    // new rate.
    port.Close();
    ASSERT_TRUE(port.Open(link, B9600));
    Sleep(0.27);
    port.Write({0x00});
    port.Frame(0x00, 0x80);
    port.Frame(19, 0x00);
    port.Frame(0x01, 0x02);
    port.Frame(0x00, 0x00);
    // The unit reads back the first frame without its check byte and then the first byte of the
    // second frame.
    EXPECT_EQ(port.Read(3, 1.0), (Bytes{0x00, 0x80, 19}));
    // The interval goes low byte first: 390 is 0x0186, so this frame is 86 01 87. The third
    // interval byte is the 0 that opens the next frame.
    port.Frame(390 & 0xFF, 390 >> 8);
    // The second byte starts the scan list, one byte for each channel with the first code in the
    // high half and the last code in the low half. 0x00 scans code 0 of channel 0. The 16s that
    // follow are 0x10, from code 1 to code 0, which is an empty range and skips channels 1 to 5.
    port.Frame(0, 0x00);
    port.Frame(16, 16);
    port.Frame(16, 16);
    port.Frame(16, 0);
    // The interval and the scan list get no answer; the version request below is the first frame
    // since the read-back to get one.
    EXPECT_TRUE(port.Read(1, 0.22).empty());
    port.Frame(134, 0);
    EXPECT_EQ(port.Read(2, 2.0), (Bytes{134, static_cast<uint8_t>(version)}));
}

TEST(Z90simLink, SignOnConversionScanAndStopThroughThePseudoTerminal) {
    const z90test::TempDir scratch("z90sim-test");
    const std::string dir = scratch.path(), link = dir + "/z90", trace = dir + "/trace.txt";
    Child sim = Start({"--link", link, "--trace", trace});
    ASSERT_TRUE(WaitForPath(link, 5.0));

    Port port;
    ASSERT_NO_FATAL_FAILURE(SignOn(port, link, 90));

    // Channel 0 code 0 is 1000 mV: (6000 / 10000) x 2^24 = 10066330 = 0x99999A.
    port.Frame(129, 0);
    EXPECT_EQ(port.Read(4, 2.1), (Bytes{129, 0x9A, 0x99, 0x99}));

    port.Frame(137, 0);
    EXPECT_EQ(port.Read(1, 2.1), Bytes{137});
    const double first = Now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(port.Read(5, 2.1), (Bytes{240, 0x9A, 0x99, 0x99, 15})) << "scan " << i;
    const double elapsed = Now() - first;  // two intervals of 0.1 s
    EXPECT_GT(elapsed, 0.17);
    EXPECT_LT(elapsed, 0.5);
    port.Frame(138, 0);
    const Bytes tail = port.Read(100, 0.3);
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.back(), 138);
    port.Close();

    sim.Signal(SIGTERM);
    EXPECT_EQ(Finish(sim), 0);
    struct stat st{};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed on exit";
    const std::string text = z90test::ReadText(trace);
    EXPECT_NE(text.find("frame 81 00 81: conversion"), std::string::npos);
    EXPECT_NE(text.find("scan start"), std::string::npos);
    unlink(trace.c_str());
    rmdir(dir.c_str());
}

TEST(Z90simLink, SettingsFileAndWrongEcho) {
    const z90test::TempDir scratch("z90sim-test");
    const std::string dir = scratch.path(), link = dir + "/z90", cfg = dir + "/unit.cfg";
    {
        std::ofstream f(cfg);
        f << "# a newer unit with a negative input\nversion 120\n\ninput 0/0=dc,level=-2500\nno-pacing\n";
    }
    Child sim = Start({"--config", cfg, "--wrong-echo", "128:0x77", "--link", link});
    ASSERT_TRUE(WaitForPath(link, 5.0));
    Port port;
    ASSERT_NO_FATAL_FAILURE(SignOn(port, link, 120));
    port.Frame(129, 0);
    EXPECT_EQ(port.Read(4, 2.1), (Bytes{129, 0x00, 0x00, 0x40})) << "(2500 / 10000) x 2^24 = 0x400000";
    port.Frame(128, 76);
    EXPECT_EQ(port.Read(2, 2.1), (Bytes{0x77, 0xA5}));
    port.Close();
    sim.Signal(SIGTERM);
    EXPECT_EQ(Finish(sim), 0);
    unlink(cfg.c_str());
    rmdir(dir.c_str());
}

// Faults seen on the wake-up exchange at 300 baud: two wake-ups, and what came back.
TEST(Z90simLink, FaultsAreInjectedAndCounted) {
    struct Case {
        std::vector<std::string> args;
        size_t first, second;  // bytes back for each wake-up
        const char* report;    // in the counts on exit
    };
    const Case cases[] = {
        {{"--drop", "1"}, 0, 0, "2 dropped"},
        {{"--corrupt", "1"}, 1, 1, "2 corrupted (0 of them inside readings)"},
        {{"--insert", "1"}, 2, 2, "2 inserted"},
        {{"--fault-direction", "in", "--drop", "1"}, 0, 0, "2 dropped"},
        {{"--silent-after-bytes", "1"}, 1, 0, "went silent"},
        {{"--disconnect-after-bytes", "1"}, 1, 0, "disconnected"},
    };
    for (const auto& c : cases) {
        const z90test::TempDir scratch("z90sim-test");
        const std::string dir = scratch.path(), link = dir + "/z90";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--seed", "5", "--link", link});
        Child sim = Start(args);
        ASSERT_TRUE(WaitForPath(link, 5.0));
        Port port;
        ASSERT_TRUE(port.Open(link, B300));
        port.Write({0x00});
        const Bytes first = port.Read(2, 0.3);
        port.Write({0x00});
        const Bytes second = port.Read(2, 0.3);
        EXPECT_EQ(first.size(), c.first) << c.report;
        EXPECT_EQ(second.size(), c.second) << c.report;
        if (c.first > 0 && !first.empty()) {
            const int flipped = __builtin_popcount(first[0] ^ 3);
            EXPECT_EQ(flipped, std::string(c.report).find("corrupted") != std::string::npos ? 1 : 0) << c.report;
        }
        port.Close();
        sim.Signal(SIGTERM);
        std::string err;
        EXPECT_EQ(Finish(sim, &err), 0) << c.report;
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        rmdir(dir.c_str());
    }
}

// A wake-up answered through the link, within `seconds`.
bool AnswersThrough(const std::string& link, double seconds) {
    // Opens the port afresh for each try, because the link may not be there yet or may still lead
    // to an old pseudo-terminal that is about to be replaced.
    const double end = Now() + seconds;
    while (Now() < end) {
        Port port;
        if (port.Open(link, B300)) {
            port.Write({0x00});
            if (port.Read(1, 0.3) == Bytes{3}) return true;
        }
        Sleep(0.05);
    }
    return false;
}

// readlink() adds no terminating zero, so the string is built from the returned length. The result
// is empty if the path is not a link, which lets callers compare files and folders too.
std::string LinkTarget(const std::string& link) {
    char to[512];
    const ssize_t n = readlink(link.c_str(), to, sizeof to);
    return n > 0 ? std::string(to, static_cast<size_t>(n)) : "";
}

TEST(Z90simLink, TheLinkIsRemovedOnEveryStopSignal) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const z90test::TempDir scratch("z90sim-test");
        const std::string dir = scratch.path(), link = dir + "/z90";
        Child sim = Start({"--link", link});
        ASSERT_TRUE(WaitForPath(link, 5.0));
        sim.Signal(sig);
        EXPECT_EQ(Finish(sim), 0) << strsignal(sig);
        struct stat st{};
        EXPECT_NE(lstat(link.c_str(), &st), 0) << strsignal(sig) << ": the link was left behind";
        rmdir(dir.c_str());
    }
    // Started with SIGHUP ignored (nohup), it outlives its terminal.
    const z90test::TempDir scratch("z90sim-test");
    const std::string dir = scratch.path(), link = dir + "/z90";
    const auto old = signal(SIGHUP, SIG_IGN);
    Child sim = Start({"--link", link});
    signal(SIGHUP, old);
    ASSERT_TRUE(WaitForPath(link, 5.0));
    sim.Signal(SIGHUP);
    EXPECT_TRUE(AnswersThrough(link, 2.0)) << "a hangup stopped it under nohup";
    sim.Signal(SIGTERM);
    EXPECT_EQ(Finish(sim), 0);
    rmdir(dir.c_str());
}

// A link left by a z90sim that was killed outright leads to a
// pseudo-terminal that is gone, or that has since been handed to another
// program: it is replaced. A link that a running z90sim serves, and any path
// that is not a link to a pseudo-terminal, are left alone. `more` are cases
// of the caller's, on pseudo-terminals it holds.
struct LinkCase {
    const char* what;
    std::string linkTo;  // empty: `make` puts something else there
    std::function<void(const std::string&)> make;
    bool replaced;
    const char* says = "not replacing it";  // z90sim's reason when it is not
};

void CheckStaleLinks(const std::vector<LinkCase>& more = {}) {
    const z90test::TempDir scratch("z90sim-test");
    const std::string dir = scratch.path();
    ASSERT_FALSE(dir.empty());
    // A pseudo-terminal that no z90sim serves, held open meanwhile.
    int master = -1, slave = -1;
    char other[256] = {0};
    ASSERT_EQ(openpty(&master, &slave, other, nullptr, nullptr), 0);
    close(slave);
    fcntl(master, F_SETFD, FD_CLOEXEC);  // held by this process only
    // One that is gone: numbers are handed out from the lowest free one, so
    // one this high is not in use.
    std::string gone;
    for (int n = 4000; n > 0 && gone.empty(); --n) {
        const std::string p = "/dev/pts/" + std::to_string(n);
        if (access(p.c_str(), F_OK) != 0) gone = p;
    }
    // And one that a running z90sim serves.
    const std::string servedLink = dir + "/served";
    Child server = Start({"--link", servedLink});
    ASSERT_TRUE(WaitForPath(servedLink, 5.0));
    const std::string served = LinkTarget(servedLink);
    ASSERT_FALSE(served.empty());

    std::vector<LinkCase> cases = {
        {"a link to a pseudo-terminal that is gone", gone, nullptr, true},
        {"a link to another program's pseudo-terminal", other, nullptr, true},
        {"a link to a running z90sim's pseudo-terminal", served, nullptr, false, "which z90sim (process"},
        {"a link to a file", dir + "/file", nullptr, false},
        {"a link to a terminal that is no pseudo-terminal", "/dev/tty", nullptr, false},
        {"a file", "", [](const std::string& p) { std::ofstream(p) << "keep\n"; }, false},
        {"a folder", "", [](const std::string& p) { mkdir(p.c_str(), 0700); }, false},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    std::ofstream(dir + "/file") << "keep\n";
    for (const LinkCase& c : cases) {
        const std::string link = dir + "/z90";
        if (c.linkTo.empty()) {
            c.make(link);
        } else {
            ASSERT_EQ(symlink(c.linkTo.c_str(), link.c_str()), 0) << c.what;
        }
        struct stat before{};
        ASSERT_EQ(lstat(link.c_str(), &before), 0);
        const std::string targetBefore = LinkTarget(link);
        Child sim = Start({"--link", link});
        if (c.replaced) {
            EXPECT_TRUE(AnswersThrough(link, 5.0)) << c.what;
            sim.Signal(SIGTERM);
            std::string err;
            EXPECT_EQ(Finish(sim, &err), 0) << c.what << ": " << err;
        } else {
            std::string err;
            EXPECT_EQ(Finish(sim, &err), 1) << c.what;
            EXPECT_NE(err.find("not replacing it"), std::string::npos) << c.what << ": " << err;
            EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
            struct stat after{};
            ASSERT_EQ(lstat(link.c_str(), &after), 0) << c.what;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
            EXPECT_EQ(LinkTarget(link), targetBefore) << c.what;
        }
        if (rmdir(link.c_str()) != 0) unlink(link.c_str());
    }
    // The running simulator kept its link, and a second one on the same path
    // leaves it be.
    Child second = Start({"--link", servedLink});
    EXPECT_EQ(Finish(second), 1);
    EXPECT_EQ(LinkTarget(servedLink), served);
    EXPECT_TRUE(AnswersThrough(servedLink, 2.0));
    server.Signal(SIGTERM);
    EXPECT_EQ(Finish(server), 0);
    close(master);
}

TEST(Z90simLink, AStaleLinkIsReplacedAndNothingElse) { CheckStaleLinks(); }

// On a shared machine other users run z90sim too, and a user may not look
// at their descriptors. The check decides with what this user can see: a
// pseudo-terminal belongs to the user who opened it, so another user's
// z90sim is no question for this user's own, nor for that of a user who
// runs none; for one that may be theirs it is left alone.
TEST(Z90simLink, AnotherUsersSimulatorIsJudgedWithWhatThisUserCanSee) {
    z90test::TestUser a, b, c;
    std::string why;
    if (!z90test::FindOrMakeUser(z90test::kTestUserA, a, why) || !z90test::FindOrMakeUser(z90test::kTestUserB, b, why) ||
        !z90test::FindOrMakeUser(z90test::kTestUserC, c, why))
        GTEST_SKIP() << why;
    // User A runs a z90sim.
    const z90test::TempDir scratch("z90sim-test");
    ASSERT_EQ(chown(scratch.path().c_str(), a.uid, a.gid), 0);
    const std::string theirLink = scratch.File("z90");
    Child theirs = Start({"--link", theirLink}, &a);
    ASSERT_TRUE(WaitForPath(theirLink, 5.0));
    const std::string theirPty = LinkTarget(theirLink);
    // User C, who runs no z90sim, holds a pseudo-terminal.
    int named[2];
    ASSERT_EQ(pipe(named), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        int master = -1, slave = -1;
        char name[256] = {0};
        if (!z90test::BecomeUser(c) || openpty(&master, &slave, name, nullptr, nullptr) != 0) _exit(1);
        close(slave);
        if (write(named[1], name, std::strlen(name)) < 0) _exit(1);
        close(named[1]);
        pause();
        _exit(0);
    }
    close(named[1]);
    char name[256] = {0};
    const ssize_t n = read(named[0], name, sizeof name - 1);
    close(named[0]);
    const std::string cPty = n > 0 ? std::string(name, static_cast<size_t>(n)) : "";

    // User B sees both, and runs the cases of its own.
    if (!cPty.empty()) {
        z90test::RunAsUser(b, [&] {
            CheckStaleLinks({
                {"a link to the pseudo-terminal of a user who runs no z90sim", cPty, nullptr, true},
                {"a link to another user's z90sim's pseudo-terminal", theirPty, nullptr, false,
                 "only z90test-a or root can tell"},
            });
        });
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_FALSE(cPty.empty()) << "user C could not open a pseudo-terminal";
    EXPECT_EQ(LinkTarget(theirLink), theirPty) << "another user's link was touched";
    theirs.Signal(SIGTERM);
    EXPECT_EQ(Finish(theirs), 0);
}

TEST(Z90simCommand, RunsTheCommandWithThePortInItsEnvironment) {
    // The command's own exit status is passed on. 7 is reached only if the variable for port 3
    // names a character device and the one for port 1 is empty; otherwise the shell returns the
    // status of the failed test.
    Child sim = Start({"--port", "3", "--", "sh", "-c", "test -c \"$ADQ32_COM3\" && test -z \"$ADQ32_COM1\" && exit 7"});
    EXPECT_EQ(Finish(sim), 7);
    // Without --port the variable is that of port 1.
    Child dflt = Start({"--", "sh", "-c", "test -c \"$ADQ32_COM1\""});
    EXPECT_EQ(Finish(dflt), 0);
}

TEST(Z90simCommand, BadOptionsAreExplained) {
    struct Case {
        std::vector<std::string> args;
        const char* mentions;
    };
    // The command `true` would end with 0, so a bad option that was let through would show as 0
    // instead of 2. The empty argument list stands for a run with neither a link nor a command.
    const Case cases[] = {
        {{"--version", "300", "--", "true"}, "version"},
        {{"--input", "9=dc,level=1", "--", "true"}, "channel"},
        {{"--input", "0/0=wobble", "--", "true"}, "wobble"},
        {{"--drop", "2", "--", "true"}, "drop"},
        {{"--frobnicate", "--", "true"}, "frobnicate"},
        {{}, "--link"},
        {{"--config", "/nonexistent/z90sim.cfg", "--", "true"}, "/nonexistent/z90sim.cfg"},
    };
    for (const auto& c : cases) {
        Child sim = Start(c.args);
        std::string err;
        EXPECT_EQ(Finish(sim, &err), 2) << c.mentions;
        EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
    }
    Child help = Start({"--help"});
    std::string err;
    EXPECT_EQ(Finish(help, &err), 0);
}

}  // namespace
