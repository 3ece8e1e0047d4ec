// z90log's parts that need no unit: its command line, the lines it writes,
// the output file's whole-line rule, the pause while a unit is lost and the
// bounded queue of messages for the broker.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backoff.h"
#include "config.h"
#include "message_queue.h"
#include "options.h"
#include "scan_list.h"
#include "settings_file.h"
#include "output.h"
#include "record.h"
#include "signals.h"
#include "temp_dir.h"

namespace z90log {
namespace {

using z90test::Lines;
using z90test::ReadText;
using z90test::TempDir;

// A scan code packs a channel's first and last input as first * 16 + last: 0:0-3 gives 0 * 16 + 3
// = 3, 2:4-9 gives 4 * 16 + 9 = 73 and 5:15 gives 15 * 16 + 15 = 255. The value 16 would mean
// first 1, last 0, a range that cannot exist, so it marks a skipped channel.
TEST(ScanListTest, EntriesGiveCodesAndPoints) {
    struct Case {
        const char* text;
        int16_t codes[6];
        // The sum of the range lengths: 0:0-3,1:0 is 4 + 1 = 5 points, and 2:4-9,0:0-15 is 6 + 16
        // = 22.
        int points;
    };
    const Case cases[] = {
        {"0:0-3,1:0", {3, 0, 16, 16, 16, 16}, 5},
        {"5:15", {16, 16, 16, 16, 16, 255}, 1},
        {"2:4-9,0:0-15", {15, 16, 4 * 16 + 9, 16, 16, 16}, 22},
        {"0:0,1:0,2:0,3:0,4:0,5:0", {0, 0, 0, 0, 0, 0}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DeviceBlock b = DefaultBlock();
        std::string error;
        ASSERT_TRUE(ParseScanList(c.text, b, error)) << error;
        // Checks the channels the list does not name as well. The default block scans one point on
        // each channel, so a parser that changed just the named ones would leave the others
        // scanned instead of at 16.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(b.ScanCodes[i], c.codes[i]) << "channel " << i;
        EXPECT_EQ(b.PointsPerScan, c.points);
    }
}

TEST(ScanListTest, BadListsAreRefusedAndLeaveTheBlock) {
    // These cover a channel above 5, an input above 15, a range that runs backwards, a channel
    // named twice, missing parts, a trailing comma, a wrong separator, trailing characters and a
    // negative number.
    for (const char* text : {"", "6:0", "0:16", "0:3-1", "0:0,0:1", "0", "0:", "0:1-", "0:0,", "a:0", "0:0;1:0",
                             "0:0-3x", "-1:0"}) {
        SCOPED_TRACE(text);
        DeviceBlock b = DefaultBlock();
        // Kept for comparison after the refusal. In "0:0,0:1" the first entry is good and the
        // second repeats its channel, so a parser that stored entries as it went would have
        // changed the block before it found the error.
        const DeviceBlock before = b;
        std::string error;
        EXPECT_FALSE(ParseScanList(text, b, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(b.PointsPerScan, before.PointsPerScan);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(b.ScanCodes[i], before.ScanCodes[i]);
    }
}

bool Parse(const std::vector<std::string>& args, Settings& s, std::string& error) {
    return ParseCommandLine(args, s, error);
}

TEST(CommandLineTest, OptionsSetTheBlock) {
    Settings s;
    std::string error;
    ASSERT_TRUE(Parse({"--port", "3", "--baud=2400", "--scan-list", "1:2-4", "--type", "selfcal", "--interval", "5.5",
                       "--sample-rate", "100", "--gain", "8", "--count", "42", "--format", "jsonl", "--output",
                       "x.jsonl", "--retry-max", "5", "--mqtt", "mqtt://h/t", "--mqtt-queue", "7"},
                      s, error))
        << error;
    // The block holds a slot counted from 0, while the option and the unit's name count from 1:
    // --port 3 is slot 2 and COM3.
    EXPECT_EQ(s.block.Port, 2);
    EXPECT_EQ(s.block.BaudCode, 2);
    EXPECT_EQ(s.block.ScanCodes[1], 2 * 16 + 4);
    // The default block scans channel 0. Giving --scan-list replaces the whole list, so channel 0
    // is now skipped.
    EXPECT_EQ(s.block.ScanCodes[0], 16);
    // Inputs 2, 3 and 4 of channel 1. The offset and full-scale readings that a selfcal scan adds
    // are not counted in PointsPerScan.
    EXPECT_EQ(s.block.PointsPerScan, 3);
    EXPECT_EQ(s.block.ScanType, ADQ32_SCAN_SELFCAL);
    EXPECT_DOUBLE_EQ(s.block.ScanInterval, 5.5);
    EXPECT_FLOAT_EQ(s.block.SampleRate, 100.0f);
    EXPECT_EQ(s.block.Gain, 8);
    EXPECT_EQ(s.block.CounterPreset, -1);
    EXPECT_EQ(s.count, 42);
    EXPECT_EQ(s.format, Format::Jsonl);
    EXPECT_EQ(s.output, "x.jsonl");
    EXPECT_DOUBLE_EQ(s.retryMax, 5.0);
    ASSERT_TRUE(s.mqtt.has_value());
    EXPECT_EQ(s.mqtt->topic, "t");
    EXPECT_EQ(s.mqttQueue, 7u);
    EXPECT_EQ(s.unit, "COM3");
    // Without --mqtt-id the client id is made up by the program, and it must contain the unit's
    // name.
    EXPECT_NE(s.mqttId.find("COM3"), std::string::npos);
}

TEST(CommandLineTest, DefaultsAreTheConsolesWithoutAFile) {
    Settings s;
    std::string error;
    ASSERT_TRUE(Parse({}, s, error)) << error;
    EXPECT_EQ(s.block.Port, 0);
    EXPECT_EQ(s.block.BaudCode, 0);
    EXPECT_DOUBLE_EQ(s.block.ScanInterval, 2.0);
    EXPECT_EQ(s.block.PointsPerScan, 6);
    EXPECT_EQ(s.block.ScanType, ADQ32_SCAN_NORMAL);
    EXPECT_EQ(s.block.InQueueSize, 1024u);
    // A lone dash stands for standard output.
    EXPECT_EQ(s.output, "-");
    EXPECT_EQ(s.format, Format::Csv);
    // -1 is no limit: logging goes on until a signal stops it. It cannot clash with a given count,
    // since --count 0 is refused.
    EXPECT_EQ(s.count, -1);
    EXPECT_EQ(s.mqttQueue, 10000u);
    EXPECT_FALSE(s.mqtt.has_value());
}

TEST(CommandLineTest, SettingsFileFirstThenOptionsWhereverTheyStand) {
    TempDir dir("z90log-parts");
    const std::string cfg = dir.File("z90term.cfg");
    DeviceBlock saved = DefaultBlock();
    // The file stores the slot as the block has it, counted from 0, so it comes back as 4 and is
    // not shifted as the value of --port is.
    saved.Port = 4;
    saved.ScanInterval = 7.25;
    saved.SampleRate = 50.0f;
    // First input 1, last input 2. With channel 1 skipped the points are 2 + 0 + 4 = 6, which has
    // to agree with PointsPerScan below or the file would be refused when it is read back.
    saved.ScanCodes[0] = 0x12;
    saved.ScanCodes[1] = 16;
    saved.PointsPerScan = 6;  // 0x12 is two points, and one each on channels 2 to 5
    saved.Filter = 1;
    ASSERT_EQ(z90::WriteConfiguration(&saved, 1, cfg), 1);

    Settings s;
    std::string error;
    // --interval comes before --config and still wins over the file.
    ASSERT_TRUE(Parse({"--interval", "3", "--config", cfg}, s, error)) << error;
    EXPECT_EQ(s.block.Port, 4);
    EXPECT_DOUBLE_EQ(s.block.ScanInterval, 3.0);
    EXPECT_FLOAT_EQ(s.block.SampleRate, 50.0f);
    EXPECT_EQ(s.block.ScanCodes[0], 0x12);
    EXPECT_EQ(s.block.Filter, 1);
    EXPECT_EQ(s.block.CounterPreset, -1);

    // The same Settings object is parsed into again here and below, after both good and refused
    // command lines. The message must name the file that could not be read.
    EXPECT_FALSE(Parse({"--config", dir.File("missing.cfg")}, s, error));
    EXPECT_NE(error.find("missing.cfg"), std::string::npos) << error;

    // A port the library has no slot for is refused, not tried for ever.
    saved.Port = 16;
    ASSERT_EQ(z90::WriteConfiguration(&saved, 1, cfg), 1);
    EXPECT_FALSE(Parse({"--config", cfg}, s, error));
    // Slots run from 0 to 15, so 16 is the first one out of range. The message gives the line in
    // the file and the text found there, which lets a user mend a hand-edited file.
    EXPECT_NE(error.find("line 4 (Port): '16'"), std::string::npos) << error;
    // The same file passes once --port replaces the bad value, so the range check has to come
    // after the options are applied and not while the file is being read.
    EXPECT_TRUE(Parse({"--config", cfg, "--port", "2"}, s, error)) << error;
}

TEST(CommandLineTest, BadValuesAreRefusedWithTheirReason) {
    // Several entries stand just outside a limit: ports run from 1 to 16, gains are powers of two
    // up to 128, and --retry-max may not be below the first pause of 1 second. A single-channel
    // scan takes one point, so a list with two is refused together with --type single.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "0"},         {"--port", "17"},          {"--baud", "19200"},      {"--type", "fast"},
        {"--interval", "0"},     {"--interval", "abc"},     {"--sample-rate", "0"},   {"--sample-rate", "20000"},
        {"--gain", "3"},         {"--gain", "256"},         {"--count", "0"},         {"--format", "xml"},
        {"--retry-max", "0.5"},  {"--mqtt", "mqtt://h"},    {"--mqtt-queue", "0"},    {"--output", ""},
        {"--bogus"},             {"--port"},                {"--type", "single", "--scan-list", "0:0-1"},
        {"--scan-list", "9:0"},
        // An option where a value belongs is not taken as the value.
        {"--output", "--count", "1"}, {"--output", "--count"}, {"--unit", "-V"},
        // Names that would make invalid JSON or that the MQTT client refuses.
        {"--unit", "lab\xff"},  {"--unit", "\xc3"},        {"--mqtt-id", "id\xfe"},  {"--mqtt-id", ""},
        // The console's rates only.
        {"--sample-rate", "9.9"}, {"--sample-rate", "1028"},
    };
    for (const auto& args : cases) {
        std::string joined;
        // Joined into one string so that the trace of a failure shows the whole command line.
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        Settings s;
        std::string error;
        EXPECT_FALSE(Parse(args, s, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(CommandLineTest, TextValuesThatAreNotUtf8SayWhatTheValueIs) {
    // The byte ff occurs nowhere in UTF-8, c3 opens a two-byte character that is then cut off, and
    // 65536 characters are one more than the 65535 bytes that the message allows.
    const struct {
        const char* option;
        std::string value;
        const char* what;
    } cases[] = {
        {"--unit", "lab\xff", "the unit's name"},
        {"--mqtt-id", "", "the client id"},
        {"--mqtt-user", "\xc3", "the user name"},
        {"--mqtt-user", std::string(65536, 'u'), "the user name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        Settings s;
        std::string error;
        EXPECT_FALSE(Parse({"--mqtt", "mqtt://127.0.0.1/t", c.option, c.value}, s, error));
        // Compared as a whole, with the value put in as given. For the empty client id this leaves
        // a space before the colon: "--mqtt-id : the client id is 1 to ...".
        EXPECT_EQ(error, std::string(c.option) + " " + c.value + ": " + c.what +
                             " is 1 to 65535 bytes of UTF-8 text without control characters");
    }
}

TEST(CommandLineTest, DeviceIsKeptForItsSlotAndChecked) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        const char* device;  // kept, when ok
    };
    // The accepted forms are a device path and an rfc2217 address. Refused are an empty value, one
    // that starts with a dash, one with a control character and one of 4096 characters. When
    // --count follows --device directly, it is taken as a missing value and not as a device name.
    const Case cases[] = {
        {{"--device", "/dev/ttyUSB0"}, true, "/dev/ttyUSB0"},
        {{"--device", "rfc2217://192.0.2.7:2217", "--port", "4"}, true, "rfc2217://192.0.2.7:2217"},
        {{"--device", ""}, false, ""},
        {{"--device", "-x"}, false, ""},
        {{"--device", "/dev/tty\nUSB0"}, false, ""},
        {{"--device", std::string(4096, 'a')}, false, ""},
        {{"--device", "--count", "1"}, false, ""},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters, since one of the values is 4096 long.
        SCOPED_TRACE(c.args[1].substr(0, 40));
        Settings s;
        std::string error;
        EXPECT_EQ(Parse(c.args, s, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(s.device, c.device);
        } else {
            EXPECT_NE(error.find("--device"), std::string::npos) << error;
        }
    }
}

TEST(CommandLineTest, SettingsFileThatIsNoRegularFileIsNamedForWhatItIs) {
    // A FIFO without a writer would hold up a blocking open for good.
    TempDir dir("z90log-parts");
    const std::string fifo = dir.File("z90term.cfg"), folder = dir.File("folder");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The kind of file has to be checked for itself: /dev/null, for one, opens without an error
    // and reads as empty, which would not explain to the user what is wrong with the path.
    const struct {
        std::string path, reason;
    } cases[] = {
        {fifo, "a FIFO, not a regular file"},
        {folder, "a folder, not a regular file"},
        {"/dev/null", "a character device, not a regular file"},
        {dir.File("missing.cfg"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Settings s;
        std::string error;
        EXPECT_FALSE(Parse({"--config", c.path}, s, error));
        // The whole message is compared, so a change to its wording or to the quotes round the
        // path has to be made here too.
        EXPECT_EQ(error, "cannot read the settings file '" + c.path + "': " + c.reason);
    }
}

// A console settings file with the defaults, some lines replaced by the
// given text as a hand edit leaves them.
class SettingsFile : public ::testing::Test {
protected:
    // Every call writes the same path, so a later call replaces the file of an earlier one. An
    // edit is a line number counted from 1 and the text to put there. The check is an EXPECT
    // because ASSERT can be used just in functions that return void, and this one returns the path
    // for use in an argument list.
    std::string Write(const z90test::SettingsEdits& edits) {
        EXPECT_TRUE(z90test::WriteSettings(path_, z90test::Settings(), edits));
        return path_;
    }
    // Must stay declared before path_: members are initialised in the order of declaration, and
    // path_ is built from this folder.
    TempDir dir_{"z90log-parts"};
    const std::string path_ = dir_.File("z90term.cfg");
};

TEST_F(SettingsFile, ValuesTheUnitDoesNotAcceptAreRefusedWithLineValueAndRange) {
    struct Case {
        int line;
        std::string text;
        const char* said;  // in the message after "line N (Field): "
    };
    // The text is judged as written, before conversion to the field's type can hide the error: -1
    // would turn into a large unsigned number, and 65539 - 65536 = 3 would look like a good scan
    // code. Code 80 is 5 * 16 + 0, a range from 5 down to 0. Of the backward ranges 16 alone is
    // accepted, as the mark for a skipped channel.
    const std::vector<Case> cases = {
        {1, "0", "'0' is not 1 to 65536"},
        {2, "20", "'20' is not 306 to 65536"},
        {3, "6", "'6' is not 0 to 5"},  // the reader itself would bring it to 5
        {3, "-1", "'-1' is not 0 to 5"},
        {4, "16", "'16' is not 0 to 15"},
        {5, "0", "'0' is not a number of seconds above 0"},
        {5, "nan", "'nan' is not a number of seconds above 0"},
        {7, "-1", "'-1' is not 1, 2, 4, ... 32768"},  // 4294967295 in the field
        {7, "0", "'0' is not 1, 2, 4"},
        {7, "65536", "'65536' is not 1, 2, 4"},
        {7, "3", "'3' is not 1, 2, 4"},
        {7, "32678", "the console's wrap value 32678 averages 16384"},
        {8, "3", "'3' is not 0 single channel"},
        {9, "-1", "'-1' is not 16 to skip the channel"},
        {10, "80", "'80' is not 16 to skip"},      // first code 5, last 0
        {11, "65539", "'65539' is not 16 to skip"},  // would wrap to 3
        {16, "16", "'16' is not 0 to 15"},
        {17, "-1", "'-1' is not 0 to 15"},
        {18, "0", "'0' is not 2 (16 bits) or 3 (24 bits)"},
        {18, "4", "'4' is not 2 (16 bits) or 3"},
        {19, "2", "'2' is not 0 unipolar or 1 bipolar"},
        {20, "3", "'3' is not 0 (4 Hz), 1 (40 Hz) or 2"},
        {21, "3", "'3' is not 1, 2, 4, ... 128"},
        {21, "256", "'256' is not 1, 2, 4, ... 128"},
        {22, "9.900000", "'9.900000' is not 10 to 1027"},
        {22, "1028.000000", "'1028.000000' is not 10 to 1027"},
        {22, "0", "'0' is not 10 to 1027"},
        {7, "", "no number is not"},
    };
    // Indexed by the line number, so entry 0 is a filler. The entries after SampleRate, 23 to 26,
    // are null pointers: a case for one of those lines needs its name added here first, because
    // the pointer is joined to a string below.
    const char* names[27] = {"",         "OutQueueSize", "InQueueSize",  "BaudCode",     "Port",
                             "ScanInterval", "PointsPerScan", "RemoteAveraging", "ScanType", "ScanCodes[0]",
                             "ScanCodes[1]", "ScanCodes[2]", "ScanCodes[3]", "ScanCodes[4]", "ScanCodes[5]",
                             "SingleChannelCode", "Channel", "SubChannel", "WordLength", "Polarity",
                             "Filter",   "Gain",         "SampleRate"};
    for (const auto& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line) + " '" + c.text + "'");
        const std::string cfg = Write({{c.line, c.text}});
        Settings s;
        std::string error;
        EXPECT_FALSE(ParseCommandLine({"--config", cfg}, s, error));
        const std::string head = "'" + cfg + "' line " + std::to_string(c.line) + " (" + names[c.line] + "): ";
        // The place and the reason are looked for separately, which lets a case give just the
        // start of its reason.
        EXPECT_NE(error.find(head), std::string::npos) << error;
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

TEST_F(SettingsFile, TheConsolesOwnValuesAndTheLimitsAreTaken) {
    // The realised rates lie a little off the nominal ones: 19531.25 / 1953 is about 10.00064, and
    // 19531.25 / 19 is about 1027.96. The upper one is above the stated limit of 1027 and must
    // still pass, while 1028 is refused in the test before.
    const std::vector<std::pair<int, std::string>> cases = {
        {22, "10.000640"},    // 10 as the unit realises it, stored by the console
        {22, "1027.960571"},  // 1027 likewise
        {22, "10"},
        {7, "32768"},
        {7, "1"},
        {18, "2"},
        {21, "128"},
        {4, "15"},
        {3, "5"},
        {2, "306"},
        {9, "16"},  // channel 0 skipped: five points
    };
    for (const auto& [line, text] : cases) {
        SCOPED_TRACE("line " + std::to_string(line) + " '" + text + "'");
        std::vector<std::pair<int, std::string>> edits = {{line, text}};
        // Skipping channel 0 takes one point from the default six. Without this second edit the
        // file would be refused for its PointsPerScan and not because of the scan code.
        if (line == 9) edits.push_back({6, "5"});
        Settings s;
        std::string error;
        EXPECT_TRUE(ParseCommandLine({"--config", Write(edits)}, s, error)) << error;
    }
    Settings s;
    std::string error;
    ASSERT_TRUE(ParseCommandLine({"--config", Write({{7, "32768"}, {22, "1027.960571"}})}, s, error)) << error;
    EXPECT_EQ(s.block.RemoteAveraging, 32768u);
    // The stored text is a rounded decimal, so the comparison is a float one, with its small
    // tolerance, against the exact quotient.
    EXPECT_FLOAT_EQ(s.block.SampleRate, 19531.25f / 19);
}

TEST_F(SettingsFile, PointsPerScanMustBeWhatTheScanCodesGive) {
    Settings s;
    std::string error;
    // Channel 0 codes 0-15 and one code on each of channels 1 to 5: 21 points.
    EXPECT_FALSE(ParseCommandLine({"--config", Write({{9, "15"}})}, s, error));
    // Code 15 is 0 * 16 + 15, inputs 0 to 15, so the total is 16 + 5 = 21 against the 6 still in
    // the file.
    EXPECT_NE(error.find("line 6 (PointsPerScan): '6' is not 21, the points its scan codes give"), std::string::npos)
        << error;
    ASSERT_TRUE(ParseCommandLine({"--config", Write({{9, "15"}, {6, "21"}})}, s, error)) << error;
    // One name for each point: the number of column headings has to follow the scan codes, or
    // readings would stand under the wrong heading.
    EXPECT_EQ(ReadingNames(s.block).size(), 21u);
    // A single-channel scan has one reading whatever the count says.
    EXPECT_TRUE(ParseCommandLine({"--config", Write({{8, "0"}, {6, "3"}})}, s, error)) << error;
}

TEST_F(SettingsFile, AnOptionReplacesTheLinesItSets) {
    struct Case {
        int line;
        std::string text;
        std::vector<std::string> option;
    };
    // Each pair is a line made invalid and the option that sets the same field. --scan-list
    // appears twice because it sets both the scan codes and PointsPerScan, so it also mends a
    // count of 99.
    const std::vector<Case> cases = {
        {4, "16", {"--port", "2"}},           {3, "9", {"--baud", "2400"}},
        {5, "0", {"--interval", "3"}},        {8, "7", {"--type", "normal"}},
        {21, "3", {"--gain", "4"}},           {22, "5", {"--sample-rate", "100"}},
        {9, "-1", {"--scan-list", "0:0-3"}},  {6, "99", {"--scan-list", "0:0-3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line) + " '" + c.text + "'");
        const std::string cfg = Write({{c.line, c.text}});
        Settings s;
        std::string error;
        // First without the option, to show that the edited line really is refused. Otherwise the
        // success below would prove nothing.
        EXPECT_FALSE(ParseCommandLine({"--config", cfg}, s, error));
        std::vector<std::string> args = {"--config", cfg};
        args.insert(args.end(), c.option.begin(), c.option.end());
        EXPECT_TRUE(ParseCommandLine(args, s, error)) << error;
    }
}

TEST(CommandLineTest, VersionAndHelpFromTheTable) {
    for (const char* word : {"-V", "--version"}) {
        Settings s;
        std::string error;
        ASSERT_TRUE(ParseCommandLine({word}, s, error)) << error;
        EXPECT_TRUE(s.version);
    }
    const std::string help = HelpText();
    for (const char* name : {"--config", "--scan-list", "--mqtt-queue", "-V,--version", "-h,--help", "Exit status"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
}

TEST(CommandLineTest, SingleChannelScanMeasuresItsOnePoint) {
    Settings s;
    std::string error;
    ASSERT_TRUE(Parse({"--type", "single", "--scan-list", "3:15"}, s, error)) << error;
    // A single-channel scan takes its point from Channel and SubChannel, so the one entry of the
    // list, 3:15, has to be carried over into these two fields.
    EXPECT_EQ(s.block.Channel, 3);
    EXPECT_EQ(s.block.SubChannel, 15);
    EXPECT_EQ(z90::ReadingsPerScan(s.block), 1);
    EXPECT_EQ(ReadingNames(s.block), std::vector<std::string>{"ch3.15"});
}

TEST(RecordTest, IsoTimeInUtcWithMilliseconds) {
    // The time before 1970 checks the rounding: -1 ms has to become the second before zero plus
    // 999 ms, where a plain division would cut towards zero and leave -1 ms. The fourth time falls
    // on a leap day.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1, "1970-01-01T00:00:00.001Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951782400999, "2000-02-29T00:00:00.999Z"},
        {1798097028123, "2026-12-24T07:23:48.123Z"},
    };
    for (const auto& [millis, text] : cases) EXPECT_EQ(IsoTime(millis), text) << millis;
}

TEST(RecordTest, LinesInEachFormat) {
    DeviceBlock b = DefaultBlock();
    // A selfcal scan puts two readings before the points, so the header has offset and fullscale
    // first, and the record below holds 2 + 3 = 5 values.
    b.ScanType = ADQ32_SCAN_SELFCAL;
    std::string error;
    ASSERT_TRUE(ParseScanList("0:0-1,1:5", b, error));
    EXPECT_EQ(CsvHeader(ScanPoints(b)), "time,unit_time,run,scan,offset,fullscale,ch0.0,ch0.1,ch1.5\n");

    ScanRecord scan;
    scan.run = 1798097000000;
    scan.number = 17;
    scan.unixMillis = 1798097028123;
    scan.unitTime = 1798097027.98;
    // mv and counts run in parallel, in the order of the header's columns. The counts appear in
    // the Jsonl line alone.
    scan.mv = {0.0, 5000.0, 1.5, -2.25, 1000.0};
    scan.counts = {8388608, 16777215, 8391124, 8384834, 10066330};
    // The CSV line has no column for the unit, so the name passed here does not show in it.
    EXPECT_EQ(FormatLine(Format::Csv, "COM1", scan),
              "2026-12-24T07:23:48.123Z,1798097027.980,1798097000000,17,0.000,5000.000,1.500,-2.250,1000.000\n");
    EXPECT_EQ(FormatLine(Format::Jsonl, "COM1", scan),
              "{\"unit\":\"COM1\",\"run\":1798097000000,\"scan\":17,\"time\":\"2026-12-24T07:23:48.123Z\","
              "\"unit_time\":1798097027.980,\"mv\":[0.000,5000.000,1.500,-2.250,1000.000],"
              "\"counts\":[8388608,16777215,8391124,8384834,10066330]}\n");
    // The console's data-file line: "%9.3lf  " per reading.
    EXPECT_EQ(FormatLine(Format::Z90, "COM1", scan),
              "    0.000   5000.000      1.500     -2.250   1000.000  \n");
    EXPECT_EQ(JsonMessage("lab \"A\"\n", scan).rfind("{\"unit\":\"lab \\\"A\\\"\\u000a\",", 0), 0u);
}

TEST(RecordTest, UnitNamesAreEscapedAsJsonRequires) {
    ScanRecord scan;
    scan.number = 1;
    struct Case {
        std::string name, quoted;
    };
    // The NUL is added as a separate character because a string built from a literal alone would
    // end at it. It must come out as an escape and not cut the name short.
    const Case cases[] = {
        {"back\\slash", "\"back\\\\slash\""},  // a lone backslash would escape the next character
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {std::string("tab\tnul") + '\0' + "x", "\"tab\\u0009nul\\u0000x\""},
        {"\x1f\x7f", "\"\\u001f\x7f\""},       // DEL needs no escape
        {"caf\xc3\xa9 \xe2\x84\x83", "\"caf\xc3\xa9 \xe2\x84\x83\""},  // UTF-8 as it stands
    };
    for (const Case& c : cases) {
        const std::string json = JsonMessage(c.name, scan);
        EXPECT_EQ(json.rfind("{\"unit\":" + c.quoted + ",", 0), 0u) << json;
    }
}

TEST(BackoffTest, DoublesUpToTheLongestAndStartsOverOnReset) {
    struct Case {
        double longest;
        std::vector<double> pauses;
    };
    // With a longest pause of 5 the doubling goes 1, 2, 4 and then 5 where 8 would follow, and
    // stays there.
    const Case cases[] = {
        {60, {1, 2, 4, 8, 16, 32, 60, 60}},
        {5, {1, 2, 4, 5, 5}},
        {1, {1, 1, 1}},
        {0.2, {1, 1}},  // never below the first pause
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.longest);
        Backoff backoff(c.longest);
        for (const double p : c.pauses) EXPECT_DOUBLE_EQ(backoff.Next(), p);
        // After a reset the next pause is the first one again, 1 second, however far the doubling
        // had gone.
        backoff.Reset();
        EXPECT_DOUBLE_EQ(backoff.Next(), 1.0);
    }
}

// The waiting messages, oldest first.
std::vector<std::string> Waiting(MessageQueue& q) {
    std::vector<std::string> out;
    // Message ids start at 1001, clear of the small ones that the tests give out by hand.
    int mid = 1000;
    // NextToSend shows the oldest waiting message without moving on. It is MarkSent that puts it
    // in flight, so without that call the loop would not end. Listing the queue therefore also
    // marks what was waiting as sent, and the text has to be copied first.
    while (const std::string* p = q.NextToSend()) {
        out.push_back(*p);
        q.MarkSent(++mid);
    }
    return out;
}

TEST(MessageQueueTest, FullQueueDropsTheOldestWaitingAndCountsIt) {
    MessageQueue q(3);
    q.Push("1");
    q.Push("2");
    ASSERT_NE(q.NextToSend(), nullptr);
    q.MarkSent(7);  // "1" is in flight
    q.Push("3");
    q.Push("4");  // full: "2" goes, "1" is the client's
    q.Push("5");  // full: "3" goes
    EXPECT_EQ(q.dropped(), 2u);
    // The size counts messages in flight as well as waiting: "1" is in flight and "4" and "5"
    // wait.
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.InFlight(), 1u);
    EXPECT_EQ(Waiting(q), (std::vector<std::string>{"4", "5"}));
    EXPECT_TRUE(q.Acknowledge(7));
    // The first acknowledgement removed the message, so its id is now unknown and must not be
    // counted again.
    EXPECT_FALSE(q.Acknowledge(7));
    EXPECT_EQ(q.acknowledged(), 1u);
    EXPECT_EQ(q.size(), 2u);
}

TEST(MessageQueueTest, EveryMessageInFlightLeavesNoRoomAndTheNewOneIsDropped) {
    MessageQueue q(2);
    q.Push("a");
    q.Push("b");
    // Called for its side effect: both messages are now in flight and none is left that could be
    // dropped to make room.
    Waiting(q);
    q.Push("c");
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.NextToSend(), nullptr);
}

TEST(MessageQueueTest, AcknowledgedOutOfOrderKeepsTheRestInOrder) {
    MessageQueue q(10);
    for (const char* m : {"1", "2", "3", "4"}) q.Push(m);
    // Sent without asking for the text first: each call takes the oldest waiting message, so "1",
    // "2" and "3" get the ids 11, 12 and 13. Acknowledging 12 removes "2" from the middle and
    // leaves "1" and "3" in flight.
    q.MarkSent(11);
    q.MarkSent(12);
    q.MarkSent(13);
    EXPECT_TRUE(q.Acknowledge(12));
    EXPECT_EQ(q.InFlight(), 2u);
    q.Push("5");
    EXPECT_EQ(Waiting(q), (std::vector<std::string>{"4", "5"}));
    EXPECT_FALSE(q.Acknowledge(99));
}

TEST(OutputTest, HeaderOnlyIntoAnEmptyFileAndAppendsAcrossOpens) {
    TempDir dir("z90log-parts");
    const std::string path = dir.File("log.csv");
    {
        Output out;
        ASSERT_TRUE(out.Open(path, "h\n"));
        ASSERT_TRUE(out.WriteLine("1\n"));
    }
    {
        Output out;
        // The header is passed again but the file already has content, so it must not be written a
        // second time. The inner scopes make sure that the first Output is destroyed before the
        // second opens the file.
        ASSERT_TRUE(out.Open(path, "h\n"));
        ASSERT_TRUE(out.WriteLine("2\n"));
    }
    EXPECT_EQ(ReadText(path), "h\n1\n2\n");
}

TEST(OutputTest, ReopenAfterRotationStartsTheNewFileWithItsHeader) {
    TempDir dir("z90log-parts");
    const std::string path = dir.File("log.csv");
    Output out;
    ASSERT_TRUE(out.Open(path, "h\n"));
    ASSERT_TRUE(out.WriteLine("1\n"));
    // Renaming changes the name and not the open file, so the descriptor still leads to the old
    // content until Reopen opens the path anew. That finds no file there, creates one and writes
    // the header given to Open.
    ASSERT_EQ(std::rename(path.c_str(), dir.File("log.csv.1").c_str()), 0);
    ASSERT_TRUE(out.WriteLine("2\n"));  // still the rotated file
    ASSERT_TRUE(out.Reopen());
    ASSERT_TRUE(out.WriteLine("3\n"));
    EXPECT_EQ(ReadText(dir.File("log.csv.1")), "h\n1\n2\n");
    EXPECT_EQ(ReadText(path), "h\n3\n");
}

TEST(OutputTest, AWriteThatFailsPartWayIsCutBack) {
    // A file size limit stops a line part-way, as a full disk does. In a
    // child, since the limit holds for the whole process, with z90log's own
    // signal handling: the limit must fail the write, not raise SIGXFSZ.
    TempDir dir("z90log-parts");
    const std::string path = dir.File("log.z90");
    const std::string line = "   1000.000      2.500  \n";  // 25 bytes
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Comes before the limit is set, because the default action of SIGXFSZ would kill the
        // child at the write that crosses it.
        if (!InstallSignalHandlers()) _exit(11);
        rlimit limit{60, 60};
        setrlimit(RLIMIT_FSIZE, &limit);
        Output out;
        if (!out.Open(path, "")) _exit(10);
        int written = 0;
        while (out.WriteLine(line)) ++written;
        // Two whole lines fit in 60 bytes; the third stopped at byte 60.
        _exit(written == 2 ? 0 : 20 + written);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadText(path), line + line);
}

TEST(OutputTest, NewFileIsNotReadableByOthers) {
    TempDir dir("z90log-parts");
    const std::string path = dir.File("log.csv");
    // A known mask, so the result does not depend on the shell that runs the tests. With 022 an
    // ordinary 0666 request would give 0644, so 0640 shows that the output itself asks for less.
    const mode_t mask = umask(022);
    Output out;
    const bool opened = out.Open(path, "h\n");
    // Put back before the first ASSERT, which would return from the test and leave the changed
    // mask to the tests after it.
    umask(mask);
    ASSERT_TRUE(opened) << out.error();
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(OutputTest, UnopenableFileFails) {
    Output out;
    EXPECT_FALSE(out.Open("/nonexistent-folder/log.csv", "h\n"));
    // After a failed Open, writing has to report failure too.
    EXPECT_FALSE(out.WriteLine("1\n"));
}

TEST(ServiceUnitTest, SystemdAcceptsTheUnit) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
    // The unit as installed, with the program from this build, as the
    // instance for COM1.
    std::string unit = ReadText(Z90LOG_SERVICE);
    ASSERT_FALSE(unit.empty());
    const std::string exec = "ExecStart=";
    const std::size_t at = unit.find(exec);
    ASSERT_NE(at, std::string::npos);
    // The program path ends at the first space after ExecStart=, so the replacement leaves the
    // arguments as they are installed.
    const std::size_t end = unit.find(' ', at);
    unit.replace(at + exec.size(), end - at - exec.size(), Z90LOG_PATH);
    EXPECT_NE(unit.find("--port %i"), std::string::npos);
    TempDir dir("z90log-parts");
    // The part between @ and .service is the instance name, which systemd puts in for %i, so this
    // file stands for --port 1.
    const std::string path = dir.File("z90log@1.service");
    {
        // In its own scope so that the file is flushed and closed before systemd-analyze reads it.
        std::ofstream out(path);
        out << unit;
    }
    const std::string report = dir.File("verify.txt");
    // The exit status is not used. The verdict comes from the report, where any line but the one
    // about the manual page counts as a failure.
    std::system(("systemd-analyze verify '" + path + "' >'" + report + "' 2>&1").c_str());
    // The manual page is installed only with the program.
    for (const auto& line : Lines(ReadText(report)))
        if (line.find("man z90log") == std::string::npos) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace z90log
