// z90log's lab parts that need no unit: names and scales of reading
// positions on the command line and in their file, the lines that carry
// them, the time on the unit's clock, the metrics' listening address and
// their text, which promtool must accept.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "metrics.h"
#include "options.h"
#include "record.h"
#include "temp_dir.h"

namespace z90log {
namespace {

using z90test::TempDir;
using z90test::WriteText;

bool Parse(std::vector<std::string> args, Settings& s, std::string& error) {
    return ParseCommandLine(args, s, error);
}

// Each position is written as channel.code, and that same text is the key under which its name and
// scale are stored. The list 0:0-3,2:1 asks for codes 0 to 3 of channel 0 and code 1 of channel 2,
// so the five points below come out in that order.
TEST(ChannelsTest, NamesAndScalesAcceptedOnTheCommandLine) {
    Settings s;
    std::string error;
    ASSERT_TRUE(Parse({"--scan-list", "0:0-3,2:1", "--name", "0.3=inlet", "--name", "2.1=Außen °C", "--scale",
                       "0.3=0.1,-25,degC", "--name", "0.3=outlet"},
                      s, error))
        << error;
    // The later name of a position replaces the earlier; each is kept.
    EXPECT_EQ(s.channels.names.at("0.3"), "outlet");
    EXPECT_EQ(s.channels.names.at("2.1"), "Außen °C");
    // The factor is applied before the offset: 250 * 0.1 - 25 = 0. Adding the offset first would
    // give (250 - 25) * 0.1 = 22.5.
    const Scale& sc = s.channels.scales.at("0.3");
    EXPECT_DOUBLE_EQ(sc.Apply(250.0), 0.0);
    EXPECT_EQ(sc.unit, "degC");

    const auto points = ScanPoints(s.block, s.channels);
    ASSERT_EQ(points.size(), 5u);
    // A scale does not replace the millivolt column but adds a second one right after it, named
    // from the column and the unit. So five points give six reading columns after the four fixed
    // ones. A position with no name falls back to ch and its position.
    EXPECT_EQ(CsvHeader(points), "time,unit_time,run,scan,ch0.0,ch0.1,ch0.2,outlet,outlet_degC,Außen °C\n");
}

TEST(ChannelsTest, BadNamesAndScalesEndWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        const char* said;
    };
    // Several rows sit just past a limit: 65 bytes against 64, and 1e999, which overflows a double
    // to infinity. The spelling 00.3 has to fail because names are looked up by their text, and a
    // second spelling would be a second key for one position. In the last row the scale on 0.0
    // generates the column a_V, which then meets the name given to 1.0, so the clash check has to
    // cover generated columns as well as given names.
    const Case cases[] = {
        {{"--name", "0.3"}, "expected POSITION=NAME"},
        {{"--name", "6.0=x"}, "'6.0' is no position"},
        {{"--name", "0.16=x"}, "'0.16' is no position"},
        {{"--name", "00.3=x"}, "'00.3' is no position"},
        {{"--name", "0.3="}, "the name is 1 to 64 bytes"},
        {{"--name", "0.3=a,b"}, "the name is 1 to 64 bytes"},         // a second csv column
        {{"--name", "0.3=a\"b"}, "the name is 1 to 64 bytes"},        // a label's quote
        {{"--name", "0.3=a\nb"}, "the name is 1 to 64 bytes"},        // a second line
        {{"--name", "0.3=\xff\xfe"}, "the name is 1 to 64 bytes"},    // no UTF-8
        {{"--name", "0.3=" + std::string(65, 'x')}, "the name is 1 to 64 bytes"},
        {{"--scale", "0.3=0.1,-25"}, "expected POSITION=FACTOR,OFFSET,UNIT"},
        {{"--scale", "0.3=nan,0,V"}, "the factor 'nan' is not a finite number other than 0"},
        {{"--scale", "0.3=inf,0,V"}, "the factor 'inf'"},
        {{"--scale", "0.3=0,0,V"}, "the factor '0'"},
        {{"--scale", "0.3=1e999,0,V"}, "the factor '1e999'"},
        {{"--scale", "0.3=1,x,V"}, "the offset 'x' is not a finite number"},
        {{"--scale", "0.3=1,0,"}, "the unit is 1 to 64 bytes"},
        {{"--scale", "0.3=1,0,a,b"}, "the unit is 1 to 64 bytes"},
        // Positions the scan does not read, and columns that would clash.
        {{"--name", "1.0=x", "--scan-list", "0:0"}, "the name of position 1.0 goes nowhere"},
        {{"--scale", "0.5=1,0,V", "--scan-list", "0:0-3"}, "the scale of position 0.5 goes nowhere"},
        {{"--name", "0.0=a", "--name", "1.0=a"}, "the column 'a' would be in the csv header twice"},
        {{"--name", "0.0=ch1.0"}, "the column 'ch1.0' would be in the csv header twice"},
        {{"--name", "0.0=time"}, "the column 'time' would be in the csv header twice"},
        {{"--name", "0.0=a", "--name", "1.0=a_V", "--scale", "0.0=1,0,V"}, "the column 'a_V'"},
    };
    // Settings start afresh for each row, so a name or scale left by an earlier row cannot cause
    // the clash that a later one is tested for.
    for (const auto& c : cases) {
        Settings s;
        std::string error;
        EXPECT_FALSE(Parse(c.args, s, error)) << c.args.back();
        EXPECT_NE(error.find(c.said), std::string::npos) << c.args.back() << ": " << error;
    }
}

TEST(ChannelsTest, ChannelsFileGivesNamesAndScalesAndTheOptionsOverrideIt) {
    TempDir dir("z90log-lab-parts");
    const std::string file = dir.File("channels");
    // The text mixes a comment, a blank line, one CR LF ending and an indented line. The exact
    // match on "inlet" below fails if the carriage return stays in the name.
    WriteText(file, "# the rig's inputs\n\nname 0.0=inlet\r\nscale 0.0=0.1,-25,degC\n  name 1.0=outlet\n");
    Settings s;
    std::string error;
    ASSERT_TRUE(Parse({"--channels", file, "--name", "1.0=return"}, s, error)) << error;
    EXPECT_EQ(s.channels.names.at("0.0"), "inlet");
    EXPECT_EQ(s.channels.names.at("1.0"), "return");
    EXPECT_EQ(s.channels.scales.at("0.0").unit, "degC");

    struct Case {
        const char* text;
        const char* said;
    };
    const Case cases[] = {
        {"name 0.0=inlet\nlabel 1.0=x\n", "line 2: expected 'name POSITION=NAME'"},
        {"scale 0.0=0.1,-25\n", "line 1: expected POSITION=FACTOR,OFFSET,UNIT"},
        {"name 9.0=x\n", "line 1: '9.0' is no position"},
        {"\n\nname 0.0=a,b\n", "line 3: the name is"},
    };
    for (const auto& c : cases) {
        WriteText(file, c.text);
        EXPECT_FALSE(Parse({"--channels", file}, s, error)) << c.text;
        EXPECT_NE(error.find(c.said), std::string::npos) << c.text << ": " << error;
        // The message has to carry the path as well as the line number, since the line alone does
        // not tell which file to mend.
        EXPECT_NE(error.find(file), std::string::npos) << error;
    }
    // Missing, or a FIFO that is refused rather than waited on.
    EXPECT_FALSE(Parse({"--channels", dir.File("none")}, s, error));
    const std::string fifo = dir.File("fifo");
    // No process opens this FIFO for writing, so a parser that simply did a blocking open for
    // reading would hang the test here instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(Parse({"--channels", fifo}, s, error));
    EXPECT_NE(error.find("FIFO"), std::string::npos) << error;
}

TEST(RecordLabTest, ScaledValuesBesideTheMillivoltsAndPointsByPosition) {
    DeviceBlock b = DefaultBlock();
    // This scan type puts two calibration readings, offset and fullscale, ahead of the listed
    // positions. The points are then offset, fullscale, 0.2 and 0.3.
    b.ScanType = ADQ32_SCAN_SELFCAL;
    std::string error;
    ASSERT_TRUE(ParseScanList("0:2-3", b, error));
    ChannelSettings ch;
    ASSERT_TRUE(ParseName("0.3=inlet", ch, error));
    ASSERT_TRUE(ParseScale("0.3=0.1,-25,degC", ch, error));
    const auto points = ScanPoints(b, ch);
    EXPECT_EQ(CsvHeader(points), "time,unit_time,run,scan,offset,fullscale,ch0.2,inlet,inlet_degC\n");

    ScanRecord scan;
    scan.run = 1798097000000;
    scan.number = 2;
    scan.unixMillis = 1798097028123;
    scan.unitTime = 1798097028.5;
    // Values pair with points by index, so mv and counts need one entry per point, calibration
    // readings included. The last one scales to 452.5 * 0.1 - 25 = 20.25.
    scan.mv = {0.0, 5000.0, 1.5, 452.5};
    scan.counts = {1, 2, 3, 4};
    // The csv line leaves out the unit's name and the raw counts; the JSON message below carries
    // both.
    EXPECT_EQ(FormatLine(Format::Csv, "COM1", scan, points),
              "2026-12-24T07:23:48.123Z,1798097028.500,1798097000000,2,0.000,5000.000,1.500,452.500,20.25\n");
    // The flat mv and counts arrays keep scan order, while points repeats the millivolts under
    // their positions. The keys name, value and unit appear just where a name or a scale was set,
    // so 0.2 has neither.
    EXPECT_EQ(JsonMessage("COM1", scan, points),
              "{\"unit\":\"COM1\",\"run\":1798097000000,\"scan\":2,\"time\":\"2026-12-24T07:23:48.123Z\","
              "\"unit_time\":1798097028.500,\"mv\":[0.000,5000.000,1.500,452.500],\"counts\":[1,2,3,4],"
              "\"points\":[{\"position\":\"offset\",\"mv\":0.000},{\"position\":\"fullscale\",\"mv\":5000.000},"
              "{\"position\":\"0.2\",\"mv\":1.500},"
              "{\"position\":\"0.3\",\"name\":\"inlet\",\"mv\":452.500,\"value\":20.25,\"unit\":\"degC\"}]}");
    // A reading that is no number leaves both its columns empty.
    scan.mv.back() = NAN;
    // The line still has nine fields, the last two empty, and so stays in step with the header.
    EXPECT_EQ(FormatLine(Format::Csv, "COM1", scan, points),
              "2026-12-24T07:23:48.123Z,1798097028.500,1798097000000,2,0.000,5000.000,1.500,,\n");
}

TEST(RecordLabTest, UnitTimeIsTheFirstArrivalPlusWholeIntervals) {
    struct Case {
        int64_t first;
        long long k;
        double interval;
        double expected;
    };
    // k counts from 1, so the first scan gets the arrival time itself and scan k adds k - 1
    // intervals. For k = 1001 that is 1000 * 0.2099968 = 209.9968 s after 1798097028.123. An
    // interval rounded to whole milliseconds would be 3.2 ms off by then.
    const Case cases[] = {
        {1798097028123, 1, 1.984, 1798097028.123},
        {1798097028123, 2, 1.984, 1798097030.107},
        {1798097028123, 1001, 0.2099968, 1798097238.1198},
        {0, 86401, 1.0, 86400.0},
    };
    // Doubles near 1.8e9 lie about 2.4e-7 apart, so the tolerance leaves room for rounding yet
    // still catches an error of a millisecond.
    for (const auto& c : cases) EXPECT_NEAR(UnitTime(c.first, c.k, c.interval), c.expected, 1e-4) << c.k;
}

TEST(MetricsTest, ListenAddresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"9290", true, "127.0.0.1", 9290},
        {":9290", true, "127.0.0.1", 9290},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"localhost:9290", true, "127.0.0.1", 9290},
        {"[::1]:9290", true, "::1", 9290},
        {"[::]:1", true, "::", 1},
        {"0", false, "", 0},
        {"65536", false, "", 0},
        {"host.example:9290", false, "", 0},
        {"::1:9290", false, "", 0},
        {"[::1]9290", false, "", 0},
        {"[zz]:9290", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        ListenAddress a;
        std::string error;
        ASSERT_EQ(ParseListenAddress(c.text, a, error), c.ok) << c.text << ": " << error;
        // The host and port of a refused row are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
    Settings s;
    std::string error;
    EXPECT_FALSE(ParseCommandLine({"--metrics", "1.2.3:99"}, s, error));
    EXPECT_NE(error.find("--metrics 1.2.3:99: '1.2.3' is no IPv4 address"), std::string::npos) << error;
}

