// The files of z90term under conditions that used to hurt them: a data line
// that the disk takes only part of, a FIFO or a device where a file was
// expected, a settings file that is a symbolic link, and the temporary files
// of saves that were cut short.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "config.h"
#include "data_file.h"
#include "processes.h"

namespace {

using namespace z90test;
namespace fs = std::filesystem;

// Six fields, as a scan of six points writes them.
std::string SixFieldLine(double first) {
    std::string line;
    for (int i = 0; i < 6; ++i) z90::AppendDataField(line, first + i);
    return line + "\n";
}

// A file that has room for `room` more bytes; past that a write takes what
// fits and the next one fails, as on a full disk.
struct FakeFile {
    std::string data;
    size_t room = 1 << 20;
    int errorWhenFull = ENOSPC;
    bool zeroWhenFull = false;  // a write that takes nothing and reports no error
    int interruptions = 0;      // writes that fail with EINTR first
    bool lengthFails = false;
    int truncations = 0;
};

class FakeSink final : public z90::DataSink {
public:
    explicit FakeSink(FakeFile& f) : f_(f) {}
    long Write(const char* data, size_t size) override {
        if (f_.interruptions > 0) {
            --f_.interruptions;
            errno = EINTR;
            return -1;
        }
        if (f_.room == 0) {
            if (f_.zeroWhenFull) return 0;
            errno = f_.errorWhenFull;
            return -1;
        }
        const size_t n = std::min(size, f_.room);
        f_.data.append(data, n);
        f_.room -= n;
        return static_cast<long>(n);
    }
    int64_t Length() override {
        if (f_.lengthFails) {
            errno = EIO;
            return -1;
        }
        return static_cast<int64_t>(f_.data.size());
    }
    int Truncate(int64_t length) override {
        ++f_.truncations;
        f_.data.resize(static_cast<size_t>(length));
        return 0;
    }

private:
    FakeFile& f_;
};

TEST(DataFileLine, IsInTheFileWholeOrNotAtAll) {
    const std::string before = SixFieldLine(1.0), line = SixFieldLine(7.0);
    struct Case {
        const char* what;
        FakeFile file;
        bool written;
        int error;  // errno after a failure
    };
    auto with = [&](auto change) {
        FakeFile f;
        f.data = before;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"room for the line", with([](FakeFile&) {}), true, 0},
        {"room for exactly the line", with([&](FakeFile& f) { f.room = line.size(); }), true, 0},
        {"interrupted, then taken", with([](FakeFile& f) { f.interruptions = 2; }), true, 0},
        {"full after part of the line", with([](FakeFile& f) { f.room = 20; }), false, ENOSPC},
        {"one byte short", with([&](FakeFile& f) { f.room = line.size() - 1; }), false, ENOSPC},
        {"full before the line", with([](FakeFile& f) { f.room = 0; }), false, ENOSPC},
        {"an I/O error after part of it", with([](FakeFile& f) { f.room = 30, f.errorWhenFull = EIO; }), false, EIO},
        {"a write that takes nothing", with([](FakeFile& f) { f.room = 5, f.zeroWhenFull = true; }), false, EIO},
        {"length unknown", with([](FakeFile& f) { f.lengthFails = true; }), false, EIO},
    };
    for (const Case& c : cases) {
        FakeFile f = c.file;
        z90::DataFile file;
        file.Attach(std::make_unique<FakeSink>(f));
        errno = 0;
        const bool ok = file.WriteLine(line);
        const int error = errno;
        EXPECT_EQ(ok, c.written) << c.what;
        EXPECT_EQ(f.data, c.written ? before + line : before) << c.what;
        if (!c.written) {
            EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
        }
    }
}

