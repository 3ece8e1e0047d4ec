// z90log's command line: the unit's settings (from the console's settings
// file and then the options), the output and the broker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adq32.h"
#include "channels.h"
#include "metrics.h"
#include "mqtt_url.h"

namespace z90log {

enum class Format { Csv, Jsonl, Z90 };

struct Settings {
    DeviceBlock block{};          // what SignOn, StartScanning and GetOneScan get
    std::string configPath;       // --config, "" for none
    std::string device;           // --device, "" for the one ADQ32_COMn names
    std::string output = "-";     // --output, "-" standard output
    Format format = Format::Csv;
    long long count = -1;         // --count, -1 until stopped
    double retryMax = 60.0;       // --retry-max, seconds
    std::string unit;             // --unit, the name in messages (default COMn)
    std::optional<MqttTarget> mqtt;
    std::string mqttId;           // --mqtt-id (default z90log-HOST-COMn)
    std::size_t mqttQueue = 10000;
    std::optional<ListenAddress> metrics;  // --metrics
    ChannelSettings channels;     // --channels, then --name and --scale
    MqttLogin mqttLogin;          // --mqtt-user, --mqtt-password-file or Z90LOG_MQTT_PASSWORD, TLS files
    std::optional<std::string> haDiscovery;  // --ha-discovery, the prefix
    bool help = false;
    bool version = false;  // --version, -V
};

// The block as z90log starts from without a settings file: the console's
// defaults, CounterPreset -1, a one-point scan of channel 0 code 0 left as
// the file gives it.
DeviceBlock DefaultBlock();

// --scan-list "0:0-3,1:0": channel (0-5) and its first and last control
// code (0-15), or one code. Fills ScanCodes (16 for a channel not named)
// and PointsPerScan. false with a reason for a bad list.
bool ParseScanList(const std::string& text, DeviceBlock& block, std::string& error);

// The environment variable that may hold the broker's password.
inline constexpr const char* kMqttPasswordVariable = "Z90LOG_MQTT_PASSWORD";

// The password in the file's first line, without its line end. Refused: a
// file that is not a regular file, one that every user may read, an empty
// first line. false with a reason that never holds the password.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error);

// Parses argv[1..]. The settings file named by --config is read first,
// whatever its place on the line, and the other options override it. Every
// value the file gives for a setting that no option replaces is checked
// against what the unit accepts. false with a message for a bad option, an
// unreadable file or a value out of range (the file's name, the line, the
// value and the range).
bool ParseCommandLine(const std::vector<std::string>& args, Settings& out, std::string& error);

// Whether the scan interval lies within the unit's limits for this scan
// whatever the unit's version (known only after a sign-on); false with the
// limits that refuse it.
bool IntervalFitsEveryVersion(const DeviceBlock& block, std::string& error);

// Why an interval is refused: the one asked for, as the unit counts it, and
// the limits CheckScanTime gave.
std::string IntervalOutsideLimits(double asked, double counted, double shortest, double longest);

// The --help text, made from the table of options.
std::string HelpText();

}  // namespace z90log
