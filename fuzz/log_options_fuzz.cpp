// Reads arbitrary bytes as z90log's command line, one argument per
// NUL-separated piece. Whatever it holds, a line that parses gives settings
// the unit and the broker accept, and one that does not gives a reason. A
// settings file is the config target's: a line that names one is left out,
// so that no file of this machine is read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adq32.h"
#include "options.h"
#include "scan_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    if (size == 0) args.clear();
    for (const auto& a : args)
        if (a.find("config") != std::string::npos) return 0;

    z90log::Settings s;
    std::string error;
    if (!z90log::ParseCommandLine(args, s, error)) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    if (s.help || s.version) return 0;
    const DeviceBlock& b = s.block;
    if (b.Port < 0 || b.Port > 15) __builtin_trap();
    if (b.BaudCode < 0 || b.BaudCode > 5) __builtin_trap();
    if (b.Gain < 1 || b.Gain > 128 || (b.Gain & (b.Gain - 1)) != 0) __builtin_trap();
    if (b.ScanType != ADQ32_SCAN_NORMAL && b.ScanType != ADQ32_SCAN_SELFCAL && b.ScanType != ADQ32_SCAN_SINGLE)
        __builtin_trap();
    if (b.ScanType != ADQ32_SCAN_SINGLE && b.PointsPerScan < 1) __builtin_trap();
    const int readings = z90::ReadingsPerScan(b);
    if (readings < 1 || readings > 6 * 16 + 2) __builtin_trap();
    if (!(b.ScanInterval > 0) || !(b.SampleRate > 0)) __builtin_trap();
    if (s.count == 0 || s.count < -1) __builtin_trap();
    if (!(s.retryMax >= 1.0 && s.retryMax <= 86400.0)) __builtin_trap();
    if (s.output.empty() || s.unit.empty() || s.mqttId.empty() || s.mqttId.size() > 65535) __builtin_trap();
    if (s.mqttQueue < 1 || s.mqttQueue > 1000000) __builtin_trap();
    if (s.mqtt) {
        std::string why;
        if (s.mqtt->host.empty() || s.mqtt->port < 1 || s.mqtt->port > 65535) __builtin_trap();
        if (!z90log::CheckPublishTopic(s.mqtt->topic, why)) __builtin_trap();
    }
    return 0;
}
