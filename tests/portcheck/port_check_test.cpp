// The words the examples, z90term and z90log give for a port that cannot be
// opened or a sign-on that failed.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port_check.h"
#include "test_user.h"

namespace {

// A pseudo-terminal pair; the slave's path stands in for a serial port, and
// COM1 is pointed at whatever path a test chooses.
class PortCheck : public ::testing::Test {
protected:
    // Opens a fresh pair for each test and keeps the old ADQ32_COM1. An unset and an empty
    // variable are both kept as "", so TearDown unsets it in either case; the library treats the
    // two alike.
    void SetUp() override {
        char name[256];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        slavePath_ = name;
        saved_ = getenv("ADQ32_COM1") ? getenv("ADQ32_COM1") : "";
    }
    // Only ADQ32_COM1 is put back here. A test that sets the variable of another slot has to unset
    // it itself, or the value reaches the tests that run after it in the same process.
    void TearDown() override {
        if (saved_.empty())
            unsetenv("ADQ32_COM1");
        else
            setenv("ADQ32_COM1", saved_.c_str(), 1);
        close(slave_);
        close(master_);
    }

    // An empty result means the port passed, since the words are dropped on success. A failure
    // that wrote no words would look the same, so a test that must tell them apart passes `ok` and
    // gets CheckPort's own result.
    static std::string Check(int number, int* ok = nullptr) {
        char why[512] = "";
        const int result = CheckPort(number, why, sizeof why);
        if (ok) *ok = result;
        return result ? std::string() : std::string(why);
    }
    // setenv copies the string, so `path` may be a temporary.
    static void PointCom1At(const std::string& path) { setenv("ADQ32_COM1", path.c_str(), 1); }