// What promtool says of `text`; "" when it passes.
std::string Promtool(const std::string& text) {
    TempDir dir("z90log-promtool");
    WriteText(dir.File("metrics"), text);
    const std::string cmd = "promtool check metrics < '" + dir.File("metrics") + "' > '" + dir.File("said") + "' 2>&1";
    const int status = std::system(cmd.c_str());
    const std::string said = z90test::ReadText(dir.File("said"));
    // An empty result means success, so a failing command that printed nothing must still return
    // some text. Otherwise a promtool that died silently would count as a pass.
    return status == 0 ? "" : said.empty() ? "promtool failed" : said;
}

TEST(MetricsTest, TextHasEveryReadingAndCounterAndPromtoolAcceptsIt) {
    // The skip leaves the whole test, so the text comparisons below run only where promtool is
    // installed.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
    DeviceBlock b = DefaultBlock();
    b.ScanType = ADQ32_SCAN_SELFCAL;
    std::string error;
    ASSERT_TRUE(ParseScanList("0:2-3", b, error));
    ChannelSettings ch;
    ASSERT_TRUE(ParseName("0.3=Außen °C", ch, error));
    ASSERT_TRUE(ParseScale("0.3=0.1,-25,degC", ch, error));
    MetricsSnapshot m;
    // Quotes in the unit's name force the escaping that label values need; each wanted line below
    // shows them as \".
    m.unit = "lab \"A\"";
    m.points = ScanPoints(b, ch);
    // Millivolts again, in the order of the points. The metrics give volts, so 5000 becomes 5, but
    // the scale still works on the millivolts and yields 20.25.
    m.mv = {0.0, 5000.0, NAN, 452.5};
    m.lastScanSeconds = 1798097028.123;
    m.lastUnitSeconds = 1798097028.0;
    m.scanning = true;
    m.scans = 12;
    m.failures = 3;
    m.reconnections = 1;
    m.writeFailures = 2;
    m.mqtt = true;
    m.mqttQueued = 12;
    m.mqttDropped = 4;
    m.mqttWaiting = 5;
    const std::string text = MetricsText(m);
    EXPECT_EQ(Promtool(text), "") << text;
    // Each entry ends with its newline, so a value has to match to its last digit. Values carry up
    // to 17 significant digits, hence 0.45250000000000001. A reading that is no number is written
    // as NaN here, where the csv leaves it empty.
    const char* wanted[] = {
        "z90_input_volts{unit=\"lab \\\"A\\\"\",channel=\"0\",code=\"2\"} NaN\n",
        "z90_input_volts{unit=\"lab \\\"A\\\"\",channel=\"0\",code=\"3\",name=\"Außen °C\"} 0.45250000000000001\n",
        "z90_calibration_volts{unit=\"lab \\\"A\\\"\",reading=\"fullscale\"} 5\n",
        "z90_input_scaled{unit=\"lab \\\"A\\\"\",channel=\"0\",code=\"3\",name=\"Außen °C\",quantity_unit=\"degC\"} 20.25\n",
        "# TYPE z90_scans_total counter\nz90_scans_total{unit=\"lab \\\"A\\\"\"} 12\n",
        "z90_failed_scans_total{unit=\"lab \\\"A\\\"\"} 3\n",
        "z90_reconnections_total{unit=\"lab \\\"A\\\"\"} 1\n",
        "z90_write_failures_total{unit=\"lab \\\"A\\\"\"} 2\n",
        "z90_mqtt_queued_messages_total{unit=\"lab \\\"A\\\"\"} 12\n",
        "z90_mqtt_dropped_messages_total{unit=\"lab \\\"A\\\"\"} 4\n",
        "z90_mqtt_waiting_messages{unit=\"lab \\\"A\\\"\"} 5\n",
        "z90_last_scan_timestamp_seconds{unit=\"lab \\\"A\\\"\"} 1798097028.1229999\n",
        "z90_scanning{unit=\"lab \\\"A\\\"\"} 1\n",
    };
    for (const char* w : wanted) EXPECT_NE(text.find(w), std::string::npos) << w << "\nin\n" << text;

    // Before the first scan: the counters, no reading and no scan time; no
    // MQTT series without a broker.
    MetricsSnapshot empty;
    empty.unit = "COM1";
    const std::string none = MetricsText(empty);
    EXPECT_EQ(Promtool(none), "") << none;
    // The counter is present at zero from the start, so its first increase shows up as a change.
    EXPECT_NE(none.find("z90_scans_total{unit=\"COM1\"} 0\n"), std::string::npos) << none;
    // The search covers the whole text, so a TYPE line for an absent series would fail too. The
    // prefix z90_mqtt covers the queued, dropped and waiting series at once.
    for (const char* absent : {"z90_input_volts", "z90_last_scan_timestamp_seconds", "z90_mqtt"})
        EXPECT_EQ(none.find(absent), std::string::npos) << absent;
}

}  // namespace
}  // namespace z90log
