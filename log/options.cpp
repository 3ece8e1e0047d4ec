/*
 * Turns the command line and an optional settings file into one checked Settings. ParseCommandLine
 * starts from DefaultBlock, lays the settings file over it, applies the options in the order of
 * kOptions through their Set functions, and last runs the checks that look at several settings
 * together. It works on a local copy, so the caller's Settings changes only on success; a failure
 * returns false with the reason in the error string. Two tables drive it: kFileFields says what a
 * line of the file may hold and which option replaces it, and kOptions feeds both the parser and
 * the help.
 */
#include "options.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>

#include "config.h"
#include "device_path.h"
#include "numbers.h"
#include "file_kind.h"
#include "mqtt_url.h"
#include "scan_list.h"
#include "unit_limits.h"

namespace z90log {

namespace {

// A rate's place in this table is its BaudCode: SetBaud stores the index it finds, while the
// settings file holds the index itself.
constexpr int32_t kBaudRates[ADQ32_BAUD_CODES] = ADQ32_BAUD_RATES;

// "9600, 4800, 2400, 1200, 600 or 300", from the header's table.
std::string BaudWords() {
    std::string words;
    for (int c = 0; c < ADQ32_BAUD_CODES; ++c)
        words += (c == 0 ? "" : c + 1 == ADQ32_BAUD_CODES ? " or " : ", ") + std::to_string(kBaudRates[c]);
    return words;
}
const std::string kBaudWords = BaudWords();
const std::string kPortWords = "COM1 to COM" + std::to_string(ADQ32_PORT_COUNT) + ", give 1-" +
                               std::to_string(ADQ32_PORT_COUNT);

// The whole value as an exact number within [low, high].
bool ParseLong(const std::string& text, long long low, long long high, long long& out) {
    // `out` is written only on success, so the caller's value survives a bad text.
    const auto v = z90::ParseWholeInteger(text, low, high);
    if (v) out = *v;
    return v.has_value();
}

bool ParseReal(const std::string& text, double low, double high, double& out) {
    const auto v = z90::ParseWholeReal(text, low, high);
    if (v) out = *v;
    return v.has_value();
}

// A control code 0-15 at the front of `text`; advances past it.
bool TakeCode(const char*& p, int& code) {
    if (*p < '0' || *p > '9') return false;
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // Checked after each digit, so a long run of digits ends before v can overflow: "16" makes
        // 1, then 16, and fails. Leading zeros pass, so "007" is 7.
        if (v > 15) return false;
    }
    code = v;
    return true;
}

// A power of two has a single bit set, which v - 1 clears: 8 & 7 is 0, but 12 & 11 is 8. Zero
// would pass that test too, hence v > 0.
bool PowerOfTwo(long long v) { return v > 0 && (v & (v - 1)) == 0; }

// The size is tested first: an MQTT string carries a 16-bit length, and below that bound the cast
// to int loses nothing.
bool ValidUtf8(const std::string& text) {
    return text.size() <= 65535 && mosquitto_validate_utf8(text.c_str(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

// `v` into `field` when it is 1 to 65535 bytes of UTF-8, as MQTT takes a
// string; else the reason, saying what the value is ("the client id").
bool SetUtf8Text(const std::string& v, const char* what, std::string& field, std::string& why) {
    // The comma in the return below stores the reason and then yields false; the Set functions use
    // the same form throughout.
    if (v.empty() || !ValidUtf8(v))
        return why = std::string(what) + " is 1 to 65535 bytes of UTF-8 text without control characters", false;
    field = v;
    return true;
}

// A scan-list word: 16 skips the channel, else FIRST * 16 + LAST.
bool ScanCodeAccepted(long long v) { return v == 16 || (v >= 0 && v <= 255 && v / 16 <= v % 16); }


// The rate as the unit takes it: the console's range, checked as the
// single-precision field holds it.
bool SampleRateAccepted(double v) {
    // The block stores the rate as a float, so the limits are compared after the same rounding. A
    // value a hair beyond a limit that rounds onto it is accepted, since the block would hold the
    // limit itself.
    const float f = static_cast<float>(v);
    return std::isfinite(v) && f >= kSlowestSampleRate && f <= kFastestSampleRate;
}

constexpr const char* kSampleRateRange = "10 to 1027 conversions a second";

// ---- The settings file ----------------------------------------------------

enum class Rule { Range, PowerOfTwo, ScanCode, Interval, SampleRate };

// A line of the settings file that z90log uses, what it accepts there, and
// the option that replaces it.
struct FileField {
    // Counted from 1, as the error messages show it; CheckSettingsFile subtracts 1 to index its
    // array of lines.
    int line;
    const char* name;
    Rule rule;
    // Both ends are included. Only Range and PowerOfTwo read them; the other rules carry their own
    // limits and their rows leave these at 0.
    long long low, high;
    // Completes the message "... is not RANGE". The ScanCode rows leave it empty because
    // CheckSettingsFile puts kScanCodeRange in its place.
    const char* range;
    // The name must match the one in kOptions exactly, as it is looked up among the options given.
    // With nullptr the line is checked on every run that reads a file.
    const char* option;
};

namespace cl = z90::config_line;

// The largest scan a scan list allows, and the 10 bytes the library keeps
// free in the input queue while scanning.
constexpr long long kLeastInQueue = (96 + 2) * 3 + 2 + 10;

// The texts repeat the bounds by hand, so change both together: kLeastInQueue comes to 98 * 3 + 2
// + 10 = 306, the number InQueueSize's text gives. PointsPerScan has no row here; CheckScanPoints
// compares it with the scan codes instead.
const FileField kFileFields[] = {
    {cl::kOutQueueSize, "OutQueueSize", Rule::Range, 1, 65536, "1 to 65536 bytes", nullptr},
    {cl::kInQueueSize, "InQueueSize", Rule::Range, kLeastInQueue, 65536, "306 to 65536 bytes", nullptr},
    {cl::kBaudCode, "BaudCode", Rule::Range, 0, ADQ32_BAUD_CODES - 1, "0 to 5 (9600 to 300 baud)", "--baud"},
    {cl::kPort, "Port", Rule::Range, 0, ADQ32_PORT_COUNT - 1, "0 to 15 (COM1 to COM16)", "--port"},
    {cl::kScanInterval, "ScanInterval", Rule::Interval, 0, 0, "a number of seconds above 0", "--interval"},
    {cl::kRemoteAveraging, "RemoteAveraging", Rule::PowerOfTwo, 1, kMostRemoteAveraging,
     "1, 2, 4, ... 32768 (a power of two; the console's wrap value 32678 averages 16384)", nullptr},
    {cl::kScanType, "ScanType", Rule::Range, 0, 2, "0 single channel, 1 normal or 2 self-calibration", "--type"},
    {cl::kScanCodes + 0, "ScanCodes[0]", Rule::ScanCode, 0, 0, "", "--scan-list"},
    {cl::kScanCodes + 1, "ScanCodes[1]", Rule::ScanCode, 0, 0, "", "--scan-list"},
    {cl::kScanCodes + 2, "ScanCodes[2]", Rule::ScanCode, 0, 0, "", "--scan-list"},
    {cl::kScanCodes + 3, "ScanCodes[3]", Rule::ScanCode, 0, 0, "", "--scan-list"},
    {cl::kScanCodes + 4, "ScanCodes[4]", Rule::ScanCode, 0, 0, "", "--scan-list"},
    {cl::kScanCodes + 5, "ScanCodes[5]", Rule::ScanCode, 0, 0, "", "--scan-list"},
    {cl::kChannel, "Channel", Rule::Range, 0, 15, "0 to 15", nullptr},
    {cl::kSubChannel, "SubChannel", Rule::Range, 0, 15, "0 to 15", nullptr},
    {cl::kWordLength, "WordLength", Rule::Range, 2, 3, "2 (16 bits) or 3 (24 bits)", nullptr},
    {cl::kPolarity, "Polarity", Rule::Range, 0, 1, "0 unipolar or 1 bipolar", nullptr},
    {cl::kFilter, "Filter", Rule::Range, 0, 2, "0 (4 Hz), 1 (40 Hz) or 2 (400 Hz)", nullptr},
    {cl::kGain, "Gain", Rule::PowerOfTwo, 1, 128, "1, 2, 4, ... 128", "--gain"},
    {cl::kSampleRate, "SampleRate", Rule::SampleRate, 0, 0, kSampleRateRange, "--sample-rate"},
};

// 16 is free to mean "skip" because as a pair it would be FIRST 1 and LAST 0, which the order rule
// excludes. 19 is 1 * 16 + 3, codes 1 to 3; 32 would be 2 down to 0 and is refused.
constexpr const char* kScanCodeRange = "16 to skip the channel, or FIRST * 16 + LAST with control codes 0 <= FIRST <= LAST <= 15";

// The two rules for real numbers parse the text their own way and return from the switch. The rest
// need an integer: a scan code has its own test, and Range and PowerOfTwo share the bounds before
// the power-of-two test. Text that does not parse is refused under every rule.
bool FieldAccepts(const FileField& f, const std::string& text) {
    switch (f.rule) {
        case Rule::Interval: {
            const auto v = z90::ParseReal(text);
            return v && std::isfinite(*v) && *v > 0;
        }
        case Rule::SampleRate: {
            const auto v = z90::ParseSingle(text);
            return v && SampleRateAccepted(*v);
        }
        default: break;
    }
    const auto v = z90::ParseDecimal(text);
    if (!v) return false;
    if (f.rule == Rule::ScanCode) return ScanCodeAccepted(*v);
    if (*v < f.low || *v > f.high) return false;
    return f.rule != Rule::PowerOfTwo || PowerOfTwo(*v);
}

// Strips blanks and tabs only. A text of nothing else gives "", which FileError words as "no
// number" rather than showing empty quotes.
std::string Trimmed(const std::string& text) {
    const std::size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return text.substr(a, text.find_last_not_of(" \t") - a + 1);
}

std::string FileError(const std::string& path, int line, const char* name, const std::string& value,
                      const std::string& range) {
    return "the settings file '" + path + "' line " + std::to_string(line) + " (" + name + "): " +
           (value.empty() ? std::string("no number") : "'" + value + "'") + " is not " + range;
}

// Checks each line that z90log uses and no given option replaces.
bool CheckSettingsFile(const std::string& path, const std::string (&lines)[cl::kLines],
                       const std::vector<std::string>& given, std::string& error) {
    for (const FileField& f : kFileFields) {
        // A replaced line is not looked at, so a file with a bad Gain still serves when --gain is
        // given. --scan-list sets aside all six ScanCodes rows at once.
        if (f.option && std::find(given.begin(), given.end(), f.option) != given.end()) continue;
        const std::string& text = lines[f.line - 1];
        if (FieldAccepts(f, text)) continue;
        // The first bad line in table order ends the check, so one run reports one line.
        error = FileError(path, f.line, f.name, Trimmed(text), f.rule == Rule::ScanCode ? kScanCodeRange : f.range);
        return false;
    }
    return true;
}

}  // namespace

// The block every run starts from. ParseCommandLine sets CounterPreset to -1 again after storing a
// settings file, so the two places must agree.
DeviceBlock DefaultBlock() {
    DeviceBlock b{};
    // The call needs somewhere to put this value; nothing here uses it afterwards.
    int16_t localAverage = 1;
    z90::StoreDefaultConfiguration(&b, &localAverage);
    b.CounterPreset = -1;
    return b;
}

// Reads the entries from left to right into local codes, with 16 (skip) for each channel that is
// not named. "0:0-3,1:0" stores 0 * 16 + 3 = 3 for channel 0 and 0 for channel 1, and leaves 16
// for channels 2 to 5. A single code counts as both first and last. Channels may come in any
// order, but each only once.
bool ParseScanList(const std::string& text, DeviceBlock& block, std::string& error) {
    int16_t codes[6] = {16, 16, 16, 16, 16, 16};
    bool named[6] = {};
    const char* p = text.c_str();
    if (!*p) {
        error = "the scan list is empty";
        return false;
    }
    while (*p) {
        const char* entry = p;
        const char* comma = std::strchr(p, ',');
        // A copy of the whole entry for the messages, since p has moved into it by the time most
        // of the checks fail.
        const std::string piece(entry, comma ? static_cast<std::size_t>(comma - entry) : std::strlen(entry));
        auto bad = [&](const char* why) {
            error = "scan list entry '" + piece + "': " + why;
            return false;
        };
        // p[1] is read only when *p is a digit, so at worst it is the terminating NUL.
        if (*p < '0' || *p > '5' || p[1] != ':') return bad("expected CHANNEL:FIRST-LAST with a channel 0-5");
        const int channel = *p - '0';
        p += 2;
        int first = 0, last = 0;
        if (!TakeCode(p, first)) return bad("a control code is 0-15");
        last = first;
        if (*p == '-') {
            ++p;
            if (!TakeCode(p, last)) return bad("a control code is 0-15");
        }
        // After the codes only a comma or the end may stand, so blanks and trailing characters are
        // refused: "0:1 " fails here.
        if (*p != ',' && *p != '\0') return bad("expected CHANNEL:FIRST-LAST with a channel 0-5");
        if (last < first) return bad("the last control code comes before the first");
        if (named[channel]) return bad("the channel is named twice");
        named[channel] = true;
        codes[channel] = static_cast<int16_t>(first * 16 + last);
        if (*p == ',') {
            ++p;
            // Without this, "0:1," would end the loop at the NUL and pass as a complete list.
            if (!*p) return bad("nothing follows the comma");
        }
    }
    // The block is written only after the whole list has parsed, so a bad list leaves it as it
    // was. The point count is then brought in line with the new codes, which replace all six old
    // ones.
    for (int c = 0; c < 6; ++c) block.ScanCodes[c] = codes[c];
    z90::CountScanPoints(block);
    return true;
}

namespace {

// ---- The options -----------------------------------------------------------

using Apply = bool (*)(const std::string& value, Settings& s, std::string& why);

// One option: its name, its value's name and help, and how it sets the
// settings (false with the reason for a bad value).
struct OptionSpec {
    const char* name;
    // Shown in the help as the kind of value. Its first character is also read by BuildApp and
    // ParseCommandLine, so it is more than display text.
    const char* value;
    const char* group;
    const char* help;
    // nullptr for --config alone, which ParseCommandLine handles itself before any other option is
    // applied.
    Apply apply;
};

// Built at start-up from kBaudWords, and kOptions keeps a pointer into it. Objects in one file are
// initialised in the order they stand, so it must stay after kBaudWords and before kOptions.
const std::string kBaudHelp = kBaudWords + " (default " + std::to_string(kBaudRates[DefaultBlock().BaudCode]) + ")";

constexpr const char* kUnitGroup = "Settings of the unit (the settings file first, then the options)";
constexpr const char* kLogGroup = "Logging";
constexpr const char* kMqttGroup = "Publishing (MQTT, QoS 1, a persistent session)";

bool SetPort(const std::string& v, Settings& s, std::string& why) {
    long long n = 0;
    if (!ParseLong(v, 1, ADQ32_PORT_COUNT, n)) return why = "the port is " + kPortWords, false;
    // The block counts ports from 0: COM1 is stored as 0 and COM16 as 15. ParseCommandLine adds
    // the 1 back for the COM name.
    s.block.Port = static_cast<int16_t>(n - 1);
    return true;
}

bool SetBaud(const std::string& v, Settings& s, std::string& why) {
    long long n = 0;
    // The range only bounds the number; the rate must then equal one in the table. 9600 is found
    // at index 0 and stores code 0, while 9601 matches nothing and falls through to the error.
    if (ParseLong(v, 0, 1000000, n))
        for (int c = 0; c < ADQ32_BAUD_CODES; ++c)
            if (kBaudRates[c] == n) {
                s.block.BaudCode = static_cast<int16_t>(c);
                return true;
            }
    return why = "the rate is " + kBaudWords, false;
}

bool SetScanList(const std::string& v, Settings& s, std::string& why) { return ParseScanList(v, s.block, why); }

bool SetType(const std::string& v, Settings& s, std::string& why) {
    if (v == "normal") s.block.ScanType = ADQ32_SCAN_NORMAL;
    else if (v == "selfcal") s.block.ScanType = ADQ32_SCAN_SELFCAL;
    else if (v == "single") s.block.ScanType = ADQ32_SCAN_SINGLE;
    else return why = "the type is normal, selfcal or single", false;
    return true;
}

bool SetInterval(const std::string& v, Settings& s, std::string& why) {
    double x = 0;
    // 0 lies inside the parsed range, so a test of its own refuses it. Whether the unit can keep
    // the interval depends on the rest of the scan and is left to IntervalFitsEveryVersion.
    if (!ParseReal(v, 0.0, 1e6, x) || x <= 0) return why = "the interval is a number of seconds above 0", false;
    s.block.ScanInterval = x;
    return true;
}

bool SetSampleRate(const std::string& v, Settings& s, std::string& why) {
    double x = 0;
    // The wide range here keeps the later cast to float within bounds; SampleRateAccepted applies
    // the real limits.
    if (!ParseReal(v, 0.0, 1e6, x) || !SampleRateAccepted(x)) return why = std::string("the rate is ") + kSampleRateRange, false;
    s.block.SampleRate = static_cast<float>(x);
    return true;
}

bool SetGain(const std::string& v, Settings& s, std::string& why) {
    long long n = 0;
    // The range allows 12, the bit test does not. With 128 as the top, the cast to int16_t cannot
    // lose anything.
    if (!ParseLong(v, 1, 128, n) || !PowerOfTwo(n)) return why = "the gain is 1, 2, 4, 8, 16, 32, 64 or 128", false;
    s.block.Gain = static_cast<int16_t>(n);
    return true;
}

bool SetCount(const std::string& v, Settings& s, std::string& why) {
    long long n = 0;
    if (!ParseLong(v, 1, LLONG_MAX, n)) return why = "the count is a number of scans, 1 or more", false;
    s.count = n;
    return true;
}

bool SetOutput(const std::string& v, Settings& s, std::string& why) {
    if (v.empty()) return why = "give a file name, or - for standard output", false;
    s.output = v;
    return true;
}

bool SetFormat(const std::string& v, Settings& s, std::string& why) {
    if (v == "csv") s.format = Format::Csv;
    else if (v == "jsonl") s.format = Format::Jsonl;
    else if (v == "z90") s.format = Format::Z90;
    else return why = "the format is csv, jsonl or z90", false;
    return true;
}

bool SetRetryMax(const std::string& v, Settings& s, std::string& why) {
    double x = 0;
    // The top, 86400 seconds, is 24 hours.
    if (!ParseReal(v, 1.0, 86400.0, x)) return why = "the longest pause is 1 to 86400 seconds", false;
    s.retryMax = x;
    return true;
}

bool SetUnit(const std::string& v, Settings& s, std::string& why) { return SetUtf8Text(v, "the unit's name", s.unit, why); }

bool SetDevice(const std::string& v, Settings& s, std::string& why) {
    // CheckDeviceName writes its reason into this buffer, and the assignment to `why` copies it
    // out before the buffer goes.
    char reason[128];
    if (!CheckDeviceName(v.c_str(), reason, sizeof reason)) return why = reason, false;
    s.device = v;
    return true;
}

bool SetMqtt(const std::string& v, Settings& s, std::string& why) {
    // Parsed into a local, so the setting becomes present only for a URL that passed.
    // CheckMqttLogin takes its presence to mean that --mqtt was given.
    MqttTarget t;
    if (!ParseMqttUrl(v, t, why)) return false;
    s.mqtt = t;
    return true;
}

bool SetMqttId(const std::string& v, Settings& s, std::string& why) { return SetUtf8Text(v, "the client id", s.mqttId, why); }

bool SetMqttQueue(const std::string& v, Settings& s, std::string& why) {
    long long n = 0;
    if (!ParseLong(v, 1, 1000000, n)) return why = "the queue holds 1 to 1000000 messages", false;
    s.mqttQueue = static_cast<std::size_t>(n);
    return true;
}

bool SetMetrics(const std::string& v, Settings& s, std::string& why) {
    ListenAddress a;
    if (!ParseListenAddress(v, a, why)) return false;
    s.metrics = a;
    return true;
}

bool SetChannels(const std::string& v, Settings& s, std::string& why) {
    if (v.empty()) return why = "give a file name", false;
    // A FIFO or a device is refused, never waited on.
    struct stat st{};
    // stat does not open the file, so the kind is known before a read could block.
    if (::stat(v.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return why = "cannot read the channels file: " + WhyNotAFile(v, errno), false;
    return ReadChannelsFile(v, s.channels, why);
}

bool SetName(const std::string& v, Settings& s, std::string& why) { return ParseName(v, s.channels, why); }

bool SetScale(const std::string& v, Settings& s, std::string& why) { return ParseScale(v, s.channels, why); }

// Options that may be given again and again, each value kept.
bool Repeats(Apply apply) { return apply == SetName || apply == SetScale; }

bool SetMqttUser(const std::string& v, Settings& s, std::string& why) {
    return SetUtf8Text(v, "the user name", s.mqttLogin.user, why);
}

bool SetMqttPasswordFile(const std::string& v, Settings& s, std::string& why) {
    return ReadPasswordFile(v, s.mqttLogin.password, why);
}

// A file the client library is to read: there and readable now, so that a
// typo is a bad setting at once rather than a refusal at each connection.
bool ReadableFile(const std::string& v, std::string& out, std::string& why) {
    // access also succeeds for a directory the user may read; the content is left to the client
    // library.
    if (v.empty() || ::access(v.c_str(), R_OK) != 0) return why = "cannot read it: " + WhyNotAFile(v, errno), false;
    out = v;
    return true;
}

bool SetMqttCafile(const std::string& v, Settings& s, std::string& why) { return ReadableFile(v, s.mqttLogin.cafile, why); }
bool SetMqttCert(const std::string& v, Settings& s, std::string& why) { return ReadableFile(v, s.mqttLogin.cert, why); }
bool SetMqttKey(const std::string& v, Settings& s, std::string& why) { return ReadableFile(v, s.mqttLogin.key, why); }

constexpr const char* kDefaultDiscoveryPrefix = "homeassistant";

bool SetHaDiscovery(const std::string& v, Settings& s, std::string& why) {
    // The option given without a value arrives here as "", and so does an explicit empty value:
    // both mean the default prefix. The prefix begins the topics to publish to, so it must pass
    // the same check as one, which refuses + and # and a name such as $SYS.
    const std::string prefix = v.empty() ? kDefaultDiscoveryPrefix : v;
    if (!CheckPublishTopic(prefix, why)) return false;
    s.haDiscovery = prefix;
    return true;
}

// The order of the rows matters. --config must stay first, because ParseCommandLine reads its
// value at index 0. Options are applied from top to bottom whatever their order on the command
// line, so --channels must stand before --name and --scale for these to override the file.
const OptionSpec kOptions[] = {
    {"--config", "FILE", kUnitGroup, "the console's settings file (z90term.cfg)", nullptr},
    {"--port", "N", kUnitGroup, "COMN, 1-16 (default 1; COMN is the device --device or ADQ32_COMN names, else /dev/ttyS<N-1>)", SetPort},
    {"--device", "PATH", kUnitGroup,
     "the port's device, e.g. /dev/ttyUSB0 or rfc2217://HOST:PORT: sets ADQ32_COMN of --port's COMN for this run",
     SetDevice},
    {"--baud", "B", kUnitGroup, kBaudHelp.c_str(), SetBaud},
    {"--scan-list", "LIST", kUnitGroup,
     "channels and control codes, CHANNEL:FIRST-LAST or CHANNEL:CODE, comma-separated: 0:0-3,1:0 (default one point "
     "on each of channels 0 to 5)",
     SetScanList},
    {"--type", "T", kUnitGroup, "normal, selfcal or single (default normal); a single-channel scan takes a one-point scan list",
     SetType},
    {"--interval", "S", kUnitGroup,
     "seconds from one scan to the next (default 2); it is rounded to the unit's clock and must lie within the limits "
     "the unit gives for the scan, whatever its version",
     SetInterval},
    {"--sample-rate", "R", kUnitGroup, "conversions a second, 10 to 1027 (default 10)", SetSampleRate},
    {"--gain", "G", kUnitGroup, "1, 2, 4, ... 128 (default 1)", SetGain},
    {"--output", "FILE", kLogGroup,
     "append to FILE; - is standard output (default -). A csv file whose header names other columns is refused",
     SetOutput},
    {"--format", "F", kLogGroup,
     "csv (default: a header line, then time,unit_time,run,scan and one column of millivolts per reading), jsonl (one object "
     "per scan) or z90 (the console's data-file line)",
     SetFormat},
    {"--count", "N", kLogGroup, "stop after N scans (default: until stopped)", SetCount},
    {"--retry-max", "S", kLogGroup,
     "the longest pause between sign-on attempts while the unit is lost, 1-86400 s (default 60)", SetRetryMax},
    {"--unit", "NAME", kLogGroup, "the unit's name in messages (default COMN)", SetUnit},
    {"--channels", "FILE", kLogGroup,
     "the names and scales of reading positions, one 'name 0.3=inlet' or 'scale 0.3=0.1,-25,degC' a line; "
     "--name and --scale override it",
     SetChannels},
    {"--name", "POS=NAME", kLogGroup,
     "name the reading position CHANNEL.CODE (0.3=inlet) in the csv header, the JSON and the metrics; again for "
     "another position",
     SetName},
    {"--scale", "POS=F,O,UNIT", kLogGroup,
     "add F x mV + O in UNIT beside the position's millivolts (0.3=0.1,-25,degC); again for another position",
     SetScale},
    {"--metrics", "[HOST:]PORT", kLogGroup,
     "serve Prometheus metrics at http://HOST:PORT/metrics (HOST 127.0.0.1 by default)", SetMetrics},
    {"--mqtt", "mqtt://HOST[:PORT]/TOPIC", kMqttGroup, "publish each scan as one JSON message (default port 1883)", SetMqtt},
    {"--mqtt-id", "ID", kMqttGroup, "the client id of the session (default z90log-HOSTNAME-COMN)", SetMqttId},
    {"--mqtt-queue", "N", kMqttGroup,
     "scans kept while the broker is away, 1-1000000 (default 10000), and at most 64 MiB of them; beyond that the "
     "oldest are dropped and counted",
     SetMqttQueue},
    {"--mqtt-user", "NAME", kMqttGroup,
     "log in to the broker as NAME; the password comes from --mqtt-password-file or the environment's "
     "Z90LOG_MQTT_PASSWORD, never from the command line",
     SetMqttUser},
    {"--mqtt-password-file", "FILE", kMqttGroup,
     "the password in the first line of FILE, which other users must not be able to read", SetMqttPasswordFile},
    {"--mqtt-cafile", "FILE", kMqttGroup,
     "with mqtts://, the CA certificate that signs the broker's (default the system's, /etc/ssl/certs); the "
     "broker's certificate and host name are always checked",
     SetMqttCafile},
    {"--mqtt-cert", "FILE", kMqttGroup, "with mqtts://, a client certificate (PEM), with --mqtt-key", SetMqttCert},
    {"--mqtt-key", "FILE", kMqttGroup, "the client certificate's key (PEM, without a passphrase)", SetMqttKey},
    {"--ha-discovery", "[PREFIX]", kMqttGroup,
     "announce each reading as a Home Assistant sensor under PREFIX (default homeassistant), again whenever "
     "PREFIX/status says online",
     SetHaDiscovery},
};
constexpr std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

constexpr const char* kDescription =
    "Logs the scans of a Model Z90 unit, without a terminal, for as long as it runs: each scan is one line of the "
    "output, stamped with the time it arrived. A unit that is lost is signed on again by itself; the broker's absence "
    "loses nothing.";

constexpr const char* kFooter =
    "Signals: SIGINT and SIGTERM stop the unit, finish the output and end with status 0; SIGHUP opens the output "
    "file again (after it was rotated).\n"
    "Exit status: 0 when stopped or after --count scans, 1 when the output cannot be opened or written, 2 for a bad "
    "option, an unreadable settings file, a setting outside what the unit accepts, a scan interval outside the "
    "unit's limits, or a broker that refuses z90log for good (user name or password, not authorised, a certificate "
    "either side does not take, a host name mismatch).";

// The command line as the table gives it: each option's value, as text.
struct Words {
    // Runs parallel to kOptions: values[i] holds the texts given for kOptions[i], one for each
    // time the option was given.
    std::vector<std::string> values[kOptionCount];
    bool help = false, version = false;
};

// `text` wrapped at blanks to lines of at most `width` characters, each line
// after the first indented by `indent` blanks: the help fits 80 columns.
std::string Wrap(const std::string& text, std::size_t width, std::size_t indent) {
    // Each paragraph on its own.
    if (const std::size_t nl = text.find('\n'); nl != std::string::npos)
        return Wrap(text.substr(0, nl), width, indent) + "\n" + Wrap(text.substr(nl + 1), width, indent);
    // Fills each line greedily. With width 5 and indent 2, "aa bb cc" gives "aa bb", since 2 + 1 +
    // 2 is not above 5, and then "cc" after two blanks. The indent is not counted in the width.
    std::string out, line;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // A word longer than the width is not broken: with an empty line this test is skipped, and
        // the word takes a line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    return out + line;
}

// Where the help's descriptions begin, and the width they are wrapped to.
constexpr std::size_t kHelpColumn = 34;
// BuildApp gives descriptions the room right of the column, 80 - 34 = 46 characters.
constexpr std::size_t kHelpWidth = 80;

// The app keeps references to the fields of `w` and writes the parsed values through them, so `w`
// must live at least as long as the app. Both callers declare it first.
std::unique_ptr<CLI::App> BuildApp(Words& w) {
    auto app = std::make_unique<CLI::App>(Wrap(kDescription, kHelpWidth, 0), "z90log");
    // Called without a name, this removes the library's own help flag, which would end parsing
    // with an exception. The flag added below only sets w.help, and the caller decides what to do.
    app->set_help_flag();
    app->footer(Wrap(kFooter, kHelpWidth, 0));
    app->get_formatter()->column_width(kHelpColumn);
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        const std::string help = Wrap(kOptions[i].help, kHelpWidth - kHelpColumn, 0);
        auto* o = app->add_option(kOptions[i].name, w.values[i], help)
                      ->type_name(kOptions[i].value)
                      ->group(kOptions[i].group)
                      ->allow_extra_args(false)
                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        // A value in brackets may be left out.
        if (kOptions[i].value[0] == '[') o->expected(0, 1);
        else o->expected(1);
    }
    app->add_flag("-h,--help", w.help, "this text");
    app->add_flag("-V,--version", w.version, "the program's version");
    return app;
}

// The points a scan of the block's codes has, for the names and for the
// file's PointsPerScan.
bool CheckScanPoints(const Settings& s, bool fromFile, std::string& error) {
    const DeviceBlock& b = s.block;
    // A single-channel scan measures Channel and SubChannel, so the number of points in the scan
    // list does not bear on it.
    if (b.ScanType == ADQ32_SCAN_SINGLE) return true;
    const int points = z90::ScanListPoints(b);
    // The file holds both the codes and their count, and the two must agree: codes that give 5
    // points beside a PointsPerScan of 6 are refused, with both numbers in the message.
    if (fromFile && b.PointsPerScan != points) {
        error = "the settings file '" + s.configPath + "' line " + std::to_string(z90::config_line::kPointsPerScan) +
                " (PointsPerScan): '" + std::to_string(b.PointsPerScan) + "' is not " + std::to_string(points) +
                ", the points its scan codes give";
        return false;
    }
    // A list that skips all six channels, six times 16, parses line by line but leaves nothing to
    // measure.
    if (points < 1) {
        error = "the scan list has no point";
        return false;
    }
    return true;
}

// The login and TLS options go together with the URL: nothing given is left
// unused in silence.
template <typename Given>
bool CheckMqttLogin(Settings& s, Given isGiven, std::string& error) {
    MqttLogin& l = s.mqttLogin;
    // The file wins over the environment, which is not even read when the option is given. A
    // variable that is set but empty counts as no password.
    if (!isGiven("--mqtt-password-file")) {
        const char* env = std::getenv(kMqttPasswordVariable);
        if (env && *env) l.password = env;
    }
    for (const char* option : {"--mqtt-user", "--mqtt-password-file", "--mqtt-cafile", "--mqtt-cert", "--mqtt-key",
                               "--ha-discovery"})
        if (isGiven(option) && !s.mqtt) return error = std::string(option) + " needs --mqtt", false;
    // From here on a broker is known. A password in the environment without --mqtt ends here
    // without an error, as the variable may be set for other runs.
    if (!s.mqtt) return true;
    // The reverse, a user name without a password, is accepted. The message names the source the
    // password came from.
    if (!l.password.empty() && l.user.empty())
        return error = std::string("a password (from ") +
                       (isGiven("--mqtt-password-file") ? "--mqtt-password-file" : kMqttPasswordVariable) +
                       ") needs --mqtt-user",
               false;
    for (const char* option : {"--mqtt-cafile", "--mqtt-cert", "--mqtt-key"})
        if (isGiven(option) && !s.mqtt->tls)
            return error = std::string(option) + " needs an mqtts:// broker (TLS)", false;
    // ReadableFile refuses an empty name, so an empty field here means that the option was not
    // given.
    if (l.cert.empty() != l.key.empty()) return error = "--mqtt-cert and --mqtt-key go together", false;
    return true;
}

}  // namespace

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that it can be
    // refused below instead of hanging the start. O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return error = "cannot read it: " + WhyNotAFile(path, errno), false;
    struct stat st{};
    std::string text;
    // fstat asks about the descriptor that is read next, so the kind and mode belong to that very
    // file even if the path is replaced meanwhile.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) error = "it is not a regular file";
    else if (st.st_mode & S_IROTH) error = "every user may read it; make it readable by its owner (and group) only, chmod o-r", ok = false;
    char chunk[4096];
    // Reads until the first line is complete or clearly too long. The bound is one above the
    // longest password, so 65535 bytes followed by "\r\n" can still be read to the line's end.
    while (ok && text.find('\n') == std::string::npos && text.size() <= 65536) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            error = std::string("cannot read it: ") + std::strerror(errno);
            ok = false;
        }
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return false;
    // Without a newline find gives npos, and the whole text is the line.
    text = text.substr(0, text.find('\n'));
    // Drops the carriage return of a file with CRLF line ends, which would otherwise become part
    // of the password.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) return error = "its first line is empty", false;
    if (text.size() > 65535) return error = "its first line is longer than 65535 bytes", false;
    password = text;
    return true;
}

// `asked` is the interval as the user gave it, `counted` the one the unit's clock can keep; both
// are shown because rounding alone can carry an interval over a limit.
std::string IntervalOutsideLimits(double asked, double counted, double shortest, double longest) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "the scan interval %g s (%.6f s on the unit's clock) is outside the limits for this scan: %.6f to "
                  "%.6f s",
                  asked, counted, shortest, longest);
    return text;
}

