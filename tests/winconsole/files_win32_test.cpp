// z90term's files on Windows, cross-built and run under Wine: Windows text
// written, both line ends read, the settings file saved whole and replaced,
// data lines appended, devices and folders refused.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config.h"
#include "data_file.h"
#include "text_files.h"

namespace {

namespace fs = std::filesystem;

// Saves, reads and appends files in a scratch folder that the fixture makes for each test and
// removes afterwards. What was written is read back in binary, so that "\r\n" stays visible and
// line ends can be compared byte for byte. Counting the folder's entries shows whether a save left
// a temporary file behind.
std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class WindowsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t base[MAX_PATH];
        ASSERT_NE(::GetTempPathW(MAX_PATH, base), 0u);
        // The process id keeps runs going on at the same time apart; the removal below clears what
        // an earlier run with the same id may have left.
        dir_ = fs::path(base) / ("z90files-" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code given, a failed removal is not thrown out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string File(const char* name) const { return (dir_ / name).string(); }
    size_t Entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

    fs::path dir_;
};

TEST_F(WindowsFiles, TheSettingsFileIsSavedWholeAsWindowsTextAndReplaced) {
    const std::string path = File("z90term.cfg");
    ASSERT_TRUE(z90::SaveTextFileWhole(path, "1\n2\n"));  // a first save: no file to replace
    EXPECT_EQ(Slurp(path), "1\r\n2\r\n");
    ASSERT_TRUE(z90::SaveTextFileWhole(path, "3\n"));  // replaces the old file
    EXPECT_EQ(Slurp(path), "3\r\n");
    EXPECT_EQ(Entries(), 1u) << "a temporary file was left behind";

    // A folder in the file's place is left alone.
    const std::string folder = File("folder");
    fs::create_directories(folder);
    EXPECT_FALSE(z90::SaveTextFileWhole(folder, "4\n"));
    EXPECT_TRUE(fs::is_directory(folder));
    // The settings file and the folder: the refused save left no temporary file either.
    EXPECT_EQ(Entries(), 2u);
}

TEST_F(WindowsFiles, SavesCutShortLeaveNoTemporaryFilesButOneGoingOnKeepsItsOwn) {
    // Another process that runs: this program, started suspended.
    wchar_t self[MAX_PATH];
    ASSERT_NE(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION other{};
    // Suspended, the copy holds a live process id but runs no code, so it does not start these
    // tests again.
    ASSERT_TRUE(::CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &start,
                                 &other));
    const std::string path = File("z90term.cfg");
    const std::string live = path + ".new-" + std::to_string(other.dwProcessId);
    // This is 2^32 - 3, one more than a multiple of 4, so no running process can have it.
    const std::string dead = path + ".new-4294967293";  // process ids are multiples of 4
    std::ofstream(live) << "going on";
    std::ofstream(dead) << "cut short";
    // Kept and asserted only after the other process is ended: a failed ASSERT returns from the
    // test at once and would leave that process suspended.
    const bool saved = z90::SaveTextFileWhole(path, "1\n");
    ::TerminateProcess(other.hProcess, 0);
    ::WaitForSingleObject(other.hProcess, 5000);
    ::CloseHandle(other.hThread);
    ::CloseHandle(other.hProcess);
    ASSERT_TRUE(saved);
    EXPECT_EQ(Slurp(path), "1\r\n");
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_EQ(Entries(), 2u);
}

TEST_F(WindowsFiles, SettingsRoundTripAndBothLineEndsAreRead) {
    DeviceBlock b{};
    int16_t count = 0;
    z90::StoreDefaultConfiguration(&b, &count);
    b.Filter = 1;
    b.ScanInterval = 12.5;
    count = 7;
    const std::string path = File("z90term.cfg");
    ASSERT_EQ(z90::WriteConfiguration(&b, count, path), 1);
    const std::string text = Slurp(path);
    const std::string start = "1\r\n1024\r\n0\r\n0\r\n12.500000\r\n6\r\n";
    EXPECT_EQ(text.substr(0, start.size()), start);
    for (const char* end : {"\r\n", "\n"}) {
        std::string written = text;
        if (std::string(end) == "\n") {
            // Dropping each "\r" from the saved text gives the same settings with bare "\n" line
            // ends.
            written.clear();
            for (char c : text)
                if (c != '\r') written += c;
        }
        // Binary mode, since text mode on Windows would turn each "\n" into "\r\n" and spoil both
        // variants.
        std::ofstream(path, std::ios::binary) << written;
        // A zeroed block for each pass, so the values checked come from this read and not from the
        // pass before.
        DeviceBlock r{};
        int16_t got = 0;
        ASSERT_EQ(z90::ReadConfiguration(&r, &got, path), 1) << "line end " << (end[0] == '\r' ? "CRLF" : "LF");
        EXPECT_EQ(r.Filter, 1);
        EXPECT_EQ(r.ScanInterval, 12.5);
        EXPECT_EQ(r.InQueueSize, 1024u);
        EXPECT_EQ(got, 7);
    }
}

TEST_F(WindowsFiles, DevicesFoldersAndMissingFilesAreNotRead) {
    std::string data;
    for (const std::string& path : {std::string("NUL"), File("missing.cfg"), dir_.string()}) {
        EXPECT_FALSE(z90::ReadFileStart(path, 100, &data)) << path;
    }
}

TEST_F(WindowsFiles, DataLinesAreAppendedAsWindowsText) {
    const std::string path = File("RUN.DAT");
    {
        // The block closes off this object's life before a second one opens the same path, as two
        // runs of the program would.
        z90::DataFile f;
        ASSERT_TRUE(f.Open(path));
        std::string line;
        z90::AppendDataField(line, 1234.5);
        // Adds to the same line. Each field is nine wide with three decimals and two blanks after
        // it, so -0.25 becomes three blanks, "-0.250" and two blanks.
        z90::AppendDataField(line, -0.25);
        ASSERT_TRUE(f.WriteLine(line + "\n"));
        ASSERT_TRUE(f.WriteLine(line + "\n"));
    }
    {
        z90::DataFile f;  // a second run appends
        ASSERT_TRUE(f.Open(path));
        ASSERT_TRUE(f.WriteLine(" 1.000  \n"));
    }
    EXPECT_EQ(Slurp(path), " 1234.500     -0.250  \r\n 1234.500     -0.250  \r\n 1.000  \r\n");

    for (const std::string& device : {std::string("NUL"), std::string("CON"), dir_.string()}) {
        z90::DataFile f;
        // Cleared first, so that a nonzero value afterwards was set during Open and is not left
        // over from an earlier call.
        errno = 0;
        EXPECT_FALSE(f.Open(device)) << device;
        EXPECT_NE(errno, 0) << device;
        EXPECT_FALSE(f.IsOpen());
    }
}

}  // namespace
