#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "config.h"
#include "file_kind.h"

namespace z90log {

namespace {

constexpr long kBaudRates[6] = {9600, 4800, 2400, 1200, 600, 300};

bool ParseLong(const std::string& text, long long low, long long high, long long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

bool ParseReal(const std::string& text, double low, double high, double& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < low || v > high) return false;
    out = v;
    return true;
}

// A control code 0-15 at the front of `text`; advances past it.
bool TakeCode(const char*& p, int& code) {
    if (*p < '0' || *p > '9') return false;
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > 15) return false;
    }
    code = v;
    return true;
}

}  // namespace

DeviceBlock DefaultBlock() {
    DeviceBlock b{};
    int16_t localAverage = 1;
    z90::StoreDefaultConfiguration(&b, &localAverage);
    b.CounterPreset = -1;
    return b;
}

int ReadingsPerScan(const DeviceBlock& b) {
    if (b.ScanType == ADQ32_SCAN_SINGLE) return 1;
    return b.PointsPerScan + (b.ScanType == ADQ32_SCAN_SELFCAL ? 2 : 0);
}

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
        const std::string piece(entry, comma ? static_cast<std::size_t>(comma - entry) : std::strlen(entry));
        auto bad = [&](const char* why) {
            error = "scan list entry '" + piece + "': " + why;
            return false;
        };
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
        if (*p != ',' && *p != '\0') return bad("expected CHANNEL:FIRST-LAST with a channel 0-5");
        if (last < first) return bad("the last control code comes before the first");
        if (named[channel]) return bad("the channel is named twice");
        named[channel] = true;
        codes[channel] = static_cast<int16_t>(first * 16 + last);
        if (*p == ',') {
            ++p;
            if (!*p) return bad("nothing follows the comma");
        }
    }
    int points = 0;
    for (int c = 0; c < 6; ++c) {
        block.ScanCodes[c] = codes[c];
        if (named[c]) points += (codes[c] % 16) - (codes[c] / 16) + 1;
    }
    block.PointsPerScan = static_cast<int16_t>(points);
    return true;
}

