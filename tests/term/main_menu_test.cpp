/*
 * Drives the main menu and the whole program run with scripted keys on an in-memory console, then
 * compares the screen, the settings block, the settings file and the recorded library calls with
 * what is expected. One fixture calls the menu directly on a default configuration; the other goes
 * through start-up, menu and exit with a fake loader and a scratch folder. Running out of keys
 * throws, which is how a test stops the program at a chosen point and looks at the screen. The
 * fake device is shared by all tests, so its record is reset whenever a fresh binding table is
 * made.
 */
#include "main_menu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device_blocks.h"
#include "fake_device.h"
#include "memory_console.h"
#include "menu_texts.h"
#include "temp_dir.h"

namespace {

using z90::kEsc;
using z90::KeysExhausted;
using z90::MemoryConsole;

// A fresh fake unit's binding table.
z90::LibraryBindings FakeBindings() {
    // The reset comes with every new table, so results set on fake::device beforehand are lost;
    // set them after this call.
    fake::Reset();
    return fake::Bindings();
}

using z90test::MenuTexts;
using z90test::ScreenOf;
using z90test::Text;

class MenuTest : public ::testing::Test {
protected:
    MenuTest() : program(con, FakeBindings()) {
        // Gives each test the same starting point, the one MenuTexts() shows by default: 9600
        // baud, COM1 and 1024 bytes.
        z90::StoreDefaultConfiguration(&program.block, &program.LocalAverageCount);
    }

    // Shows the main menu, acts on `keys`, and stops at the next key read.
    void PressInMenu(const std::string& keys) {
        con.AddKeys(keys);
        // The menu loops until Esc, so `keys` must not hold an Esc that reaches it: the menu would
        // then return and the expected exception would not come.
        EXPECT_THROW(z90::MainMenu(program), KeysExhausted);
    }