    int master_ = -1, slave_ = -1;
    std::string slavePath_, saved_;
};

// Without a variable, COM<n> falls back to the serial port numbered one lower: COM3 gives
// /dev/ttyS2.
TEST_F(PortCheck, DevicePathComesFromTheEnvironmentOrTheSerialPortNames) {
    char path[256];
    unsetenv("ADQ32_COM3");
    EXPECT_STREQ(DevicePathFor(3, path, sizeof path), "/dev/ttyS2");
    setenv("ADQ32_COM3", "/dev/ttyUSB7", 1);
    EXPECT_STREQ(DevicePathFor(3, path, sizeof path), "/dev/ttyUSB7");
    setenv("ADQ32_COM3", "", 1);  // empty counts as unset, as in the library
    EXPECT_STREQ(DevicePathFor(3, path, sizeof path), "/dev/ttyS2");
    unsetenv("ADQ32_COM3");
}

// The names a slot's variable may give on Windows, read here as text.
TEST(DevicePath, WindowsPortNamesAreComPortsOnly) {
    // The accepted range is 1 to 256 with no leading zero, no trailing characters and either
    // letter case. The result is always the prefixed upper-case form, so "com7" and "COM7" name
    // the same port.
    const struct {
        const char* name;
        const char* port;  // "" when it is none
    } cases[] = {
        {"COM23", "\\\\.\\COM23"}, {"\\\\.\\COM23", "\\\\.\\COM23"}, {"com7", "\\\\.\\COM7"},
        {"COM1", "\\\\.\\COM1"},   {"COM256", "\\\\.\\COM256"},             {"COM257", ""},
        {"COM0", ""},                   {"COM07", ""},                               {"COM", ""},
        {"COM1x", ""},                  {"COM1 ", ""},                               {"LPT1", ""},
        {"\\\\.\\", ""},           {"/dev/ttyS0", ""},                          {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts non-empty so that a refused name has to clear the buffer; one left untouched
        // would still read "x" and fail the comparison with "".
        char out[32] = "x";
        EXPECT_EQ(WindowsPortName(c.name, out, sizeof out), *c.port ? 1 : 0);
        EXPECT_STREQ(out, c.port);
    }
}

TEST(DevicePath, NameDeviceSetsTheSlotsVariableOrSaysWhyNot) {
    // The long name has DEVICE_PATH_MAX characters, one more than a buffer of that size holds
    // beside its terminating zero. In the name with the escape character, the hex escape ends
    // before the U, which is no hex digit.
    const struct {
        int number;
        std::string device;
        const char* why;  // "" when taken
    } cases[] = {
        {5, "/dev/ttyUSB0", ""},
        {5, "rfc2217://[::1]:2217", ""},
        {5, "", "no device named"},
        {5, "-p", "does not start with '-'"},
        {5, "/dev/tty\x1bUSB0", "no control characters"},
        {5, std::string(DEVICE_PATH_MAX, 'a'), "at most 4095 bytes"},
        {17, "/dev/ttyUSB0", "COM17: no such port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.substr(0, 30));
        // Each case starts from a known device, so a refusal must leave "/dev/before" in place and
        // an accepted name must replace it. The case for COM17 also shows that COM5 is not
        // touched.
        setenv("ADQ32_COM5", "/dev/before", 1);
        char why[256] = "", path[DEVICE_PATH_MAX];
        EXPECT_EQ(NameDevice(c.number, c.device.c_str(), why, sizeof why), *c.why ? 0 : 1);
        // For an accepted name `c.why` is "", which is found in any text, so this line tests the
        // words of refusals only.
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        EXPECT_EQ(DevicePathFor(5, path, sizeof path), *c.why ? std::string("/dev/before") : c.device);
    }
    unsetenv("ADQ32_COM5");
}

TEST_F(PortCheck, ThePortNumbersAreOneToSixteen) {
    const struct {
        int number;
        PortProblem problem;
    } cases[] = {{0, PORT_NO_SUCH_PORT}, {1, PORT_OK}, {16, PORT_OK}, {17, PORT_NO_SUCH_PORT}};
    for (const auto& c : cases) {
        SCOPED_TRACE("COM" + std::to_string(c.number));
        const std::string name = "ADQ32_COM" + std::to_string(c.number);
        // Even COM0 and COM17 are given a working terminal here, so their refusal can come only
        // from the number and not from a device that fails to open.
        setenv(name.c_str(), slavePath_.c_str(), 1);
        char words[512];
        EXPECT_EQ(FindPortProblem(c.number, words, sizeof words), c.problem) << words;
        unsetenv(name.c_str());
    }
}

TEST_F(PortCheck, AFreeTerminalPasses) {
    PointCom1At(slavePath_);
    int ok = 0;
    EXPECT_EQ(Check(1, &ok), "");
    EXPECT_EQ(ok, 1);
}

// Runs CheckPort, FindPortProblem and ExplainSignOnFailure on the same broken port and requires
// the same words from all three, so the reason a user reads does not depend on which one the
// program called.
TEST_F(PortCheck, EachReasonIsNamedWithTheDeviceAndWhatToDo) {
    // A plain file opens without error, so it gets as far as the terminal test. The directory does
    // not: opening it for writing already fails, which is why its case expects PORT_CANNOT_OPEN
    // instead.
    const std::string regular = ::testing::TempDir() + "port_check_regular_file";
    FILE* f = std::fopen(regular.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct Case {
        const char* what;
        int number;
        std::string device;  // "" leaves COM1 unchanged
        PortProblem problem;
        std::vector<std::string> words;
    } cases[] = {
        {"missing device", 1, "/dev/adq32-no-such-port", PORT_NO_SUCH_DEVICE,
         {"COM1 (/dev/adq32-no-such-port): no such device.\n", "export ADQ32_COM1="}},
        {"character device that is no terminal", 1, "/dev/null", PORT_NOT_A_TERMINAL,
         {"COM1 (/dev/null): not a terminal"}},
        {"regular file", 1, regular, PORT_NOT_A_TERMINAL, {"not a terminal"}},
        {"directory", 1, "/", PORT_CANNOT_OPEN, {"COM1 (/): cannot open: Is a directory."}},
        {"port number the library does not drive", 17, "", PORT_NO_SUCH_PORT, {"COM17", "no such port"}},
        {"port number 0", 0, "", PORT_NO_SUCH_PORT, {"COM0", "no such port"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With an empty device COM1 still points at the path of the case before. That does not
        // matter, because those cases ask for ports 17 and 0.
        if (!c.device.empty()) PointCom1At(c.device);
        int ok = 1;
        const std::string why = Check(c.number, &ok);
        EXPECT_EQ(ok, 0);
        for (const std::string& w : c.words) EXPECT_NE(why.find(w), std::string::npos) << why;
        char words[512];
        EXPECT_EQ(FindPortProblem(c.number, words, sizeof words), c.problem);
        EXPECT_EQ(why, words);
        // After a failed sign-on the port's own problem is the reason.
        EXPECT_EQ(ExplainSignOnFailure(c.number, words, sizeof words), c.problem);
        EXPECT_EQ(why, words);
        // Each line fits an 80-column screen.
        for (size_t start = 0, end; start < why.size(); start = end + 1) {
            // The last line may lack a newline and then ends with the text. For "ab\ncd" the ends
            // are 2 and 5, both lines measure 2, and the next start, 6, stops the loop.
            end = why.find('\n', start);
            if (end == std::string::npos) end = why.size();
            EXPECT_LE(end - start, 80u) << why.substr(start, end - start);
        }
    }
    std::remove(regular.c_str());
}

TEST_F(PortCheck, ASignOnFailureOnAFreePortIsNoAnswerFromTheUnit) {
    PointCom1At(slavePath_);
    char words[512];
    EXPECT_EQ(ExplainSignOnFailure(1, words, sizeof words), PORT_NO_ANSWER);
    EXPECT_EQ(std::string(words), "COM1 (" + slavePath_ +
                                      "): no answer from the unit.\n"
                                      "  Check that the unit is switched on and cabled to this port.");
    // `words` still holds the sign-on text at this point, so the empty string expected next shows
    // that a port without a problem clears the buffer.
    EXPECT_EQ(FindPortProblem(1, words, sizeof words), PORT_OK);
    EXPECT_STREQ(words, "");
}

TEST_F(PortCheck, APortLockedByAnotherOpenIsInUse) {
    PointCom1At(slavePath_);
    // The library holds its port with an exclusive flock on its own open.
    const int other = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // An flock belongs to the open file, not to the process, so the separate open inside CheckPort
    // meets this lock although both are in one process. The fixture's `slave_` is open too but
    // holds no lock, and so does not count as use.
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    const std::string why = Check(1);
    EXPECT_NE(why.find("in use by another program"), std::string::npos) << why;
    close(other);
    EXPECT_EQ(Check(1), "") << "the lock is gone with its holder";
}

// The lock has to be held by another process for its pid to be told apart from the test's own,
// hence the fork.
TEST_F(PortCheck, TheHolderOfTheLockIsNamedWhenVisible) {
    PointCom1At(slavePath_);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        // The byte goes out only once the lock is held. The parent waits for it before checking;
        // otherwise it could find the port still free.
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        // _exit ends the child without running the exit handlers and buffered output it inherited
        // from the test program.
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const std::string why = Check(1);
    // The holder is killed and reaped before the expectation, so a failure leaves no process
    // behind with the lock. The text is already in `why`.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_NE(why.find("in use by another program (pid " + std::to_string(holder)), std::string::npos) << why;
}

TEST_F(PortCheck, APortTheUserMayNotOpenNamesItsGroupToJoin) {
    PointCom1At(slavePath_);
    // Root passes the permission bits, so as root the check has to run as another user. An
    // ordinary user owns the terminal and can take the bits away from itself; the group is then
    // whatever the system gave, and only the start of the command is compared.
    if (geteuid() == 0) {
        // Give the port to the serial-port group, as udev does, and ask as
        // a user outside it.
        const group* dialout = getgrnam("dialout");
        if (!dialout) GTEST_SKIP() << "no dialout group on this system";
        ASSERT_EQ(chown(slavePath_.c_str(), 0, dialout->gr_gid), 0);
        ASSERT_EQ(chmod(slavePath_.c_str(), 0660), 0);
        z90test::TestUser user;
        std::string reason;
        if (!z90test::FindOrMakeUser(z90test::kTestUserB, user, reason)) GTEST_SKIP() << reason;
        z90test::RunAsUser(user, [] {
            const std::string why = Check(1);
            EXPECT_NE(why.find("permission denied"), std::string::npos) << why;
            EXPECT_NE(why.find("usermod -aG dialout"), std::string::npos) << why;
        }, 30);
    } else {
        ASSERT_EQ(chmod(slavePath_.c_str(), 0), 0);
        const std::string why = Check(1);
        EXPECT_NE(why.find("permission denied"), std::string::npos) << why;
        EXPECT_NE(why.find("usermod -aG"), std::string::npos) << why;
    }
}

// An open the system refuses with EPERM rather than EACCES (a device the
// container's device list leaves out, a file marked immutable) is as much
// a permission the user lacks. An immutable file stands in for the port;
// the check runs as an unprivileged user.
TEST_F(PortCheck, AnOpenRefusedAsNotPermittedIsPermissionDenied) {
    z90test::TestUser user;
    std::string reason;
    if (!z90test::FindOrMakeUser(z90test::kTestUserB, user, reason)) GTEST_SKIP() << reason;
    // Declared at function level so that its destructor also runs when an ASSERT or GTEST_SKIP
    // returns early. The flag must be cleared before the removal, because an immutable file cannot
    // be deleted.
    struct Immutable {
        std::string path = ::testing::TempDir() + "port_check_immutable_" + std::to_string(getpid());
        bool set = false;
        // Reads the present flags, adds and drops the given ones and writes the result, which
        // keeps the other flags as they were. Returns 0 on success and -1 when the open or either
        // ioctl fails; nothing is written if the reading failed.
        int Flags(int add, int drop) const {
            const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            int flags = 0;
            int rc = fd < 0 ? -1 : ioctl(fd, FS_IOC_GETFLAGS, &flags);
            flags = (flags | add) & ~drop;
            if (rc == 0) rc = ioctl(fd, FS_IOC_SETFLAGS, &flags);
            if (fd >= 0) close(fd);
            return rc;
        }
        ~Immutable() {
            if (set) Flags(0, FS_IMMUTABLE_FL);
            std::remove(path.c_str());
        }
    } file;
    FILE* f = std::fopen(file.path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Mode 0666 lets everyone write, so the bits cannot be what refuses the open. It has to come
    // before the flag, since an immutable file takes no change of mode.
    ASSERT_EQ(chmod(file.path.c_str(), 0666), 0);
    if (file.Flags(FS_IMMUTABLE_FL, 0) != 0)
        GTEST_SKIP() << "the file system under " << file.path << " takes no immutable flag: " << std::strerror(errno);
    file.set = true;
    PointCom1At(file.path);
    z90test::RunAsUser(user, [&] {
        const std::string why = Check(1);
        // The file is no terminal either, but the open fails first, so the permission is the
        // reason given.
        EXPECT_NE(why.find("COM1 (" + file.path + "): permission denied.\n"), std::string::npos) << why;
        EXPECT_NE(why.find("usermod -aG"), std::string::npos) << why;
    }, 30);
}

}  // namespace
