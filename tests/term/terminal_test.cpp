// z90term on a pseudo-terminal: the terminal comes back as it was on every
// way out, and a missing library ends the program before the menu.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "library_file.h"
#include "pty_process.h"
#include "temp_dir.h"

namespace {

using z90test::PtyProcess;

const std::string kProgram = z90::ExecutableDirectory() + "/z90term";
// The terminal control sequence that switches from the alternate screen back to the normal one,
// with the user's earlier text.
constexpr const char* kLeaveAlternateScreen = "\033[?1049l";

// The flags a program in screen mode changes and must put back.
void ExpectLineModeBack(const termios& now, const termios& before) {
    // Only the masked flags are compared, so a difference in any other flag doesn't fail the test.
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), before.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_EQ(now.c_iflag & (ICRNL | IXON), before.c_iflag & (ICRNL | IXON));
    EXPECT_EQ(now.c_oflag & OPOST, before.c_oflag & OPOST);
    // Equality alone would also hold if both modes were raw, so line input and echo must really be
    // on.
    EXPECT_TRUE(now.c_lflag & ICANON);
    EXPECT_TRUE(now.c_lflag & ECHO);
}

class TerminalTest : public ::testing::Test {
protected:
    // A skip in SetUp() keeps the test body from running, so an unbuilt program doesn't count as a
    // failure.
    void SetUp() override {
        if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << kProgram << " is not built";
    }
    z90test::TempDir dir;  // no settings file: the program waits at its notice
};

// Runs the same test once for each signal number given below.
class SignalTest : public TerminalTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, TerminalIsRestoredAndTheSignalEndsTheProgram) {
    const int sig = GetParam();
    PtyProcess p({kProgram}, dir.path());
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.WaitForScreenMode()) << p.output();
    // Seeing the notice means that the screen is up and the program has got as far as its first
    // key, so the signal arrives in screen mode.
    ASSERT_TRUE(p.WaitForOutput("press any key to continue")) << p.output();
    // Marks where the output stood before the signal, so the search below accepts only a sequence
    // sent afterwards.
    const size_t before = p.output().size();
    ::kill(p.pid(), sig);
    const auto status = p.WaitForExit();
    ASSERT_TRUE(status.has_value());
    // The program must die of the signal itself, so that its parent can tell. Restoring the
    // terminal and then calling exit() would fail here.
    EXPECT_TRUE(WIFSIGNALED(*status));
    // WTERMSIG has a meaning only for a process ended by a signal.
    if (WIFSIGNALED(*status)) {
        EXPECT_EQ(WTERMSIG(*status), sig);
    }
    ExpectLineModeBack(p.Mode(), p.initialMode());
    EXPECT_NE(p.output().find(kLeaveAlternateScreen, before), std::string::npos);
}

// Names the cases by the signal's short name, such as INT for SIGINT.
INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(TerminalTest, EscAndNoLeaveTheTerminalAsItWas) {
    PtyProcess p({kProgram}, dir.path());
    ASSERT_TRUE(p.WaitForOutput("press any key to continue")) << p.output();
    p.Send("x");
    ASSERT_TRUE(p.WaitForOutput("Main Menu")) << p.output();
    // Esc goes out alone and the n only after the question has appeared; sent together, the two
    // bytes could be read as one Alt key.
    p.Send("\033");
    ASSERT_TRUE(p.WaitForOutput("save configuration")) << p.output();
    const size_t before = p.output().size();
    p.Send("n");
    const auto status = p.WaitForExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    ExpectLineModeBack(p.Mode(), p.initialMode());
    EXPECT_NE(p.output().find(kLeaveAlternateScreen, before), std::string::npos);
    // The folder started without a settings file, and answering n must not create one.
    EXPECT_FALSE(std::filesystem::exists(dir.File("z90term.cfg")));
}

TEST_F(TerminalTest, MissingLibraryIsNamedAndEndsBeforeTheMenu) {
    // A copy of the program alone in a folder finds no library beside it,
    // and none on the search path.
    const std::string lonely = dir.File("z90term");
    std::filesystem::copy_file(kProgram, lonely);
    PtyProcess p({lonely}, dir.path());
    ASSERT_TRUE(p.WaitForOutput("press any key to continue")) << p.output();
    // The library is loaded only after the settings notice is answered, so the error needs this
    // key first.
    p.Send("x");
    const auto status = p.WaitForExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_NE(p.output().find("z90term: cannot load the device library libadq32.so"), std::string::npos)
        << p.output();
    // The message names every place looked in, the prefix's library folder too.
    const std::string prefixLib = (std::filesystem::path(dir.path()).parent_path() / "lib").string();
    // For a program in /tmp/abc the folder named is /tmp/lib, the lib folder beside the program's
    // own.
    EXPECT_NE(p.output().find(", in " + prefixLib + " and on the system's library search path"), std::string::npos)
        << p.output();
    // The whole output is searched, so the menu must not have appeared even for a moment.
    EXPECT_EQ(p.output().find("Main Menu"), std::string::npos);
    ExpectLineModeBack(p.Mode(), p.initialMode());
}

TEST_F(TerminalTest, BrokenLibraryBesideTheProgramIsNamed) {
    const std::string lonely = dir.File("z90term");
    std::filesystem::copy_file(kProgram, lonely);
    // The file exists but can't be loaded, so the message must give its full path rather than
    // report that no library was found.
    z90test::WriteText(dir.File("libadq32.so"), "not a library");
    PtyProcess p({lonely}, dir.path());
    ASSERT_TRUE(p.WaitForOutput("press any key to continue")) << p.output();
    p.Send("x");
    const auto status = p.WaitForExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_NE(p.output().find("cannot load the device library " + dir.File("libadq32.so")), std::string::npos)
        << p.output();
}

TEST_F(TerminalTest, TerminalWithoutCursorAddressingIsAClearError) {
    // The size is spelled out only to reach the last argument, the terminal type. No key is sent:
    // the program must end by itself.
    PtyProcess p({kProgram}, dir.path(), 80, 25, "dumb");
    const auto status = p.WaitForExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_NE(p.output().find("\"dumb\" cannot place the cursor"), std::string::npos) << p.output();
    ExpectLineModeBack(p.Mode(), p.initialMode());
}

TEST_F(TerminalTest, NoTerminalIsAClearError) {
    // Input and output are both redirected away from a terminal. 2>&1 has to follow the output
    // redirection so that the error text lands in the same file.
    const std::string command = kProgram + " </dev/null >" + dir.File("out") + " 2>&1";
    const int status = std::system(command.c_str());
    // std::system() returns a wait status, not the exit code, so it is taken apart with the same
    // macros as above.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(z90test::ReadText(dir.File("out")).find("z90term: standard input and output must be a terminal"), std::string::npos);
}

}  // namespace
