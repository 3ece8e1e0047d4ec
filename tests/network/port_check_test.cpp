// The port check's words for a port on the network, each with the sign-on
// that fails for the same reason within its limit: a bad address, a host
// unknown, nothing listening (no server running), no answer to the
// connection, a server without the COM-PORT option, and a real ser2net that
// has none of these problems.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "adq32.h"
#include "device_blocks.h"
#include "port_check.h"
#include "ser2net_server.h"
#include "temp_dir.h"
#include "wall_clock.h"

namespace {

using namespace z90test;

// A listener whose queue is full: further connections get no answer.
class DeafListener {
public:
    DeafListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 0) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        for (int& f : fillers_) {
            f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        Sleep(0.05);
    }
    ~DeafListener() {
        for (int f : fillers_)
            if (f >= 0) close(f);
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
    int fillers_[2] = {-1, -1};
};

struct Case {
    const char* what;
    std::string device;
    PortProblem problem;
    const char* headline;  // after "COM1 (<device>): "
    double signOnLimit;    // seconds
};

void Expect(const Case& c) {
    SCOPED_TRACE(c.what);
    setenv("ADQ32_COM1", c.device.c_str(), 1);
    char why[512] = "";
    EXPECT_EQ(FindPortProblem(1, why, sizeof why), c.problem) << why;
    const std::string words = why;
    EXPECT_EQ(words.substr(0, words.find('\n')), "COM1 (" + c.device + "): " + c.headline) << words;
    EXPECT_LE(words.find('\n') == std::string::npos ? words.size() : words.find('\n'), 80u + c.device.size());

    DeviceBlock b = adq::test::FastBlock();
    const double t0 = Now();
    const int16_t signedOn = SignOn(&b);
    const double took = Now() - t0;
    EXPECT_EQ(signedOn, c.problem == PORT_OK ? 1 : 0);
    EXPECT_LE(took, c.signOnLimit) << "SignOn took " << took << " s";
    if (signedOn) {
        CloseDevice();
    } else {
        char after[512] = "";
        EXPECT_EQ(ExplainSignOnFailure(1, after, sizeof after), c.problem) << after;
    }
}

TEST(NetworkPortCheck, WordsForEachProblem) {
    const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(FreeLocalPort());
    DeafListener deaf;
    ASSERT_GT(deaf.port(), 0);
    const std::string noAnswer = "rfc2217://127.0.0.1:" + std::to_string(deaf.port());
    const Case cases[] = {
        {"bad address", "rfc2217://127.0.0.1", PORT_BAD_ADDRESS, "not a network address.", 0.5},
        {"host unknown", "rfc2217://no-such-host.invalid:2217", PORT_HOST_UNKNOWN,
         "host no-such-host.invalid unknown.", 6.0},
        {"no server", refused, PORT_CONNECTION_REFUSED, "connection refused.", 0.5},
        {"no answer", noAnswer, PORT_NETWORK_TIMEOUT, "no answer from 127.0.0.1 within 3 s.", 3.5},
    };
    for (const Case& c : cases) Expect(c);
    unsetenv("ADQ32_COM1");
}

TEST(NetworkPortCheck, Ser2netWithAndWithoutTheOption) {
    if (!HaveSer2net()) GTEST_SKIP() << kSer2net << " is not installed (Debian package ser2net)";
    TempDir dir("adq32-netcheck");
    const std::string sim = std::string(Z90SIM_PATH);
    // No unit is needed to see whether the server speaks the option: a
    // pseudo-terminal that nobody serves stands for the line.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string line = ptsname(master);
    {
        Ser2net plain(dir, line, true);
        ASSERT_TRUE(plain.ready());
        Expect({"a bare TCP server", plain.address(), PORT_NOT_RFC2217, "not an RFC 2217 server.", 2.5});
    }
    {
        Ser2net server(dir, line);
        ASSERT_TRUE(server.ready());
        // The port opens; no unit answers behind it.
        setenv("ADQ32_COM1", server.address().c_str(), 1);
        char why[512] = "";
        EXPECT_EQ(FindPortProblem(1, why, sizeof why), PORT_OK) << why;
        DeviceBlock b = adq::test::FastBlock();
        EXPECT_EQ(SignOn(&b), 0);
        EXPECT_EQ(ExplainSignOnFailure(1, why, sizeof why), PORT_NO_ANSWER) << why;
    }
    close(master);
    unsetenv("ADQ32_COM1");
}

}  // namespace