// A 64 KiB tmpfs mounted for the test: a disk that really fills up.
class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; the full disk is not tried";
        ASSERT_FALSE(dir_.path().empty());
        if (mount("z90test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); the full disk is not tried";
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            EXPECT_EQ(umount2(dir_.path().c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    }
    std::string File(const std::string& name) const { return dir_.File(name); }

private:
    TempDir dir_{"z90-smalldisk"};
    bool mounted_ = false;
};

TEST_F(SmallDisk, FullDiskLeavesWholeLinesAndTheNextRunAppendsAfterThem) {
    const std::string filler = File("filler"), name = File("run.dat");
    WriteText(filler, std::string(16384, 'x'));
    const std::string line = SixFieldLine(995.0);  // ends in " 1000.000  "

    z90::DataFile file;
    ASSERT_TRUE(file.Open(name)) << std::strerror(errno);
    int lines = 0;
    while (lines < 100000 && file.WriteLine(line)) ++lines;
    const int error = errno;
    file.Close();
    ASSERT_LT(lines, 100000) << "the disk never filled";
    EXPECT_EQ(error, ENOSPC) << std::strerror(error);
    std::string data = ReadText(name);
    ASSERT_EQ(data.size(), line.size() * static_cast<size_t>(lines)) << "the file ends inside a line";

    // Space freed, the same name again: the next line follows the last whole one.
    fs::remove(filler);
    ASSERT_TRUE(file.Open(name)) << std::strerror(errno);
    EXPECT_TRUE(file.WriteLine(line)) << std::strerror(errno);
    file.Close();
    data = ReadText(name);
    ASSERT_EQ(data.size(), line.size() * static_cast<size_t>(lines + 1));
    for (size_t at = 0; at < data.size(); at += line.size()) ASSERT_EQ(data.substr(at, line.size()), line) << at;
}

// Runs `call` in a child process and gives what it returned, or -1 when it
// had not returned after `seconds` (it is then killed), so that a call that
// blocks fails the test instead of hanging it.
int Bounded(const std::function<int()>& call, double seconds = 3.0) {
    const pid_t child = fork();
    if (child == 0) _exit(call());
    if (child < 0) return -2;
    const double end = Now() + seconds;
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child) break;
        if (Now() > end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        Sleep(0.005);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

bool HoldsDefaults(const DeviceBlock& b, int16_t count) {
    DeviceBlock d{};
    int16_t dc = 0;
    z90::StoreDefaultConfiguration(&d, &dc);
    return b.InQueueSize == d.InQueueSize && b.ScanInterval == d.ScanInterval && b.Filter == d.Filter &&
           b.SampleRate == d.SampleRate && count == dc;
}

TEST(FileInPlaceOfAFile, FifoOrDeviceIsRefusedWithoutWaiting) {
    TempDir dir("z90-fifo");
    ASSERT_FALSE(dir.path().empty());
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);

    // 0: refused (for the settings: result 0 and the defaults), 1: taken.
    auto dataFile = [](const std::string& path) {
        return [path] {
            z90::DataFile f;
            return f.Open(path) ? 1 : 0;
        };
    };
    auto settings = [](const std::string& path) {
        return [path] {
            DeviceBlock b{};
            b.Filter = 7;
            int16_t count = 99;
            const int r = z90::ReadConfiguration(&b, &count, path);
            return r == 0 && HoldsDefaults(b, count) ? 0 : 1;
        };
    };
    struct Case {
        const char* what;
        std::function<int()> call;
        bool otherEndOpen;  // a reader and writer hold the FIFO open
    };
    const Case cases[] = {
        {"data file: a FIFO nobody reads", dataFile(fifo), false},
        {"data file: a FIFO being read", dataFile(fifo), true},
        {"data file: a device", dataFile("/dev/null"), false},
        {"settings: a FIFO nobody writes", settings(fifo), false},
        {"settings: a FIFO held open", settings(fifo), true},
        {"settings: a device", settings("/dev/zero"), false},
        {"settings: a folder", settings(dir.File("folder")), false},
    };
    for (const Case& c : cases) {
        const int other = c.otherEndOpen ? open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
        const int r = Bounded(c.call);
        if (other >= 0) close(other);
        EXPECT_NE(r, -1) << c.what << ": the call waited";
        EXPECT_EQ(r, 0) << c.what;
    }
    // A plain file still works, and a new one is created.
    EXPECT_EQ(Bounded(dataFile(dir.File("new.dat"))), 1);
    EXPECT_TRUE(fs::is_regular_file(dir.File("new.dat")));
}

// The settings a save writes in these tests, told apart from the defaults.
DeviceBlock SavedSettings(int16_t* count) {
    DeviceBlock b{};
    z90::StoreDefaultConfiguration(&b, count);
    b.Filter = 1;
    b.Gain = 64;
    b.ScanInterval = 12.5;
    *count = 40;
    return b;
}

bool ReadsAsSaved(const std::string& path) {
    DeviceBlock b{};
    int16_t count = 0;
    return z90::ReadConfiguration(&b, &count, path) == 1 && b.Filter == 1 && b.Gain == 64 && b.ScanInterval == 12.5 &&
           count == 40;
}

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(SettingsSave, ThroughASymbolicLinkReplacesTheTargetAndKeepsTheLink) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // name in the work folder -> target
        bool targetExists;
    };
    // The target is "shared/lab.cfg" beside the work folder "work".
    const Case cases[] = {
        {"relative link", {{"z90term.cfg", "../shared/lab.cfg"}}, true},
        {"absolute link", {{"z90term.cfg", "@/shared/lab.cfg"}}, true},
        {"a link to a link", {{"z90term.cfg", "hop"}, {"hop", "../shared/lab.cfg"}}, true},
        {"a link to a file not yet made", {{"z90term.cfg", "../shared/lab.cfg"}}, false},
    };
    for (const Case& c : cases) {
        TempDir dir("z90-cfglink");
        ASSERT_FALSE(dir.path().empty());
        fs::create_directory(dir.File("work"));
        fs::create_directory(dir.File("shared"));
        const std::string target = dir.File("shared/lab.cfg"), path = dir.File("work/z90term.cfg");
        if (c.targetExists) WriteText(target, "old\n");
        for (const auto& [name, to] : c.links) {
            const std::string t = to[0] == '@' ? dir.path() + to.substr(1) : to;
            ASSERT_EQ(symlink(t.c_str(), dir.File("work/" + name).c_str()), 0);
        }
        int16_t count = 0;
        const DeviceBlock b = SavedSettings(&count);
        ASSERT_EQ(z90::WriteConfiguration(&b, count, path), 1) << c.what;
        EXPECT_TRUE(fs::is_symlink(path)) << c.what << ": the link was replaced";
        EXPECT_TRUE(ReadsAsSaved(target)) << c.what << ": the target keeps the old settings";
        EXPECT_EQ(Names(dir.File("shared")), (std::set<std::string>{"lab.cfg"})) << c.what;
    }
}