    // Members are built in the order declared, and program's constructor is handed con, so con
    // must stay first.
    MemoryConsole con;
    z90::Program program;
};

TEST_F(MenuTest, EveryTextStandsAtItsPlace) {
    PressInMenu("");
    EXPECT_EQ(con.Screen(), ScreenOf(MenuTexts()));
}

TEST_F(MenuTest, SleepNoticeIsShownOnlyWhileAsleep) {
    program.block.Asleep = 1;
    PressInMenu("");
    std::vector<Text> texts = MenuTexts();
    texts.push_back({20, 20, "Model Z90 is in sleep mode"});
    EXPECT_EQ(con.Screen(), ScreenOf(texts));

    program.block.Asleep = 0;
    // The x changes no setting; the redraw it causes must also wipe the notice left by the first
    // half.
    PressInMenu("x");
    EXPECT_EQ(con.Screen(), ScreenOf(MenuTexts()));
}

TEST_F(MenuTest, KeyOneStepsTheBaudRateRound) {
    // Indexed by BaudCode; the short rates carry a leading blank so that each text fills the
    // four-character field.
    const char* const shown[] = {"9600", "4800", "2400", "1200", " 600", " 300"};
    for (int start = 0; start <= 5; ++start) {
        SCOPED_TRACE("BaudCode " + std::to_string(start));
        program.block.BaudCode = static_cast<int16_t>(start);
        PressInMenu("1");
        const int next = (start + 1) % 6;
        EXPECT_EQ(program.block.BaudCode, next);
        // Column 20 is index 19 of the row, and 26 is the 22-character label plus the
        // four-character rate.
        EXPECT_EQ(con.Row(8).substr(19, 26), std::string("1) Baud rate          ") + shown[next]);
        // Five more presses make six in all, a full round. From 4, the first press gives 5 and the
        // next five give 0, 1, 2, 3, 4.
        PressInMenu("11111");
        EXPECT_EQ(program.block.BaudCode, start);
    }
    program.block.BaudCode = 5;  // 300 goes on to 9600
    PressInMenu("1");
    EXPECT_EQ(con.At(20, 8, 26), "1) Baud rate          9600");
}

TEST_F(MenuTest, KeyTwoStepsThePortRound) {
    struct Case {
        int16_t from;
        int16_t to;
        const char* shown;
    };
    // A port beyond COM4 (possible from the settings file) starts over at COM1.
    for (const Case c : {Case{0, 1, "COM2"}, Case{1, 2, "COM3"}, Case{2, 3, "COM4"}, Case{3, 0, "COM1"},
                         Case{7, 0, "COM1"}, Case{-1, 0, "COM1"}}) {
        SCOPED_TRACE("Port " + std::to_string(c.from));
        program.block.Port = c.from;
        PressInMenu("2");
        EXPECT_EQ(program.block.Port, c.to);
        EXPECT_EQ(con.At(20, 10, 26), std::string("2) Serial port        ") + c.shown);
    }
    program.block.Port = 1;
    // Four presses go once round the four ports: 1, 2, 3, 0, 1.
    PressInMenu("2222");
    EXPECT_EQ(program.block.Port, 1);
}

TEST_F(MenuTest, OtherKeysOnlyDrawTheMenuAgain) {
    const DeviceBlock before = program.block;
    const int clears = con.clears;
    PressInMenu("x6 q");
    EXPECT_EQ(con.clears - clears, 5);  // the first drawing and one for each key
    // Comparing the raw bytes covers every field, including ones the menu doesn't show.
    EXPECT_EQ(std::memcmp(&before, &program.block, sizeof before), 0);
    EXPECT_TRUE(fake::device.calls.empty());
}

TEST_F(MenuTest, InputBufferEntryShowsItsPrompts) {
    PressInMenu("3");  // stops in the line entry
    EXPECT_EQ(con.Screen(), ScreenOf({{14, 12, "(enter between 11 and 32767)"},
                                      {15, 10, "Enter size of input buffer  "}}));
    // The prompt starts at column 15 and is 28 characters long with its two trailing blanks, so
    // typing begins at 15 + 28 = 43.
    EXPECT_EQ(con.CursorColumn(), 43);
    EXPECT_EQ(con.CursorRow(), 10);
}

TEST_F(MenuTest, InputBufferEntryRaisesSmallSizesOnly) {
    struct Case {
        uint32_t before;
        const char* typed;
        uint32_t after;
        const char* shown;  // the menu's row 12 from column 20
    };
    // Text is read as a number up to the first character that doesn't fit, and a result below 11
    // becomes 11. The number is shown right-aligned in six columns; the seven digits of 1234567
    // push "bytes" one column to the right.
    const Case cases[] = {
        {1024, "5", 11, "3) Input buffer         11 bytes"},
        {1024, "40000", 40000, "3) Input buffer      40000 bytes"},
        {1024, "abc", 1024, "3) Input buffer       1024 bytes"},  // no number: unchanged
        {1024, "", 1024, "3) Input buffer       1024 bytes"},
        {1024, "11", 11, "3) Input buffer         11 bytes"},
        {1024, "10", 11, "3) Input buffer         11 bytes"},
        {1024, "0", 11, "3) Input buffer         11 bytes"},
        {1024, " 77xyz", 77, "3) Input buffer         77 bytes"},
        {5, "abc", 11, "3) Input buffer         11 bytes"},  // a small size from the settings file is raised too
        // Compared as unsigned, so not below 11; shown as the number typed.
        {1024, "-5", 4294967291u, "3) Input buffer         -5 bytes"},
        {1024, "1234567", 1234567, "3) Input buffer     1234567 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
        program.block.InQueueSize = c.before;
        PressInMenu(std::string("3") + c.typed + "\n");
        EXPECT_EQ(program.block.InQueueSize, c.after);
        // Checks all 80 columns, because the size prompt stood on this same row from column 14 and
        // nothing of it may remain.
        EXPECT_EQ(con.Row(12), std::string(19, ' ') + c.shown + std::string(80 - 19 - std::strlen(c.shown), ' '));
    }
}

TEST_F(MenuTest, KeyFourEntersPolledModeAndAFailedSignOnLeavesNoPortToHandBack) {
    program.SavedPortHandle = 7;  // as if an earlier sign-on had succeeded
    fake::device.signOnResult = 0;
    // The 4 tries to sign on, the x answers the failure message, and the Esc added next leaves the
    // menu, so MainMenu returns instead of throwing.
    con.AddKeys("4x");  // the key answers "unable to sign on"
    con.AddKey(kEsc);
    z90::MainMenu(program);
    ASSERT_FALSE(fake::device.calls.empty());
    EXPECT_EQ(fake::device.calls.front().name, "SignOn");
    // The stale 7 must be gone, otherwise the exit sequence would hand back a port that this
    // sign-on never opened.
    EXPECT_EQ(program.SavedPortHandle, ADQ32_NO_PORT);
    EXPECT_EQ(con.At(34, 6, 9), "Main Menu");
}

TEST_F(MenuTest, KeyFiveEntersScanningModeAndComesBack) {
    con.AddKeys("5");
    con.AddKey(kEsc);  // leaves the scanning configuration screen
    con.AddKey(kEsc);  // leaves the main menu
    z90::MainMenu(program);
    // MainMenu returns without clearing, so its last drawing is still there to compare.
    EXPECT_EQ(con.Screen(), ScreenOf(MenuTexts()));
}

// Start-up, menu and exit sequence together, with the settings file in a
// scratch folder and the fake library.
class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() {
        // Stands in for loading the real library. A non-empty loadError makes it fail with that
        // text; otherwise the fixture's own address serves as the module handle, so that release
        // can check it gets the same one back.
        loader.load = [this](z90::LibraryBindings* b, void** module, std::string* why) {
            if (!loadError.empty()) {
                *why = loadError;
                return false;
            }
            *b = FakeBindings();
            *module = this;
            // Noted after FakeBindings(), whose reset would otherwise erase it.
            fake::Note("load");
            return true;
        };
        loader.release = [this](void* module) {
            fake::Note(module == this ? "release" : "release of a stranger");
        };
        // Called only for its reset, so that calls recorded by an earlier test don't show up in
        // this one.
        FakeBindings();
    }

    // Writes a default settings file with the given baud code and average. The default average
    // goes into `unused`, since the argument takes its place.
    void WriteSettings(int16_t baudCode = 0, int16_t average = 1) {
        DeviceBlock b{};
        int16_t unused;
        z90::StoreDefaultConfiguration(&b, &unused);
        b.BaudCode = baudCode;
        ASSERT_EQ(z90::WriteConfiguration(&b, average, path), 1);
    }

    // Adds `keys` behind those already queued and runs the program to its exit code. Throws
    // KeysExhausted if the program asks for another key after the last one.
    int Run(const std::string& keys) {
        con.AddKeys(keys);
        return z90::RunProgram(con, loader, &error, path);
    }

    // Must stay ahead of path, whose initializer calls dir.File().
    z90test::TempDir dir;
    std::string path = dir.File("z90term.cfg");
    MemoryConsole con;
    z90::LibraryLoader loader;
    std::string loadError;
    std::string error;
};

TEST_F(ProgramTest, MissingSettingsFileIsReportedAndWaitsForAKey) {
    EXPECT_THROW(Run(""), KeysExhausted);
    EXPECT_EQ(con.Screen(), ScreenOf({{24, 10, "unable to read Z90TERM.CFG file"},
                                      {26, 11, "press any key to continue"}}));
    EXPECT_TRUE(fake::device.calls.empty());  // the library comes after the settings
}

TEST_F(ProgramTest, TheKeyAfterTheNoticeIsNotTakenByTheMenu) {
    EXPECT_THROW(Run("1"), KeysExhausted);
    EXPECT_EQ(con.Screen(), ScreenOf(MenuTexts()));
    // Drawing the menu calls nothing in the library, and the exception cuts the run short before
    // the exit sequence.
    EXPECT_EQ(fake::device.Names(), std::vector<std::string>{"load"});
}

TEST_F(ProgramTest, SettingsFileIsReadWithoutNotice) {
    WriteSettings(3);
    // Code 3 is 1200 baud and the key steps it to 4, which is 600. Had a notice taken the key,
    // 1200 would still be shown.
    EXPECT_THROW(Run("1"), KeysExhausted);
    EXPECT_EQ(con.Screen(), ScreenOf(MenuTexts(" 600")));
}

TEST_F(ProgramTest, ANegativeInputBufferFromTheSettingsFileIsShownAsWritten) {
    WriteSettings();
    std::string text = z90test::ReadText(path);
    // Makes sure the file begins with exactly these seven characters, because the next line cuts
    // them off and puts a new start with -5 in their place.
    ASSERT_EQ(text.rfind("1\n1024\n", 0), 0u) << text;
    z90test::WriteText(path, "1\n-5\n" + text.substr(7));
    EXPECT_THROW(Run(""), KeysExhausted);
    EXPECT_EQ(con.At(20, 12, 32), "3) Input buffer         -5 bytes");
}

TEST_F(ProgramTest, StartUpSetsTheStartValues) {
    WriteSettings(0, 4);
    z90::Program p(con, FakeBindings());
    // Each value is set to something other than its start value, so the checks pass only if
    // StartProgram() sets it.
    p.block.StandBy = 1;
    p.block.Asleep = 1;
    p.block.CounterPreset = 5;
    p.ReadingRow = 3;
    p.ChecksumOk = 0;
    p.stats.BlockCount = 9;
    p.stats.MaximumMillivolts = 1.0;
    p.ScanBuffer.clear();
    z90::StartProgram(p, path);
    EXPECT_EQ(p.block.StandBy, 0);
    EXPECT_EQ(p.block.Asleep, 0);
    EXPECT_EQ(p.block.CounterPreset, -1);
    EXPECT_EQ(p.ReadingRow, 14);
    EXPECT_EQ(p.ChecksumOk, 1);
    EXPECT_EQ(p.LocalAverageCount, 4);
    EXPECT_EQ(p.stats.BlockCount, 1);
    // The maximum starts at the low end and the minimum at the high end, so a first reading
    // between them exceeds the one and undercuts the other.
    EXPECT_EQ(p.stats.MaximumMillivolts, -12000.0);
    EXPECT_EQ(p.stats.MinimumMillivolts, 12000.0);
    EXPECT_EQ(p.ScanBuffer.size(), 1000u);
    EXPECT_EQ(p.SavedPortHandle, ADQ32_NO_PORT);
}

// The library's tests and benchmarks start from ConsoleBlock(): it must be
// the block this program really starts with.
TEST_F(ProgramTest, StartWithoutSettingsFileLeavesTheSharedConsoleBlock) {
    z90::Program p(con, FakeBindings());
    con.AddKeys("x");  // answers the notice
    z90::StartProgram(p, path);
    const DeviceBlock expected = adq::test::ConsoleBlock();
    // Byte for byte, so a changed default in either place fails here until the other one follows.
    EXPECT_EQ(std::memcmp(&p.block, &expected, sizeof expected), 0);
}

TEST_F(ProgramTest, ExitRightAfterStartClosesTheDeviceWithNoPort) {
    WriteSettings();
    // The hex escape ends at the b because n is not a hex digit; a letter from a to f there would
    // be read as part of it.
    EXPECT_EQ(Run("\x1bn"), 0);
    EXPECT_EQ(error, "");
    // The port is handed over before the device is closed, and the library is released last, as
    // both calls still need it.
    EXPECT_EQ(fake::device.Names(), (std::vector<std::string>{"load", "SetComHandle", "CloseDevice", "release"}));
    EXPECT_EQ(fake::device.Last("SetComHandle")->argument, -1);
}

TEST_F(ProgramTest, ExitHandsBackThePortOfASuccessfulSignOn) {
    WriteSettings();
    // Replaces the fixture's loader, since the sign-on result has to be set after the reset in
    // FakeBindings(). It notes no "load", which is why SignOn comes first in the record below.
    loader.load = [this](z90::LibraryBindings* b, void** module, std::string*) {
        *b = FakeBindings();
        fake::device.signOnResult = 1;
        fake::device.comHandle = 7;
        *module = this;
        return true;
    };
    con.AddKeys("4");
    con.AddKey(kEsc, 3);  // leaves polled mode after a few readings
    con.AddKey(kEsc);
    EXPECT_EQ(Run("n"), 0);
    const auto calls = fake::device.Names();
    // Guards the end() - 3 below, which would reach before the start of a shorter list.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front(), "SignOn");
    // Only the tail is compared, leaving open which calls polled mode makes in between.
    EXPECT_EQ((std::vector<std::string>(calls.end() - 3, calls.end())),
              (std::vector<std::string>{"SetComHandle", "CloseDevice", "release"}));
    EXPECT_EQ(fake::device.Last("SetComHandle")->argument, 7);
}

TEST_F(ProgramTest, SaveQuestionSavesOnlyOnY) {
    struct Case {
        int key;
        bool saves;
    };
    for (const Case c : {Case{'Y', true}, Case{'y', true}, Case{'n', false}, Case{'N', false},
                         Case{kEsc, false}, Case{z90::kEnter, false}, Case{' ', false}}) {
        SCOPED_TRACE("answer " + std::to_string(c.key));
        // Written anew in each pass, because a pass that answers yes leaves code 1 in the file.
        WriteSettings(0);
        const std::string before = z90test::ReadText(path);
        // A new console drops the screen and any keys left from the pass before.
        con = MemoryConsole();
        con.AddKeys("1");  // 4800 baud
        con.AddKey(kEsc);
        EXPECT_THROW(Run(""), KeysExhausted);  // stops at the question
        EXPECT_EQ(con.Screen(), ScreenOf({{1, 2, "Do you wish to save configuration (y/n)?  "}}));
        EXPECT_EQ(con.CursorColumn(), 43);
        EXPECT_EQ(con.CursorRow(), 2);

        // The first run stopped at the question to show its screen; this second run starts over
        // and answers it.
        WriteSettings(0);
        con = MemoryConsole();
        con.AddKeys("1");
        con.AddKey(kEsc);
        con.AddKey(c.key);
        EXPECT_EQ(Run(""), 0);
        DeviceBlock saved{};
        int16_t average;
        ASSERT_EQ(z90::ReadConfiguration(&saved, &average, path), 1);
        // One press steps code 0 to 1, so 1 in the file means saved and 0 means left alone.
        EXPECT_EQ(saved.BaudCode, c.saves ? 1 : 0);
        if (!c.saves) {
            EXPECT_EQ(z90test::ReadText(path), before);
        }
    }
}

TEST_F(ProgramTest, SaveWritesTheSettingsFileWhenThereWasNone) {
    // The two presses of 2 take the port from 0 to 2, Esc leaves the menu, and y saves.
    EXPECT_EQ(Run("x22\x1by"), 0);  // x answers the notice
    DeviceBlock saved{};
    int16_t average;
    ASSERT_EQ(z90::ReadConfiguration(&saved, &average, path), 1);
    EXPECT_EQ(saved.Port, 2);
    EXPECT_EQ(saved.InQueueSize, 1024u);
}

TEST_F(ProgramTest, LibraryThatCannotBeBoundEndsBeforeTheMenu) {
    WriteSettings();
    loadError = "the device library libadq32.so has no export named \"GetComHandle\"";
    // No keys are queued and yet nothing is thrown, so the failure is returned without waiting for
    // a key.
    EXPECT_EQ(Run(""), 1);
    EXPECT_EQ(error, loadError);
    EXPECT_EQ(con.Screen(), ScreenOf({}));
    EXPECT_TRUE(fake::device.calls.empty());  // nothing called, nothing released
}

}  // namespace