// Tries the scan against one version on each side of 100, 0 and 101, and fails on the first that
// does not take it. An interval that passes suits the unit whichever clock it has.
bool IntervalFitsEveryVersion(const DeviceBlock& block, std::string& error) {
    // The unit's clock and its longest count differ above version 100.
    for (const int16_t version : {int16_t{0}, int16_t{101}}) {
        // CheckScanTime works on a copy, so `block` stays as given: each version starts from the
        // same values, and the original can be compared with the result.
        DeviceBlock b = block;
        b.Version = version;
        double longest = 0, shortest = 0;
        if (CheckScanTime(&b, &longest, &shortest) == 1) continue;
        // When the averaging comes back unchanged, the interval is what does not fit. A changed
        // value means that the averaging asked for cannot fit at any interval, so the message
        // names the averaging instead.
        if (b.RemoteAveraging == block.RemoteAveraging) {
            error = IntervalOutsideLimits(block.ScanInterval, b.ScanInterval, shortest, longest);
            return false;
        }
        char text[256];
        std::snprintf(text, sizeof text,
                      "the remote averaging %u is too long for this scan: it takes at least %.6f s, above the "
                      "unit's longest interval %.6f s",
                      static_cast<unsigned>(block.RemoteAveraging), shortest, longest);
        error = text;
        return false;
    }
    return true;
}

