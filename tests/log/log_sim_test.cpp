// z90log against the simulated unit: a thousand scans in each format with
// no gap, a unit that is unplugged and comes back, the stop on SIGTERM and
// the reopen on SIGHUP, an interval the unit cannot keep, and outputs that
// are no regular file, stall, or meet the file-size limit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "log_process.h"
#include "settings_file.h"
#include "sim_process.h"

namespace z90log::test {
namespace {

// Channel 0 rises 5 mV a second and channels 1 to 5 hold 1000 to 3000 mV,
// so a lost or repeated scan shows as a missing or doubled step. The unit's
// scan clock runs 20 times fast: a scan every 9.5 ms.
constexpr double kScanSpeed = 20.0;
constexpr double kInterval = 0.21;
const std::vector<std::string> kUnit = {"--no-pacing", "--scan-speed", "20",
                                        "--input", "0=ramp,low=0,high=5000,period=1000",
                                        "--input", "1=dc,level=1000", "--input", "2=dc,level=1500",
                                        "--input", "3=dc,level=2000", "--input", "4=dc,level=2500",
                                        "--input", "5=dc,level=3000"};

struct Scan {
    long long run = -1;     // -1 where the line has none (the console's line)
    long long number = -1;
    std::string time;
    double unitTime = -1;   // -1 where the line has none
    std::vector<double> mv;
};

std::vector<double> Numbers(const std::string& text, char separator) {
    std::vector<double> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(separator, at);
        if (end == std::string::npos) end = text.size();
        out.push_back(std::stod(text.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

// One line of the output in `format`; false when it is not a whole line of it.
bool ParseLine(const std::string& format, const std::string& line, Scan& scan) {
    static const std::regex csv(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z),(\d+\.\d{3}),(\d+),(\d+),(-?[0-9.]+(,-?[0-9.]+)*)$)");
    static const std::regex jsonl(
        R"re(^\{"unit":"COM1","run":(\d+),"scan":(\d+),"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)","unit_time":(\d+\.\d{3}),"mv":\[([-0-9.,]*)\],"counts":\[([0-9,]*)\](,"points":\[\{"position":.*\}\])?\}$)re");
    std::smatch m;
    if (format == "csv") {
        if (!std::regex_match(line, m, csv)) return false;
        scan.time = m[1];
        scan.unitTime = std::stod(m[2]);
        scan.run = std::stoll(m[3]);
        scan.number = std::stoll(m[4]);
        scan.mv = Numbers(m[5], ',');
        return true;
    }
    if (format == "jsonl") {
        if (!std::regex_match(line, m, jsonl)) return false;
        scan.run = std::stoll(m[1]);
        scan.number = std::stoll(m[2]);
        scan.time = m[3];
        scan.unitTime = std::stod(m[4]);
        scan.mv = Numbers(m[5], ',');
        return Numbers(m[6], ',').size() == scan.mv.size();
    }
    // The console's line: "%9.3lf  " per reading.
    if (line.size() % 11 != 0 || line.empty()) return false;
    scan.mv.clear();
    for (std::size_t at = 0; at < line.size(); at += 11) {
        if (line.compare(at + 9, 2, "  ") != 0) return false;
        scan.mv.push_back(std::stod(line.substr(at, 9)));
    }
    return true;
}

// The scans of an output file; every line must be whole.
std::vector<Scan> ReadScans(const std::string& format, const std::string& path, bool header) {
    const std::string text = ReadText(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << path << " ends in a cut line";
    std::vector<std::string> lines = Lines(text);
    if (header) {
        EXPECT_FALSE(lines.empty());
        if (lines.empty()) return {};
        EXPECT_EQ(lines.front(), "time,unit_time,run,scan,ch0.0,ch1.0,ch2.0,ch3.0,ch4.0,ch5.0");
        lines.erase(lines.begin());
    }
    std::vector<Scan> scans;
    for (const auto& line : lines) {
        Scan s;
        EXPECT_TRUE(ParseLine(format, line, s)) << "not a whole " << format << " line: '" << line << "'";
        scans.push_back(s);
    }
    return scans;
}

class LogSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        setenv("ADQ32_COM1", link_.c_str(), 1);
    }

    std::unique_ptr<adq::test::SimProcess> StartUnit(std::vector<std::string> extra = {}) {
        std::vector<std::string> options = kUnit;
        options.insert(options.end(), extra.begin(), extra.end());
        auto sim = std::make_unique<adq::test::SimProcess>(Z90SIM_PATH, options, link_, dir_.File("sim.log"));
        EXPECT_TRUE(sim->ready());
        return sim;
    }

    static std::vector<std::string> LogArgs(std::vector<std::string> args) {
        std::vector<std::string> all = {"--interval", std::to_string(kInterval), "--sample-rate", "1027"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // z90log; its standard output into `outFd` where given.
    std::unique_ptr<Process> StartLog(std::vector<std::string> args, int outFd = -1) {
        auto p = std::make_unique<Process>(Z90LOG_PATH, LogArgs(std::move(args)), dir_.File("stdout"), err_, outFd);
        EXPECT_TRUE(p->started());
        return p;
    }

    std::string Err() const { return ReadText(err_); }

    size_t LinesIn(const std::string& path) const { return Lines(ReadText(path)).size(); }

    bool LinkExists() const {
        struct stat st{};
        return lstat(link_.c_str(), &st) == 0;
    }

    TempDir dir_{"z90log-sim"};
    const std::string link_ = dir_.File("com1");
    const std::string err_ = dir_.File("stderr");
};

// Scan numbers run 1, 2, 3 ...; the fixed channels read their levels.
void ExpectNumberedFromOne(const std::vector<Scan>& scans) {
    for (std::size_t i = 0; i < scans.size(); ++i) {
        ASSERT_EQ(scans[i].number, static_cast<long long>(i) + 1) << "line " << i + 1;
        ASSERT_EQ(scans[i].mv.size(), 6u) << "scan " << i + 1;
        for (int c = 1; c < 6; ++c) ASSERT_NEAR(scans[i].mv[c], 500.0 * (c + 1), 0.5) << "scan " << i + 1;
    }
}

// The end of z90sim's trace: scans, then the stop frame (which may reach
// the unit while it sends a scan it has begun), the unit's echo, the port
// closed, and no scan after the echo.
void ExpectUnitStoppedAfterLastScan(const std::string& trace) {
    const std::string t = ReadText(trace);
    ASSERT_NE(t.find("unit>host F0"), std::string::npos) << "no scan in the trace";
    const std::size_t stop = t.rfind("frame 8A 00 8A: stop");
    ASSERT_NE(stop, std::string::npos) << t.substr(t.rfind("unit>host F0"));
    const std::size_t echo = t.find("unit>host 8A  echo stop", stop);
    ASSERT_NE(echo, std::string::npos) << t.substr(stop);
    EXPECT_NE(t.find("host closed the port", echo), std::string::npos) << t.substr(stop);
    EXPECT_EQ(t.find("unit>host F0", echo), std::string::npos) << "scans after the stop";
}

// A pipe whose read end the test holds (non-blocking) and whose write end
// goes to z90log.
class Pipe {
public:
    Pipe() {
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_ = fds[0];
            write_ = fds[1];
            fcntl(read_, F_SETFL, fcntl(read_, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Pipe() {
        CloseWrite();
        if (read_ >= 0) close(read_);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int read() const { return read_; }
    int write() const { return write_; }
    // The test's copy of the write end, once the child has its own.
    void CloseWrite() {
        if (write_ >= 0) close(write_);
        write_ = -1;
    }
    // What is waiting in the pipe just now.
    std::string Take() {
        std::string got;
        char chunk[4096];
        for (ssize_t n; (n = ::read(read_, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
        return got;
    }
    int Waiting() const {
        int n = 0;
        ioctl(read_, FIONREAD, &n);
        return n;
    }

private:
    int read_ = -1, write_ = -1;
};

class ThousandScans : public LogSim, public ::testing::WithParamInterface<const char*> {};

TEST_P(ThousandScans, NoGapAndWholeLines) {
    const std::string format = GetParam();
    auto sim = StartUnit();
    const std::string out = dir_.File("scans." + format);
    auto log = StartLog({"--format", format, "--output", out, "--count", "1000"});
    ASSERT_EQ(log->Wait(120), 0) << Err();
    EXPECT_NE(Err().find("1000 scans, 0 failures, 0 reconnections"), std::string::npos) << Err();
    EXPECT_EQ(Err().find('\r'), std::string::npos) << "a progress line, and standard error is no terminal";

    const auto scans = ReadScans(format, out, format == "csv");
    ASSERT_EQ(scans.size(), 1000u);
    // Each scan is one step of the ramp after the one before: none lost,
    // none twice.
    const double step = 5.0 * kInterval / kScanSpeed;
    for (std::size_t i = 0; i < scans.size(); ++i) {
        ASSERT_EQ(scans[i].mv.size(), 6u) << "scan " << i + 1;
        if (format != "z90") {
            ASSERT_EQ(scans[i].number, static_cast<long long>(i) + 1);
        }
        for (int c = 1; c < 6; ++c) ASSERT_NEAR(scans[i].mv[c], 500.0 * (c + 1), 0.5) << "scan " << i + 1;
        if (i > 0) {
            ASSERT_NEAR(scans[i].mv[0] - scans[i - 1].mv[0], step, step / 4) << "scan " << i + 1;
            if (format != "z90") {
                ASSERT_LE(scans[i - 1].time, scans[i].time);
            }
        }
    }
    // On the unit's clock the scans are one realised interval apart, to the
    // millisecond, whatever the host's latency; the unit here runs 20 times
    // fast, so the arrival times are some 10 ms apart.
    if (format != "z90") {
        const double realised = (scans.back().unitTime - scans.front().unitTime) / 999.0;
        EXPECT_NEAR(realised, kInterval, 0.005);
        for (std::size_t i = 1; i < scans.size(); ++i)
            ASSERT_NEAR(scans[i].unitTime - scans[0].unitTime, static_cast<double>(i) * realised, 0.0011) << "scan " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ThousandScans, ::testing::Values("csv", "jsonl", "z90"));

TEST_F(LogSim, UnitUnpluggedMidRunAndBackLoggingResumesByItself) {
    // The line goes some 150 scans of 20 bytes into the run, after the two
    // sign-ons; the unit is back 3 s after the line went.
    auto sim = StartUnit({"--disconnect-after-bytes", "3000"});
    const std::string out = dir_.File("scans.csv");
    auto log = StartLog({"--output", out, "--count", "400", "--retry-max", "2"});
    ASSERT_TRUE(WaitUntil([&] { return !LinkExists(); }, 15)) << "the fault did not strike";
    sim->Stop();
    const size_t before = LinesIn(out);
    Sleep(3.0);
    sim = StartUnit();
    ASSERT_EQ(log->Wait(90), 0) << Err();

    const auto scans = ReadScans("csv", out, true);
    ASSERT_EQ(scans.size(), 400u);
    ExpectNumberedFromOne(scans);
    EXPECT_GT(before, 1u) << "the line went before the run began";
    EXPECT_LT(before, 401u) << "the line went after the run";

    const std::string err = Err();
    EXPECT_NE(err.find("failed: error code 2 (not enough chars, possible communications error)"), std::string::npos)
        << err;
    // The scan that failed and at least one sign-on while the unit was away,
    // and one return to work.
    const std::regex summary(R"(400 scans, (\d+) failures, 1 reconnections)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, summary)) << err;
    EXPECT_GE(std::stoi(m[1]), 2) << err;
    // A reason for the failing sign-ons, said once.
    const std::string reason = "unable to sign on";
    const std::size_t first = err.find(reason);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(reason, first + 1), std::string::npos) << "the same reason at every attempt:\n" << err;
}

TEST_F(LogSim, DamagedLineEachFailedScanIsCountedAndScanningStartsAgain) {
    // About one byte in 2,000 that the unit sends is lost: a few scans come
    // short or out of frame. None of them is logged, every scan logged is
    // the unit's, and the numbers run on.
    auto sim = StartUnit({"--drop", "0.0005", "--seed", "1"});
    const std::string out = dir_.File("scans.csv");
    auto log = StartLog({"--output", out, "--count", "300"});
    ASSERT_EQ(log->Wait(120), 0) << Err();
    const auto scans = ReadScans("csv", out, true);
    ASSERT_EQ(scans.size(), 300u);
    ExpectNumberedFromOne(scans);

    const std::string err = Err();
    const std::regex summary(R"(300 scans, (\d+) failures, (\d+) reconnections)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, summary)) << err;
    const int failures = std::stoi(m[1]), reconnections = std::stoi(m[2]);
    EXPECT_GE(reconnections, 1) << err;
    EXPECT_GE(failures, reconnections) << err;
    // Each failed scan is reported with the next scan number; the rest of
    // the failures are sign-ons that did not take.
    const std::regex failed(R"(scan \d+ failed: (error code \d+ \(|End scan framing failure))");
    const auto reported = std::distance(std::sregex_iterator(err.begin(), err.end(), failed), std::sregex_iterator());
    EXPECT_GE(reported, 1) << err;
    EXPECT_LE(reported, failures) << err;
}

TEST_F(LogSim, SigtermStopsTheUnitAndEndsCleanly) {
    const std::string trace = dir_.File("trace");
    auto sim = StartUnit({"--trace", trace});
    const std::string out = dir_.File("scans.jsonl");
    auto log = StartLog({"--format", "jsonl", "--output", out});
    ASSERT_TRUE(WaitUntil([&] { return LinesIn(out) >= 50; }, 30)) << Err();
    log->Signal(SIGTERM);
    ASSERT_EQ(log->Wait(20), 0) << Err();
    sim->Stop();

    const auto scans = ReadScans("jsonl", out, false);
    EXPECT_GE(scans.size(), 50u);
    ExpectNumberedFromOne(scans);
    EXPECT_NE(Err().find(std::to_string(scans.size()) + " scans, 0 failures"), std::string::npos) << Err();

    ExpectUnitStoppedAfterLastScan(trace);
}

// A failed sign-on says why in the words z90term and the examples give, on
// one line: the reason, then its hint.
TEST_F(LogSim, SignOnFailureIsReportedInThePortCheckWords) {
    struct Case {
        const char* name;
        bool unit;
        std::string words;
    };
    const Case cases[] = {
        {"no unit", false,
         "unable to sign on: COM1 (" + link_ +
             "): no such device. Plug the adapter in, or name the port: export ADQ32_COM1=/dev/ttyUSB0\n"},
        {"silent unit", true,
         "unable to sign on: COM1 (" + link_ +
             "): no answer from the unit. Check that the unit is switched on and cabled to this port.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<adq::test::SimProcess> sim;
        if (c.unit) sim = StartUnit({"--silent-after-bytes", "0"});
        auto log = StartLog({"--output", dir_.File("scans.csv")});
        EXPECT_TRUE(WaitUntil([&] { return Err().find(c.words) != std::string::npos; }, 10)) << Err();
        log->Signal(SIGTERM);
        EXPECT_EQ(log->Wait(5), 0) << Err();
        std::remove(err_.c_str());
    }
}

// --device names the device of --port's slot, over what the environment
// says, for the sign-on and the port check alike.
TEST_F(LogSim, DeviceNamesThePortOfItsSlot) {
    setenv("ADQ32_COM3", "/dev/adq32-no-such-port", 1);
    auto sim = StartUnit();
    const std::string out = dir_.File("scans.csv");
    auto log = StartLog({"--port", "3", "--device", link_, "--count", "3", "--output", out});
    const int status = log->Wait(20);
    unsetenv("ADQ32_COM3");
    ASSERT_EQ(status, 0) << Err();
    EXPECT_EQ(ReadScans("csv", out, true).size(), 3u);
    EXPECT_EQ(Err().find("ADQ32_COM3"), std::string::npos) << Err();
}

TEST_F(LogSim, StopWhileTheUnitIsAwayCutsThePauseShort) {
    // No unit: z90log tries at once, after 1 s and after 2 s more, then
    // waits 4 s; a stop request half a second into that wait ends it, well
    // before the next attempt.
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto log = StartLog({"--output", dir_.File("scans.csv")});
        ASSERT_TRUE(WaitUntil([&] { return Err().find("unable to sign on") != std::string::npos; }, 10)) << Err();
        Sleep(3.5);
        log->Signal(sig);
        EXPECT_EQ(log->Wait(2), 0) << Err();
        EXPECT_NE(Err().find("0 scans, "), std::string::npos) << Err();
        std::remove(err_.c_str());
    }
}

TEST_F(LogSim, SighupOpensTheRotatedOutputAgain) {
    auto sim = StartUnit();
    const std::string out = dir_.File("scans.csv"), rotated = dir_.File("scans.csv.1");
    auto log = StartLog({"--output", out});
    ASSERT_TRUE(WaitUntil([&] { return LinesIn(out) >= 20; }, 30)) << Err();
    ASSERT_EQ(std::rename(out.c_str(), rotated.c_str()), 0);
    log->Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return LinesIn(out) >= 20; }, 30)) << Err();
    log->Signal(SIGTERM);
    ASSERT_EQ(log->Wait(20), 0) << Err();

    // Both files start with the header and between them hold every scan.
    auto scans = ReadScans("csv", rotated, true);
    const auto more = ReadScans("csv", out, true);
    EXPECT_GE(scans.size(), 20u);
    scans.insert(scans.end(), more.begin(), more.end());
    ExpectNumberedFromOne(scans);
}

// A FIFO (with or without a reader), a folder or a device as the output is
// refused at once with what it is, before the unit is signed on.
TEST_F(LogSim, OutputThatIsNoRegularFileIsRefusedAtOnce) {
    const std::string lonely = dir_.File("fifo"), read = dir_.File("read-fifo"), folder = dir_.File("folder");
    ASSERT_EQ(mkfifo(lonely.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(read.c_str(), 0600), 0);
    const int reader = open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const struct {
        std::string path;
        const char* kind;
    } cases[] = {
        {lonely, "a FIFO"}, {read, "a FIFO"}, {folder, "a folder"}, {"/dev/null", "a character device"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto log = StartLog({"--output", c.path});
        EXPECT_EQ(log->Wait(3), 1) << Err();
        EXPECT_NE(Err().find("z90log: cannot open " + c.path + ": " + c.kind + ", not a regular file\n"),
                  std::string::npos)
            << Err();
        std::remove(err_.c_str());
    }
    close(reader);
}

// A rotation that leaves a FIFO in the file's place: SIGHUP says so and
// logging goes on in the old file, and SIGTERM still stops the unit.
TEST_F(LogSim, SighupWithAFifoInTheFilesPlaceKeepsTheOldFileAndStopsOnSigterm) {
    const std::string trace = dir_.File("trace");
    auto sim = StartUnit({"--trace", trace});
    const std::string out = dir_.File("scans.csv"), rotated = dir_.File("scans.csv.1");
    auto log = StartLog({"--output", out});
    ASSERT_TRUE(WaitUntil([&] { return LinesIn(out) >= 20; }, 30)) << Err();
    ASSERT_EQ(std::rename(out.c_str(), rotated.c_str()), 0);
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    log->Signal(SIGHUP);
    EXPECT_TRUE(WaitUntil(
        [&] { return Err().find("cannot open " + out + " again: a FIFO, not a regular file") != std::string::npos; }, 5))
        << Err();
    const std::size_t before = LinesIn(rotated);
    EXPECT_TRUE(WaitUntil([&] { return LinesIn(rotated) >= before + 10; }, 10)) << Err();
    log->Signal(SIGTERM);
    ASSERT_EQ(log->Wait(5), 0) << Err();
    sim->Stop();
    ExpectNumberedFromOne(ReadScans("csv", rotated, true));
    ExpectUnitStoppedAfterLastScan(trace);
}

// A reader of standard output that stops reading (z90log | sleep 40): the
// pipe fills, and SIGTERM still ends the wait for room, drops that line with
// a message, and stops the unit. The reader has whole lines only.
TEST_F(LogSim, StalledReaderOfStandardOutputDoesNotHoldUpTheStop) {
    const std::string trace = dir_.File("trace");
    auto sim = StartUnit({"--trace", trace});
    Pipe out;
    ASSERT_GE(out.read(), 0);
    ASSERT_EQ(fcntl(out.read(), F_SETPIPE_SZ, 4096), 4096);
    auto log = StartLog({}, out.write());
    out.CloseWrite();
    // Full but for less than a line.
    ASSERT_TRUE(WaitUntil([&] { return out.Waiting() > 4096 - 100; }, 30)) << out.Waiting() << "\n" << Err();
    Sleep(0.2);
    log->Signal(SIGTERM);
    EXPECT_EQ(log->Wait(5), 1) << Err();
    sim->Stop();
    const std::regex dropped(R"(z90log: scan \d+ not written to -: stopped while waiting for the reader to make room\n)");
    EXPECT_TRUE(std::regex_search(Err(), dropped)) << Err();
    EXPECT_NE(Err().find(", 1 lines not written"), std::string::npos) << Err();
    ExpectUnitStoppedAfterLastScan(trace);

    const std::string text = out.Take();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "a cut line at the end";
    std::vector<std::string> lines = Lines(text);
    EXPECT_EQ(lines.front(), "time,unit_time,run,scan,ch0.0,ch1.0,ch2.0,ch3.0,ch4.0,ch5.0");
    lines.erase(lines.begin());
    std::vector<Scan> scans;
    for (const auto& line : lines) {
        Scan scan;
        EXPECT_TRUE(ParseLine("csv", line, scan)) << line;
        scans.push_back(scan);
    }
    ExpectNumberedFromOne(scans);
}

// A file-size limit met in mid-line (RLIMIT_FSIZE, as ulimit -f sets it):
// the write fails and is reported, the line is cut back, the program is
// not killed, and SIGTERM stops the unit. Standard error is a pipe, which
// the limit does not cover, so that the messages all get through.
TEST_F(LogSim, FileSizeLimitFailsTheWriteAndLeavesWholeLines) {
    const std::string trace = dir_.File("trace");
    auto sim = StartUnit({"--trace", trace});
    const std::string out = dir_.File("scans.csv");
    constexpr std::size_t kLimit = 1000;  // the header and some 11 lines
    Pipe err;
    ASSERT_GE(err.read(), 0);
    Process log(Z90LOG_PATH, LogArgs({"--output", out}), dir_.File("stdout"), "", -1, err.write(),
                z90test::ChildOptions::Limit{RLIMIT_FSIZE, kLimit});
    ASSERT_TRUE(log.started());
    err.CloseWrite();
    std::string said;
    const std::string failure = "not written to " + out + ": File too large\n";
    EXPECT_TRUE(WaitUntil(
        [&] {
            said += err.Take();
            return said.find(failure) != std::string::npos || log.Poll() != -1;
        },
        15))
        << said;
    log.Signal(SIGTERM);
    const int status = log.Wait(5);
    said += err.Take();
    EXPECT_EQ(status, 1) << "128 + " << SIGXFSZ << " is death by SIGXFSZ\n" << said;
    EXPECT_NE(said.find(failure), std::string::npos) << said;
    EXPECT_TRUE(std::regex_search(said, std::regex(R"(z90log: \d+ scans, 0 failures, 0 reconnections, \d+ lines not written\n)")))
        << said;
    sim->Stop();

    EXPECT_LE(ReadText(out).size(), kLimit);
    const auto scans = ReadScans("csv", out, true);  // whole lines only
    EXPECT_GE(scans.size(), 5u);
    ExpectNumberedFromOne(scans);
    ExpectUnitStoppedAfterLastScan(trace);
}

TEST_F(LogSim, ProgressLineOnATerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string terminal = ttyname(slave);
    auto sim = StartUnit();
    auto log = std::make_unique<Process>(
        Z90LOG_PATH,
        std::vector<std::string>{"--interval", std::to_string(kInterval), "--sample-rate", "1027", "--count", "30",
                                 "--output", dir_.File("scans.csv")},
        dir_.File("stdout"), terminal);
    std::string shown;
    char chunk[4096];
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    int status = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) shown.append(chunk, static_cast<std::size_t>(n));
            status = log->Poll();
            return status != -1;
        },
        60));
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) shown.append(chunk, static_cast<std::size_t>(n));
    close(slave);
    close(master);
    EXPECT_EQ(status, 0) << shown;
    // One line, written over in place, that ends with the final counts.
    EXPECT_TRUE(std::regex_search(shown, std::regex(R"(\rscans 30  rate [0-9.]+/s  failures 0  reconnections 0\x1b\[K\r?\n)")))
        << shown;
    EXPECT_NE(shown.find("\rscans 1  rate"), std::string::npos) << shown;
}

TEST_F(LogSim, IntervalOutsideTheUnitsLimitsIsRefusedWithTheLimits) {
    auto sim = StartUnit();
    auto log = std::make_unique<Process>(
        Z90LOG_PATH, std::vector<std::string>{"--interval", "0.01", "--sample-rate", "1027", "--output", dir_.File("x")},
        dir_.File("stdout"), err_);
    EXPECT_EQ(log->Wait(30), 2);
    const std::regex limits(R"(outside the limits for this scan: 0\.20\d+ to 4232\.\d+ s)");
    EXPECT_TRUE(std::regex_search(Err(), limits)) << Err();
}

// The console's settings file with the defaults and the given lines
// replaced, as a hand edit leaves them.
std::string WriteSettings(const std::string& path, const z90test::SettingsEdits& edits) {
    EXPECT_TRUE(z90test::WriteSettings(path, z90test::Settings(), edits));
    return path;
}

TEST_F(LogSim, SettingsTheUnitCannotTakeEndWithStatus2BeforeAnyFileIsMade) {
    auto sim = StartUnit();
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> file;  // edits of the settings file, if any
        std::vector<std::string> args;
        const char* said;
    };
    const std::vector<Case> cases = {
        // Framing failures for ever with 0-byte readings.
        {"word length 0", {{18, "0"}}, {}, "line 18 (WordLength): '0' is not 2 (16 bits) or 3 (24 bits)"},
        // Channel 0 code 15's reading under the next channel's heading.
        {"scan code -1", {{9, "-1"}}, {}, "line 9 (ScanCodes[0]): '-1' is not 16 to skip the channel"},
        {"points not the codes'", {{6, "5"}}, {}, "line 6 (PointsPerScan): '5' is not 6"},
        {"averaging -1", {{7, "-1"}}, {}, "line 7 (RemoteAveraging): '-1'"},
        {"interval too short", {}, {"--interval", "0.01"}, "outside the limits for this scan: 0.20"},
        {"client id", {}, {"--mqtt-id", "z90\xff"}, "--mqtt-id"},
        {"averaging too long for the scan", {{7, "32768"}}, {"--interval", "100", "--sample-rate", "10"}, "the remote averaging 32768 is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        if (!c.file.empty()) {
            args.push_back("--config");
            args.push_back(WriteSettings(dir_.File("z90term.cfg"), c.file));
        }
        const std::string out = dir_.File("out.csv");
        args.insert(args.end(), {"--output", out});
        auto log = StartLog(args);
        EXPECT_EQ(log->Wait(20), 2);
        EXPECT_NE(Err().find(c.said), std::string::npos) << Err();
        struct stat st{};
        EXPECT_NE(stat(out.c_str(), &st), 0) << "the refused run made " << out;
        unlink(err_.c_str());
    }
}

TEST_F(LogSim, EachReadingUnderItsHeadingAndAnotherScanListIsNotAppended) {
    auto sim = StartUnit();
    const std::string out = dir_.File("out.csv");
    // Channel 0 codes 0 to 15, skipped channels 1 to 4, channel 5 code 2.
    const std::string cfg = WriteSettings(dir_.File("z90term.cfg"),
                                          {{6, "17"}, {9, "15"}, {10, "16"}, {11, "16"}, {12, "16"}, {13, "16"}, {14, "34"}});
    auto log = StartLog({"--config", cfg, "--interval", "0.6", "--count", "3", "--output", out});
    ASSERT_EQ(log->Wait(30), 0) << Err();
    std::vector<std::string> lines = Lines(ReadText(out));
    ASSERT_EQ(lines.size(), 4u);
    std::string header = "time,unit_time,run,scan";
    for (int k = 0; k < 16; ++k) header += ",ch0." + std::to_string(k);
    header += ",ch5.2";
    EXPECT_EQ(lines[0], header);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        Scan s;
        ASSERT_TRUE(ParseLine("csv", lines[i], s)) << lines[i];
        EXPECT_EQ(s.mv.size(), 17u) << lines[i];
        EXPECT_NEAR(s.mv.back(), 3000.0, 0.5) << "channel 5's level under ch5.2: " << lines[i];
    }

    // The default list into the same file: refused, the file as it was.
    const std::string before = ReadText(out);
    auto other = StartLog({"--count", "1", "--output", out});
    EXPECT_EQ(other->Wait(20), 2);
    EXPECT_NE(Err().find("was written with other columns"), std::string::npos) << Err();
    EXPECT_EQ(ReadText(out), before);

    // The same list again: appended under the one header.
    auto again = StartLog({"--config", cfg, "--interval", "0.6", "--count", "1", "--output", out});
    ASSERT_EQ(again->Wait(30), 0) << Err();
    lines = Lines(ReadText(out));
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), header), 1);
}

TEST_F(LogSim, EachRunHasItsOwnIdentitySoARestartRepeatsNoScan) {
    auto sim = StartUnit();
    for (const std::string format : {"csv", "jsonl"}) {
        SCOPED_TRACE(format);
        const std::string out = dir_.File("runs." + format);
        for (int run = 0; run < 2; ++run) {
            auto log = StartLog({"--count", "3", "--format", format, "--output", out});
            ASSERT_EQ(log->Wait(30), 0) << Err();
        }
        const auto scans = ReadScans(format, out, format == "csv");
        ASSERT_EQ(scans.size(), 6u);
        std::set<std::pair<long long, long long>> seen;
        for (const auto& s : scans) EXPECT_TRUE(seen.insert({s.run, s.number}).second) << s.run << " " << s.number;
        EXPECT_EQ(scans[0].run, scans[2].run);
        EXPECT_LT(scans[2].run, scans[3].run);
        EXPECT_EQ(scans[3].number, 1);
        // The identity is when the run started, near its first scan's time.
        EXPECT_GT(scans[0].run, 1700000000000LL);
    }
}

}  // namespace
}  // namespace z90log::test
