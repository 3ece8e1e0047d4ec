// The reading positions of a scan and what the user calls them: a position
// is CHANNEL.CODE ("0.3" is channel 0, control code 3), or "offset" and
// "fullscale" for a self-calibration scan's own readings. A position may
// have a name (--name 0.3=inlet) and a linear value in an engineering unit
// beside its millivolts (--scale 0.3=0.1,-25,degC: 0.1 degC per mV, less 25).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adq32.h"

namespace z90log {

struct Scale {
    double factor = 1.0;  // engineering units per millivolt
    double offset = 0.0;  // engineering units at 0 mV
    std::string unit;     // "degC"
    double Apply(double mv) const { return mv * factor + offset; }
};

// What --name, --scale and --channels give, keyed by position ("0.3").
struct ChannelSettings {
    std::map<std::string, std::string> names;
    std::map<std::string, Scale> scales;
};

// One reading of a scan, in arrival order.
struct Point {
    std::string position;      // "0.3", "offset", "fullscale"
    int channel = -1, code = -1;  // -1 for the calibration readings
    std::string name;          // "" when not named
    std::optional<Scale> scale;
    // Its column in a csv header: the name, else "ch0.3" (or "offset").
    std::string Column() const;
};

// The readings a scan of `block` gives, with their names and scales.
std::vector<Point> ScanPoints(const DeviceBlock& block, const ChannelSettings& channels = {});

// "0.3=inlet" and "0.3=0.1,-25,degC" into `channels` (a later one for the
// same position replaces the earlier). false with the reason for a bad
// position, a name or unit that is not 1-64 bytes of UTF-8 free of control
// characters, commas, quotes and backslashes, or a factor that is zero or
// not finite.
bool ParseName(const std::string& text, ChannelSettings& channels, std::string& error);
bool ParseScale(const std::string& text, ChannelSettings& channels, std::string& error);

// The settings file of --channels: one "name POSITION=NAME" or
// "scale POSITION=FACTOR,OFFSET,UNIT" a line; blank lines and lines that
// start with '#' are skipped. false with the file, the line and the reason.
bool ReadChannelsFile(const std::string& path, ChannelSettings& channels, std::string& error);

// Whether each named or scaled position is one the scan reads, and no two
// columns of the csv header are the same. false with the reason.
bool CheckChannels(const ChannelSettings& channels, const DeviceBlock& block, std::string& error);

}  // namespace z90log
