// A port in use is refused to a second opener, root or not, and a path that
// is not a terminal is never taken for a port.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "posix_port.h"
#include "test_user.h"

namespace adq {
namespace {

// openpty supplies a real terminal, so no hardware is needed. The slave side is closed at once
// because PosixPort opens the terminal by path, and the master stays open until destruction to
// keep that path alive. If openpty fails, path stays empty and the test stops at its first
// assertion.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
        close(slave);
        // Open to every user, so the child with uid 65534 is turned away by the port's exclusivity
        // and not by file permissions.
        chmod(path.c_str(), 0666);
    }
    ~Pty() { close(master); }
};

// A second open of COM7, in a forked child (as `user` when given): 0 when
// it was refused.
int SecondOpenInChild(const z90test::TestUser* user) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        alarm(30);
        if (user && !z90test::BecomeUser(*user)) _exit(3);
        PosixPort other;
        _exit(other.Open(7) == kNoPort ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ExclusiveAccessTest, SecondOpenerIsRefused) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    setenv("ADQ32_COM7", pty.path.c_str(), 1);
    PosixPort port;
    const Handle first = port.Open(7);
    ASSERT_NE(first, kNoPort);
    EXPECT_EQ(port.Open(7), kNoPort) << "same process, second open";
    EXPECT_EQ(SecondOpenInChild(nullptr), 0) << "another process of the same user opened a port in use";

    port.Close(first);
    const Handle again = port.Open(7);
    EXPECT_NE(again, kNoPort) << "closing releases the port";
    port.Close(again);
}

// Root passes the terminal's exclusive mode, another user does not pass its
// lock: both stop at one or the other.
TEST(ExclusiveAccessTest, SecondOpenerIsRefusedAsAnotherUser) {
    z90test::TestUser user;
    std::string why;
    if (!z90test::FindOrMakeUser(z90test::kTestUserB, user, why)) GTEST_SKIP() << why;
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    setenv("ADQ32_COM7", pty.path.c_str(), 1);
    ASSERT_EQ(SecondOpenInChild(&user), 1) << "the port, free and open to all, is refused to " << user.name;
    PosixPort port;
    const Handle first = port.Open(7);
    ASSERT_NE(first, kNoPort);
    EXPECT_EQ(SecondOpenInChild(&user), 0) << user.name << " opened a port in use";
    port.Close(first);
}

TEST(ExclusiveAccessTest, PathsThatAreNotTerminalsAreRefused) {
    const auto dir = std::filesystem::temp_directory_path() / ("adq32-excl-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "plain";
    { FILE* f = fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); fclose(f); }
    // A regular file, a directory, a character device that is no terminal, and a path that does
    // not exist.
    const std::string cases[] = {file.string(), dir.string(), "/dev/null", (dir / "missing").string()};
    PosixPort port;
    for (const auto& path : cases) {
        setenv("ADQ32_COM8", path.c_str(), 1);
        const Handle h = port.Open(8);
        EXPECT_EQ(h, kNoPort) << path;
        if (h != kNoPort) port.Close(h);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace adq
