// z90term's sign-on failure: the message where it always stood, and the
// reason on the rows below it, in the words of the port helpers.
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "memory_console.h"
#include "port_check.h"
#include "program.h"
#include "signon_failure.h"

namespace {

using z90::MemoryConsole;

// Forty-five characters, which is the width the tests read back at column 16 of row 14.
constexpr const char* kMessage = "unable to sign on.  Press any key to continue";

// Zero is the failure result; it steers a mode into its sign-on message without a unit attached.
int16_t SignOnFails(DeviceBlock*) { return 0; }
// Reports limits of 1.0 and 4233.0 around the interval of 2.0 that RunModeOnCom2 sets, so the
// modes get past this check and reach the sign-on.
int16_t ScanTimeFits(DeviceBlock*, double* longest, double* shortest) {
    *longest = 4233.0;
    *shortest = 1.0;
    return 1;
}

// Replaces just these two calls; the other bindings keep their defaults.
z90::LibraryBindings FailingSignOn() {
    z90::LibraryBindings b;
    b.SignOn = SignOnFails;
    b.CheckScanTime = ScanTimeFits;
    return b;
}

// The words the helpers give, split into the lines z90term shows.
std::vector<std::string> ReasonLines(int number) {
    char why[1024];
    ExplainSignOnFailure(number, why, sizeof why);
    std::vector<std::string> lines;
    std::string text(why);
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        // On the last line `end` is npos, and substr cuts the oversized length down to what
        // remains. Even an empty text gives one line, so lines[0] exists for the callers.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// Points COM2 at a pseudo-terminal or another path through the environment, and puts the variable
// back after each test.
class SignOnFailureScreen : public ::testing::Test {
protected:
    void SetUp() override {
        char name[256];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        pty_ = name;
        const char* saved = getenv("ADQ32_COM2");
        saved_ = saved ? saved : "";
    }
    void TearDown() override {
        if (saved_.empty())
            unsetenv("ADQ32_COM2");
        else
            setenv("ADQ32_COM2", saved_.c_str(), 1);
        close(slave_);
        close(master_);
    }

    // Runs a mode on COM2 (Port 1) until it waits for the key after the message.
    void RunModeOnCom2(MemoryConsole& console, void (*mode)(z90::Program&), const char* keys) {
        z90::Program program(console, FailingSignOn());
        // Port counts from 0 while COM names count from 1.
        program.block.Port = 1;
        program.block.ScanInterval = 2.0;
        program.block.ScanCodes[0] = 0;
        for (int c = 1; c < 6; ++c) program.block.ScanCodes[c] = 16;
        program.block.PointsPerScan = 1;
        program.block.ScanType = ADQ32_SCAN_NORMAL;
        console.AddKeys(keys);
        try {
            // The console throws KeysExhausted when a key is wanted and none is queued. That
            // breaks off the mode while it waits at the message, leaving the screen as the user
            // would see it.
            mode(program);
        } catch (const z90::KeysExhausted&) {
        }
    }

    int master_ = -1, slave_ = -1;
    std::string pty_, saved_;
};

TEST_F(SignOnFailureScreen, TheReasonStandsOnTheRowsBelowTheMessage) {
    // One open serves all rows. It takes the lock only for the "in use" row; in the others it is
    // merely open, which does not count as use.
    const int held = open(pty_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    struct Case {
        const char* what;
        std::string device;
        bool lock;  // another open of the device holds the port's lock
        std::string headline;
    } cases[] = {
        {"missing device", "/dev/adq32-no-such-port", false, "COM2 (/dev/adq32-no-such-port): no such device."},
        {"not a terminal", "/dev/null", false, "COM2 (/dev/null): not a terminal, so not a serial port."},
        {"in use", pty_, true, "COM2 (" + pty_ + "): in use by another program"},
        {"no answer", pty_, false, "COM2 (" + pty_ + "): no answer from the unit."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("ADQ32_COM2", c.device.c_str(), 1);
        if (c.lock) {
            ASSERT_EQ(flock(held, LOCK_EX), 0);
        }
        // Asked for while the lock is still held, so that the helpers and the mode below judge the
        // port in the same state.
        const std::vector<std::string> lines = ReasonLines(2);
        MemoryConsole console;
        RunModeOnCom2(console, z90::PolledMode, "");
        // Released before the checks, since the next row needs the same device free to get "no
        // answer".
        if (c.lock) flock(held, LOCK_UN);
        EXPECT_EQ(console.At(16, 14, 45), kMessage) << console.Screen();
        // Only the beginning is compared, because the "in use" line can go on with the holder's
        // process id.
        ASSERT_EQ(lines[0].compare(0, c.headline.size(), c.headline), 0) << lines[0];
        for (size_t i = 0; i < lines.size(); ++i) {
            const int row = 15 + static_cast<int>(i);
            const int column = z90::ReasonColumn(static_cast<int>(lines[i].size()));
            EXPECT_EQ(console.At(column, row, static_cast<int>(lines[i].size())), lines[i]) << console.Screen();
        }
        EXPECT_GE(lines.size(), 2u) << "a hint follows the headline";
    }
    close(held);
}

TEST_F(SignOnFailureScreen, ScanningModeShowsTheSameReason) {
    setenv("ADQ32_COM2", "/dev/null", 1);
    const std::vector<std::string> lines = ReasonLines(2);
    MemoryConsole console;
    // This Enter is the only key queued; the next wait for a key ends the run.
    console.AddKey(z90::kEnter);
    RunModeOnCom2(console, z90::ScanMode, "");
    EXPECT_EQ(console.At(16, 14, 45), kMessage) << console.Screen();
    // The headline is 55 characters long, short enough to keep column 16.
    EXPECT_EQ(console.At(16, 15, static_cast<int>(lines[0].size())), lines[0]) << console.Screen();
}

// A line starts at column 16 as long as it ends by column 80: 16 + 65 - 1 = 80. Each further
// character moves the start one to the left, so 66 gives 15 and 79 gives 2. From 80 on the start
// stays at column 1, and what does not fit is cut off.
TEST(SignOnFailureLayout, LongLinesMoveLeftThenAreClipped) {
    struct Case {
        int length, column;
    } cases[] = {{1, 16}, {65, 16}, {66, 15}, {79, 2}, {80, 1}, {120, 1}};
    for (const Case& c : cases) EXPECT_EQ(z90::ReasonColumn(c.length), c.column) << c.length;

    // Chosen to fill the row: 6 characters of "COM1 (", 72 of path and 2 of "):" make exactly 80,
    // so the reason after them falls off the edge.
    const std::string device = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4E5F6G7H8I9-if00-port0";
    setenv("ADQ32_COM1", device.c_str(), 1);
    MemoryConsole console;
    z90::ShowSignOnFailure(console, 0);
    unsetenv("ADQ32_COM1");
    const std::string row15 = console.Row(15);
    EXPECT_EQ(row15.substr(0, 6 + device.size() + 2), "COM1 (" + device + "):") << console.Screen();
    // Row gives the text from index 0, so column 16 is index 15.
    EXPECT_EQ(console.Row(14).substr(15, 45), kMessage) << "the message is not overwritten";
}

}  // namespace