bool ParseCommandLine(const std::vector<std::string>& args, Settings& out, std::string& error) {
    Settings s;
    s.block = DefaultBlock();
    std::vector<std::pair<std::string, std::string>> options;

    // Options take their value as the next word or after '='.
    const char* const withValue[] = {"--config", "--port", "--baud", "--scan-list", "--type", "--interval",
                                     "--sample-rate", "--gain", "--count", "--output", "--format", "--retry-max",
                                     "--unit", "--mqtt", "--mqtt-id", "--mqtt-queue"};
    auto known = [&](const std::string& name) {
        for (const char* w : withValue)
            if (name == w) return true;
        return false;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        if (name == "-h" || name == "--help") {
            s.help = true;
            continue;
        }
        if (name == "--version") {
            s.version = true;
            continue;
        }
        const std::size_t eq = name.rfind("--", 0) == 0 ? name.find('=') : std::string::npos;
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (!known(name)) {
            error = "unknown option '" + name + "' (see z90log --help)";
            return false;
        }
        if (eq == std::string::npos) {
            if (i + 1 >= args.size()) {
                error = "option " + name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (name == "--config")
            s.configPath = value;
        else
            options.emplace_back(name, value);
    }
    if (s.help || s.version) {
        out = s;
        return true;
    }

    if (!s.configPath.empty()) {
        int16_t localAverage = 1;
        if (access(s.configPath.c_str(), R_OK) != 0 || z90::ReadConfiguration(&s.block, &localAverage, s.configPath) != 1) {
            error = "cannot read the settings file '" + s.configPath + "': " + WhyNotAFile(s.configPath, errno);
            return false;
        }
        s.block.CounterPreset = -1;
    }

    for (const auto& option : options) {
        // Named copies, not a structured binding: clang 14 cannot capture one.
        const std::string& name = option.first;
        const std::string& value = option.second;
        auto bad = [&](const std::string& what) {
            error = name + " " + value + ": " + what;
            return false;
        };
        long long n = 0;
        double x = 0;
        if (name == "--port") {
            if (!ParseLong(value, 1, 16, n)) return bad("the port is COM1 to COM16, give 1-16");
            s.block.Port = static_cast<int16_t>(n - 1);
        } else if (name == "--baud") {
            int code = -1;
            if (ParseLong(value, 0, 1000000, n))
                for (int c = 0; c < 6; ++c)
                    if (kBaudRates[c] == n) code = c;
            if (code < 0) return bad("the rate is 9600, 4800, 2400, 1200, 600 or 300");
            s.block.BaudCode = static_cast<int16_t>(code);
        } else if (name == "--scan-list") {
            std::string why;
            if (!ParseScanList(value, s.block, why)) return bad(why);
        } else if (name == "--type") {
            if (value == "normal") s.block.ScanType = ADQ32_SCAN_NORMAL;
            else if (value == "selfcal") s.block.ScanType = ADQ32_SCAN_SELFCAL;
            else if (value == "single") s.block.ScanType = ADQ32_SCAN_SINGLE;
            else return bad("the type is normal, selfcal or single");
        } else if (name == "--interval") {
            if (!ParseReal(value, 0.0, 1e6, x) || x <= 0) return bad("the interval is a number of seconds above 0");
            s.block.ScanInterval = x;
        } else if (name == "--sample-rate") {
            if (!ParseReal(value, 0.0, 19531.25, x) || x <= 0) return bad("the rate is above 0 and at most 19531.25 a second");
            s.block.SampleRate = static_cast<float>(x);
        } else if (name == "--gain") {
            if (!ParseLong(value, 1, 128, n) || (n & (n - 1)) != 0) return bad("the gain is 1, 2, 4, 8, 16, 32, 64 or 128");
            s.block.Gain = static_cast<int16_t>(n);
        } else if (name == "--count") {
            if (!ParseLong(value, 1, INT64_MAX, n)) return bad("the count is a number of scans, 1 or more");
            s.count = n;
        } else if (name == "--output") {
            if (value.empty()) return bad("give a file name, or - for standard output");
            s.output = value;
        } else if (name == "--format") {
            if (value == "csv") s.format = Format::Csv;
            else if (value == "jsonl") s.format = Format::Jsonl;
            else if (value == "z90") s.format = Format::Z90;
            else return bad("the format is csv, jsonl or z90");
        } else if (name == "--retry-max") {
            if (!ParseReal(value, 1.0, 86400.0, x)) return bad("the longest pause is 1 to 86400 seconds");
            s.retryMax = x;
        } else if (name == "--unit") {
            if (value.empty()) return bad("the unit's name is empty");
            s.unit = value;
        } else if (name == "--mqtt") {
            MqttTarget t;
            std::string why;
            if (!ParseMqttUrl(value, t, why)) {
                error = name + ": " + why;  // the reason shows the URL without a password
                return false;
            }
            s.mqtt = t;
        } else if (name == "--mqtt-id") {
            if (value.empty() || value.size() > 65535) return bad("the client id is 1 to 65535 characters");
            s.mqttId = value;
        } else if (name == "--mqtt-queue") {
            if (!ParseLong(value, 1, 1000000, n)) return bad("the queue holds 1 to 1000000 messages");
            s.mqttQueue = static_cast<std::size_t>(n);
        }
    }

    // The library's port table has 16 slots; only the file can name another.
    if (s.block.Port < 0 || s.block.Port > 15) {
        error = "the settings file '" + s.configPath + "' names the port COM" + std::to_string(s.block.Port + 1) +
                "; give --port 1-16";
        return false;
    }

    // A single-channel scan measures Channel and SubChannel: a one-point
    // scan list names them.
    if (s.block.ScanType == ADQ32_SCAN_SINGLE) {
        int points = 0;
        for (int c = 0; c < 6; ++c) {
            const int code = s.block.ScanCodes[c];
            const int p = (code % 16) - (code / 16) + 1;
            if (p > 0) {
                points += p;
                s.block.Channel = static_cast<int16_t>(c);
                s.block.SubChannel = static_cast<int16_t>(code / 16);
            }
        }
        for (const auto& [name, value] : options)
            if (name == "--scan-list" && points != 1) {
                error = "a single-channel scan takes a scan list of one point, such as 2:5";
                return false;
            }
    }
    if (s.block.ScanType != ADQ32_SCAN_SINGLE && s.block.PointsPerScan < 1) {
        error = "the scan list has no point";
        return false;
    }
    const std::string com = "COM" + std::to_string(s.block.Port + 1);
    if (s.unit.empty()) s.unit = com;
    if (s.mqttId.empty()) {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        s.mqttId = std::string("z90log-") + (*host ? host : "host") + "-" + com;
    }
    out = s;
    return true;
}

const char* HelpText() {
    return R"(Usage: z90log [options]

Logs the scans of a Model Z90 unit, without a terminal, for as long as it
runs: each scan is one line of the output, stamped with the time it arrived.
A unit that is lost is signed on again by itself; the broker's absence loses
nothing.

Settings of the unit (the settings file first, then the options):
  --config FILE          the console's settings file (z90term.cfg)
  --port N               COMN, 1-16 (default 1; COMN is the device in
                         ADQ32_COMN, else /dev/ttyS<N-1>)
  --baud B               9600, 4800, 2400, 1200, 600 or 300 (default 9600)
  --scan-list LIST       channels and control codes, CHANNEL:FIRST-LAST or
                         CHANNEL:CODE, comma-separated: 0:0-3,1:0 (default one
                         point on each of channels 0 to 5)
  --type T               normal, selfcal or single (default normal); a
                         single-channel scan takes a one-point scan list
  --interval S           seconds from one scan to the next (default 2); it is
                         rounded to the unit's clock and must lie within the
                         limits the unit gives for the scan
  --sample-rate R        conversions a second (default 10)
  --gain G               1, 2, 4, ... 128 (default 1)

Logging:
  --output FILE          append to FILE; - is standard output (default -)
  --format F             csv (default: a header line, then time,scan and one
                         column of millivolts per reading), jsonl (one object
                         per scan) or z90 (the console's data-file line)
  --count N              stop after N scans (default: until stopped)
  --retry-max S          the longest pause between sign-on attempts while the
                         unit is lost, 1-86400 s (default 60)
  --unit NAME            the unit's name in messages (default COMN)

Publishing (MQTT, QoS 1, a persistent session):
  --mqtt mqtt://HOST[:PORT]/TOPIC
                         publish each scan as one JSON message (default port
                         1883)
  --mqtt-id ID           the client id of the session (default
                         z90log-HOSTNAME-COMN)
  --mqtt-queue N         scans kept while the broker is away, 1-1000000
                         (default 10000), and at most 64 MiB of them; beyond
                         that the oldest are dropped and counted

  -h, --help             this text
  --version              the program's version

Signals: SIGINT and SIGTERM stop the unit, finish the output and end with
status 0; SIGHUP opens the output file again (after it was rotated).
Exit status: 0 when stopped or after --count scans, 1 when the output cannot
be opened or written, 2 for a bad option, an unreadable settings file or a
scan interval outside the unit's limits.
)";
}

}  // namespace z90log