bool ParseCommandLine(const std::vector<std::string>& args, Settings& out, std::string& error) {
    // The parser would take the word after an option as its value even when
    // it is another option: "--output --count 1" names no file.
    auto isOption = [](const std::string& word) {
        // The flags are not in kOptions and are named here by hand; another flag added in BuildApp
        // needs its place here too.
        bool known = word == "-h" || word == "--help" || word == "-V" || word == "--version";
        for (const OptionSpec& o : kOptions) known = known || word == o.name;
        return known;
    };
    auto takesNoValue = [](const std::string& word) {
        for (const OptionSpec& o : kOptions)
            if (word == o.name) return o.value[0] == '[';
        return false;
    };
    // Only a whole word that is an option counts, so "--output=x" is passed over. The next word is
    // cut at "=", so "--output --count=1" is caught like "--output --count 1". The last word has
    // no successor and is left to the parser.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] != "-h" && !takesNoValue(args[i]) && args[i] != "-V" && args[i].rfind("--", 0) == 0 && isOption(args[i]) &&
            args[i] != "--help" && args[i] != "--version" && isOption(args[i + 1].substr(0, args[i + 1].find('=')))) {
            error = args[i] + " needs a value before the option " + args[i + 1] + " (see z90log --help)";
            return false;
        }
    Words w;
    auto app = BuildApp(w);
    // This form of parse takes its arguments from the back of the vector, so they are handed over
    // last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app->parse(reversed);
    } catch (const CLI::ParseError& e) {
        error = std::string(e.what()) + " (see z90log --help)";
        return false;
    }
    Settings s;
    s.block = DefaultBlock();
    s.help = w.help;
    s.version = w.version;
    // Returns before any file is read or value checked, so "--help --port 99" still gives the
    // help. Words the parser itself refuses have already failed above.
    if (s.help || s.version) {
        out = s;
        return true;
    }

    // The names given, however often. The checks below use them to tell a value the user chose
    // from a default that happens to equal it.
    std::vector<std::string> given;
    for (std::size_t i = 0; i < kOptionCount; ++i)
        if (app->count(kOptions[i].name) > 0) given.push_back(kOptions[i].name);
    auto isGiven = [&](const char* name) { return std::find(given.begin(), given.end(), name) != given.end(); };

    if (isGiven("--config")) {
        // With --config given twice, the last one counts.
        s.configPath = w.values[0].back();
        std::string lines[z90::config_line::kLines];
        int16_t localAverage = 1;
        if (s.configPath.empty() || !z90::ReadConfigurationLines(s.configPath, lines)) {
            error = "cannot read the settings file '" + s.configPath + "': " + WhyNotAFile(s.configPath, errno);
            return false;
        }
        // The lines are stored first and checked after, as raw text; when the check fails, the
        // filled block is dropped together with `s`.
        z90::StoreConfigurationLines(lines, &s.block, &localAverage);
        if (!CheckSettingsFile(s.configPath, lines, given, error)) return false;
        s.block.CounterPreset = -1;
    }

    for (std::size_t i = 0; i < kOptionCount; ++i) {
        if (!kOptions[i].apply || app->count(kOptions[i].name) == 0) continue;
        // An option whose value may be left out, given without one.
        if (w.values[i].empty()) w.values[i].push_back("");
        // The last of an option given twice counts, unless it repeats.
        const std::size_t from = Repeats(kOptions[i].apply) ? 0 : w.values[i].size() - 1;
        // An option that must keep all its values has to be named in Repeats. For the others,
        // earlier values are not even checked: "--gain 3 --gain 4" is accepted as 4.
        for (std::size_t k = from; k < w.values[i].size(); ++k) {
            const std::string& value = w.values[i][k];
            std::string why;
            if (!kOptions[i].apply(value, s, why)) {
                // A broker URL is not shown back: it may hold a password.
                error = std::string(kOptions[i].name) + (kOptions[i].apply == SetMqtt ? "" : " " + value) + ": " + why;
                return false;
            }
        }
    }

    // A single-channel scan measures Channel and SubChannel: a one-point
    // scan list names them.
    if (s.block.ScanType == ADQ32_SCAN_SINGLE) {
        int points = 0;
        for (int c = 0; c < 6; ++c) {
            const int code = s.block.ScanCodes[c];
            const int p = z90::ChannelPoints(code);
            if (p > 0) {
                points += p;
                s.block.Channel = static_cast<int16_t>(c);
                // A single code has equal halves, so the division gives it back: "2:5" is stored
                // as 5 * 16 + 5 = 85 for channel 2, and 85 / 16 is 5.
                s.block.SubChannel = static_cast<int16_t>(code / 16);
            }
        }
        if (isGiven("--scan-list") && points != 1) {
            error = "a single-channel scan takes a scan list of one point, such as 2:5";
            return false;
        }
    }
    // With --scan-list the codes no longer come from the file, so its PointsPerScan is not held
    // against them.
    if (!CheckScanPoints(s, !s.configPath.empty() && !isGiven("--scan-list"), error)) return false;
    if (!CheckChannels(s.channels, s.block, error)) return false;

    if (!CheckMqttLogin(s, isGiven, error)) return false;

    const std::string com = "COM" + std::to_string(s.block.Port + 1);
    if (s.unit.empty()) s.unit = com;
    if (s.mqttId.empty()) {
        char host[256] = "";
        // The buffer starts zeroed and its last byte is withheld, so the name ends in a NUL even
        // when it is cut short. If the call fails, the text stays empty and "host" stands in.
        gethostname(host, sizeof host - 1);
        s.mqttId = std::string("z90log-") + (*host ? host : "host") + "-" + com;
        // Only the id built here needs the check, since SetMqttId has already made it for one the
        // user gave. On a host named lab with COM1 the id is z90log-lab-COM1, the same at each
        // start, which is what lets the broker find the persistent session again.
        if (!ValidUtf8(s.mqttId)) {
            error = "the host name does not make a client id; give --mqtt-id";
            return false;
        }
    }
    out = s;
    return true;
}

std::string HelpText() {
    // Nothing is parsed into these; the app only needs fields to refer to while it writes its
    // help.
    Words w;
    return BuildApp(w)->help();
}

}  // namespace z90log
