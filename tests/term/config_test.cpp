/*
 * Checks the settings file of the terminal program in both directions: ReadConfiguration into a
 * device block and an average count, and WriteConfiguration back to text. The file has no keys, so
 * a value's meaning is its line number, and many tests change single entries of the default lines
 * to see which field receives them. Each test works in its own scratch folder. Reading returns 1
 * when the file could be read and 0 when the defaults had to stand in; writing returns 1 or 0 for
 * success or failure.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using z90test::ReadText;
using z90test::TempDir;
using z90test::WriteText;

// The end is added after the last line too, so the result can be compared directly with a whole
// written file.
std::string Lines(const std::vector<std::string>& lines, const char* end = "\n") {
    std::string out;
    for (const auto& l : lines) out += l + end;
    return out;
}

// The file a run that kept the defaults writes (mode words zero).
const std::vector<std::string> kDefaultLines = {
    "1", "1024", "0", "0", "2.000000", "6", "1", "1", "0", "0", "0", "0", "0",
    "0", "0", "0", "0", "3", "1", "2", "1", "10.000000", "0", "0", "0", "1"};

// GoogleTest builds a new fixture for each test, so each starts with an empty folder, a zeroed
// block and no settings file. dir must stay declared before path, whose initializer uses it.
class ConfigTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.File("z90term.cfg");
    DeviceBlock block{};
    int16_t average = 0;

    int Read() { return z90::ReadConfiguration(&block, &average, path); }
    // The assertion sits here because a failed one returns only from the function it is in; the
    // calling test carries on to its own checks.
    void ReadLines(const std::vector<std::string>& lines, const char* end = "\n") {
        WriteText(path, Lines(lines, end));
        ASSERT_EQ(Read(), 1);
    }
};

// The three mode words are left out on purpose of this list: reading a missing file does not set
// them, so a test that cares checks them itself.
void ExpectDefaults(const DeviceBlock& b, int16_t average) {
    EXPECT_EQ(b.OutQueueSize, 1u);
    EXPECT_EQ(b.InQueueSize, 1024u);
    EXPECT_EQ(b.BaudCode, 0);
    EXPECT_EQ(b.Port, 0);
    EXPECT_DOUBLE_EQ(b.ScanInterval, 2.0);
    EXPECT_EQ(b.PointsPerScan, 6);
    EXPECT_EQ(b.RemoteAveraging, 1u);
    EXPECT_EQ(b.ScanType, 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b.ScanCodes[i], 0) << i;
    EXPECT_EQ(b.SingleChannelCode, 0);
    EXPECT_EQ(b.Channel, 0);
    EXPECT_EQ(b.SubChannel, 0);
    EXPECT_EQ(b.WordLength, 3);
    EXPECT_EQ(b.Polarity, 1);
    EXPECT_EQ(b.Filter, 2);
    EXPECT_EQ(b.Gain, 1);
    EXPECT_FLOAT_EQ(b.SampleRate, 10.0f);
    EXPECT_EQ(average, 1);
}

// The block is filled with values other than the defaults first. BaudCode 4 and average 9 must be
// overwritten, while 11, 22 and 33 must survive.
TEST_F(ConfigTest, MissingFileGivesDefaultsAndLeavesModeWords) {
    block.ModeRate = 11;
    block.ModeFlags = 22;
    block.ModeGain = 33;
    block.BaudCode = 4;
    average = 9;
    EXPECT_EQ(Read(), 0);
    ExpectDefaults(block, average);
    EXPECT_EQ(block.ModeRate, 11);
    EXPECT_EQ(block.ModeFlags, 22);
    EXPECT_EQ(block.ModeGain, 33);
}

TEST_F(ConfigTest, UnreadableFileCountsAsMissing) {
    std::filesystem::create_directory(path);  // opens, but cannot be read
    // A value other than the default, so that the check below fails if the block is simply left
    // alone.
    block.BaudCode = 4;
    EXPECT_EQ(Read(), 0);
    ExpectDefaults(block, average);
}

TEST_F(ConfigTest, DefaultsAreWrittenExactly) {
    z90::StoreDefaultConfiguration(&block, &average);
    ASSERT_EQ(z90::WriteConfiguration(&block, average, path), 1);
    EXPECT_EQ(ReadText(path), Lines(kDefaultLines));
}

// Nearly all values differ from the defaults, so a field that is skipped or lands on another's
// line shows up. The scan codes include -1 to cover the sign.
TEST_F(ConfigTest, EveryFieldSurvivesWriteAndRead) {
    DeviceBlock out{};
    out.OutQueueSize = 512;
    out.InQueueSize = 40000;
    out.BaudCode = 3;
    out.Port = 2;
    out.ScanInterval = 0.123456789;
    out.PointsPerScan = 17;
    out.RemoteAveraging = 256;
    out.ScanType = 2;
    const int16_t codes[6] = {0x0F, 0x12, 16, 0x3A, 0xFF, -1};
    for (int i = 0; i < 6; ++i) out.ScanCodes[i] = codes[i];
    out.SingleChannelCode = 0x57;
    out.Channel = 7;
    out.SubChannel = 15;
    out.WordLength = 2;
    out.Polarity = 0;
    out.Filter = 1;
    out.Gain = 64;
    // Floats near 1028 lie about 0.00012 apart, far more than the rounding error of six decimals,
    // so the text leads back to the same float.
    out.SampleRate = 1027.9606f;
    out.ModeRate = 19;
    out.ModeFlags = 0x80 | 0x10;
    out.ModeGain = 25;
    ASSERT_EQ(z90::WriteConfiguration(&out, 12, path), 1);
    const std::string written = ReadText(path);

    ASSERT_EQ(Read(), 1);
    EXPECT_EQ(block.OutQueueSize, 512u);
    EXPECT_EQ(block.InQueueSize, 40000u);
    EXPECT_EQ(block.BaudCode, 3);
    EXPECT_EQ(block.Port, 2);
    EXPECT_DOUBLE_EQ(block.ScanInterval, 0.123457);  // six decimals
    EXPECT_EQ(block.PointsPerScan, 17);
    EXPECT_EQ(block.RemoteAveraging, 256u);
    EXPECT_EQ(block.ScanType, 2);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(block.ScanCodes[i], codes[i]) << i;
    EXPECT_EQ(block.SingleChannelCode, 0x57);
    EXPECT_EQ(block.Channel, 7);
    EXPECT_EQ(block.SubChannel, 15);
    EXPECT_EQ(block.WordLength, 2);
    EXPECT_EQ(block.Polarity, 0);
    EXPECT_EQ(block.Filter, 1);
    EXPECT_EQ(block.Gain, 64);
    EXPECT_EQ(block.SampleRate, 1027.9606f);  // six decimals pin a float of this size
    EXPECT_EQ(block.ModeRate, 19);
    EXPECT_EQ(block.ModeFlags, 0x90);
    EXPECT_EQ(block.ModeGain, 25);
    EXPECT_EQ(average, 12);

    // Written again, the settings give the same file.
    ASSERT_EQ(z90::WriteConfiguration(&block, average, path), 1);
    // Rounding happens only once: 0.123456789 was written as 0.123457, which is read and written
    // again as 0.123457.
    EXPECT_EQ(ReadText(path), written);
}

// Floats near 10 lie just under 0.000001 apart, so 10.00064f is off by less than half a unit of
// the sixth decimal and still prints as 10.000640.
TEST_F(ConfigTest, SampleRateIsWrittenWidenedWithSixDecimals) {
    z90::StoreDefaultConfiguration(&block, &average);
    block.SampleRate = 10.00064f;
    ASSERT_EQ(z90::WriteConfiguration(&block, average, path), 1);
    std::vector<std::string> expected = kDefaultLines;
    expected[21] = "10.000640";
    EXPECT_EQ(ReadText(path), Lines(expected));
}

// The changed lines lie near the start, in the middle and at the very end. If a carriage return
// counted as a line of its own, the later ones would reach the wrong fields.
TEST_F(ConfigTest, CarriageReturnLineEndsReadAlike) {
    std::vector<std::string> lines = kDefaultLines;
    lines[1] = "2048";
    lines[17] = "2";
    lines[25] = "4";
    ReadLines(lines, "\r\n");
    EXPECT_EQ(block.InQueueSize, 2048u);
    EXPECT_EQ(block.WordLength, 2);
    EXPECT_EQ(average, 4);
}

// With three lines present, the 3 on the last one serves BaudCode and then every field after it,
// the real numbers and the average included. Whether that last line is terminated makes no
// difference.
TEST_F(ConfigTest, ShortFileRepeatsTheLastLinePresent) {
    for (const char* end : {"\n", ""}) {
        SCOPED_TRACE(std::string("last line end \"") + end + "\"");
        WriteText(path, std::string("5\n300\n3") + end);
        ASSERT_EQ(Read(), 1);
        EXPECT_EQ(block.OutQueueSize, 5u);
        EXPECT_EQ(block.InQueueSize, 300u);
        EXPECT_EQ(block.BaudCode, 3);
        EXPECT_EQ(block.Port, 3);
        EXPECT_DOUBLE_EQ(block.ScanInterval, 3.0);
        EXPECT_EQ(block.PointsPerScan, 3);
        EXPECT_EQ(block.RemoteAveraging, 3u);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(block.ScanCodes[i], 3) << i;
        EXPECT_EQ(block.Filter, 3);
        EXPECT_EQ(block.Gain, 3);
        EXPECT_FLOAT_EQ(block.SampleRate, 3.0f);
        EXPECT_EQ(block.ModeRate, 3);
        EXPECT_EQ(block.ModeGain, 3);
        EXPECT_EQ(average, 3);
    }
}

// An empty file has no last line to repeat, so the defaults stand. Unlike a missing file it still
// counts as read, hence 1.
TEST_F(ConfigTest, EmptyFileKeepsTheDefaults) {
    WriteText(path, "");
    block.BaudCode = 4;
    EXPECT_EQ(Read(), 1);
    ExpectDefaults(block, average);
}

TEST_F(ConfigTest, LineOfMoreThan79CharactersIsTakenAsTwo) {
    std::vector<std::string> lines = kDefaultLines;
    lines[0] = std::string(79, ' ') + "42";  // line 1 holds no number in its first 79
    lines[1] = "4";                          // now read as line 3, BaudCode
    lines[2] = "1";                          // line 4, Port
    ReadLines(lines);
    EXPECT_EQ(block.OutQueueSize, 1u);  // default stands
    EXPECT_EQ(block.InQueueSize, 42u);
    EXPECT_EQ(block.BaudCode, 4);
    EXPECT_EQ(block.Port, 1);
    EXPECT_DOUBLE_EQ(block.ScanInterval, 0.0);  // line 4's "0" moved down
}

// The limit counts the text without its line end, whether that is one character or two. 75 blanks
// and "4242" just fit.
TEST_F(ConfigTest, LineOfExactly79CharactersIsOneLine) {
    for (const char* end : {"\n", "\r\n"}) {
        SCOPED_TRACE(end[0] == '\r' ? "CR LF" : "LF");
        std::vector<std::string> lines = kDefaultLines;
        lines[0] = std::string(75, ' ') + "4242";
        ASSERT_EQ(lines[0].size(), 79u);
        lines[1] = "2000";
        ReadLines(lines, end);
        EXPECT_EQ(block.OutQueueSize, 4242u);
        EXPECT_EQ(block.InQueueSize, 2000u);
        // A field far down shows that nothing shifted: one line too many would put the "0" of
        // SubChannel here.
        EXPECT_EQ(block.WordLength, 3);
    }
}

// A line that is present but holds no number differs from a line that is absent: Gain keeps its
// default 1 and does not repeat the 5 of the line before it.
TEST_F(ConfigTest, LineWithoutNumberKeepsTheFieldAndOthersAreReadAsWritten) {
    std::vector<std::string> lines = kDefaultLines;
    lines[2] = "abc";     // BaudCode: no number, default stays
    lines[3] = "2xyz";    // Port: the leading number counts
    lines[4] = "  0.5 s"; // ScanInterval
    lines[8] = " -3";     // ScanCodes[0]
    lines[19] = "5";      // Filter: out of range, stored as read
    lines[20] = "";       // Gain: empty line
    lines[21] = "x10";    // SampleRate
    ReadLines(lines);
    EXPECT_EQ(block.BaudCode, 0);
    EXPECT_EQ(block.Port, 2);
    EXPECT_DOUBLE_EQ(block.ScanInterval, 0.5);
    EXPECT_EQ(block.ScanCodes[0], -3);
    EXPECT_EQ(block.Filter, 5);
    EXPECT_EQ(block.Gain, 1);
    EXPECT_FLOAT_EQ(block.SampleRate, 10.0f);
}

// BaudCode is held to 0 to 5, and the average count to at least 1, with no upper limit below
// 32767.
TEST_F(ConfigTest, BaudCodeAndLocalAverageCountAreBroughtIntoRange) {
    struct Case {
        const char* baud;
        int16_t baudRead;
        const char* average;
        int16_t averageRead;
    };
    // 65536 shows the order of the steps: it is cut to 16 bits first and becomes 0, so BaudCode
    // reads 0 and not 5, and the average 0 is then raised to 1.
    const Case cases[] = {
        {"-1", 0, "0", 1}, {"6", 5, "-7", 1}, {"100", 5, "1", 1},
        {"5", 5, "30", 30}, {"0", 0, "32767", 32767}, {"65536", 0, "65536", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("BaudCode ") + c.baud + ", LocalAverageCount " + c.average);
        std::vector<std::string> lines = kDefaultLines;
        lines[2] = c.baud;
        lines[25] = c.average;
        ReadLines(lines);
        EXPECT_EQ(block.BaudCode, c.baudRead);
        EXPECT_EQ(average, c.averageRead);
    }
}

TEST_F(ConfigTest, SavingReplacesTheFileWholeAndKeepsItsMode) {
    WriteText(path, "old content\n");
    ::chmod(path.c_str(), 0640);
    z90::StoreDefaultConfiguration(&block, &average);
    ASSERT_EQ(z90::WriteConfiguration(&block, average, path), 1);
    EXPECT_EQ(ReadText(path), Lines(kDefaultLines));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions set before the save.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"z90term.cfg"});
}

// Covers two failures: a target folder that does not exist, and a target that is itself a folder
// with a file in it, which a file cannot replace.
TEST_F(ConfigTest, SavingWhereNoFileCanBeMadeFailsQuietly) {
    z90::StoreDefaultConfiguration(&block, &average);
    EXPECT_EQ(z90::WriteConfiguration(&block, average, dir.File("no/such/dir/z90term.cfg")), 0);
    // A file that cannot be replaced stays as it was.
    const std::string blocked = dir.File("blocked.cfg");
    std::filesystem::create_directory(blocked);
    WriteText(blocked + "/keep", "x");
    EXPECT_EQ(z90::WriteConfiguration(&block, average, blocked), 0);
    EXPECT_EQ(ReadText(blocked + "/keep"), "x");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // The failed saves must not leave a temporary file behind either.
    EXPECT_EQ(names, std::vector<std::string>{"blocked.cfg"});
}

}  // namespace