TEST(SettingsSave, RefusesWhatIsNotARegularFile) {
    TempDir dir("z90-cfgodd");
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink("fifo", dir.File("to-fifo").c_str()), 0);
    ASSERT_EQ(symlink("to-loop", dir.File("to-loop").c_str()), 0);
    int16_t count = 0;
    const DeviceBlock b = SavedSettings(&count);
    for (const char* name : {"fifo", "folder", "to-fifo", "to-loop"}) {
        const std::set<std::string> before = Names(dir.path());
        EXPECT_EQ(Bounded([&] { return z90::WriteConfiguration(&b, count, dir.File(name)); }), 0) << name;
        EXPECT_EQ(Names(dir.path()), before) << name;
    }
    struct stat st{};
    ASSERT_EQ(stat(dir.File("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(SettingsSave, RemovesTemporaryFilesThatEarlierSavesLeftBehind) {
    TempDir dir("z90-cfgstale");
    ASSERT_FALSE(dir.path().empty());
    fs::create_directory(dir.File("shared"));
    ASSERT_EQ(symlink("shared/z90term.cfg", dir.File("z90term.cfg").c_str()), 0);
    WriteText(dir.File("shared/z90term.cfg"), "old\n");
    const std::set<std::string> stale = {".z90term.cfg.Ab12Cd", ".z90term.cfg.zzzzzz"};
    const std::set<std::string> kept = {
        ".z90term.cfg.Xy98Zw",      // a save going on now: its writer holds the lock
        ".z90term.cfg.short",       // not the six characters of a temporary name
        ".z90term.cfg.Ab12Cd.bak",  // nor this
        "z90term.cfg.Ab12Cd",       // no leading dot
        ".other.cfg.Ab12Cd",        // another file's
        ".z90term.cfg.Qq11W-",      // a character mkstemp never uses
    };
    for (const auto& n : stale) WriteText(dir.File("shared/" + n), "partial");
    for (const auto& n : kept) WriteText(dir.File("shared/" + n), "partial");
    ASSERT_EQ(symlink("z90term.cfg", dir.File("shared/.z90term.cfg.Ln4k00").c_str()), 0);  // a link: kept
    // Beside the link, not the target: not this save's.
    WriteText(dir.File(".z90term.cfg.Ab12Cd"), "partial");
    const int busy = open(dir.File("shared/.z90term.cfg.Xy98Zw").c_str(), O_RDONLY);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(flock(busy, LOCK_EX), 0);

    int16_t count = 0;
    const DeviceBlock b = SavedSettings(&count);
    ASSERT_EQ(z90::WriteConfiguration(&b, count, dir.File("z90term.cfg")), 1);
    close(busy);

    std::set<std::string> expected = kept;
    expected.insert({"z90term.cfg", ".z90term.cfg.Ln4k00"});
    EXPECT_EQ(Names(dir.File("shared")), expected);
    EXPECT_TRUE(fs::exists(dir.File(".z90term.cfg.Ab12Cd")));
    EXPECT_TRUE(ReadsAsSaved(dir.File("z90term.cfg")));
}

}  // namespace
