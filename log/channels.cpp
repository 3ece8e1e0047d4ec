/*
 * Turns the user's names and scales into checked settings and lays them over the readings a scan
 * delivers. Settings come in through ParseName and ParseScale, directly or line by line out of a
 * file, and gather in one ChannelSettings keyed by position. ScanPoints expands the scan's setup
 * into points in arrival order and looks each channel position up there. CheckChannels belongs
 * after the last setting, since it compares the whole collection with the scan and with the csv
 * header.
 */
#include "channels.h"

#include <mosquitto.h>

#include <cmath>
#include <fstream>
#include <set>

#include "numbers.h"
#include "record.h"

namespace z90log {

namespace {

std::string PositionOf(int channel, int code) { return std::to_string(channel) + "." + std::to_string(code); }

// "C.K" with a channel 0-5 and a control code 0-15, as written: no sign,
// no space, no leading zero.
bool ValidPosition(const std::string& p) {
    // The 96 accepted spellings are built once, on the first call, and matched as whole strings,
    // so "0.3" passes while "0.03", "+0.3" and "6.0" fail. "offset" and "fullscale" are not among
    // them, so the calibration readings take no name or scale from the user.
    static const std::set<std::string> all = [] {
        std::set<std::string> s;
        for (int c = 0; c < 6; ++c)
            for (int k = 0; k < 16; ++k) s.insert(PositionOf(c, k));
        return s;
    }();
    return all.count(p) > 0;
}

// Goes into a csv column, a JSON string and a Prometheus label as it is.
bool ValidLabel(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    if (mosquitto_validate_utf8(text.c_str(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS) return false;
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f || c == ',' || c == '"' || c == '\\') return false;
    return text.front() != ' ' && text.back() != ' ';
}

constexpr const char* kLabelRule = "1 to 64 bytes of UTF-8 without control characters, commas, quotes or backslashes";

// "POSITION=REST"; false with the reason.
bool SplitSetting(const std::string& text, const char* form, std::string& position, std::string& rest,
                  std::string& error) {
    // Only the first '=' splits, so "0.3=a=b" gives the position 0.3 and the name a=b.
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) return error = std::string("expected ") + form, false;
    position = text.substr(0, eq);
    rest = text.substr(eq + 1);
    if (!ValidPosition(position))
        return error = "'" + position + "' is no position: give CHANNEL.CODE, a channel 0-5 and a code 0-15", false;
    return true;
}

}  // namespace

std::string Point::Column() const {
    if (!name.empty()) return name;
    return channel < 0 ? position : "ch" + position;
}

std::vector<Point> ScanPoints(const DeviceBlock& b, const ChannelSettings& channels) {
    std::vector<Point> points;
    auto add = [&](int channel, int code) {
        Point p;
        p.position = PositionOf(channel, code);
        p.channel = channel;
        p.code = code;
        if (const auto n = channels.names.find(p.position); n != channels.names.end()) p.name = n->second;
        if (const auto s = channels.scales.find(p.position); s != channels.scales.end()) p.scale = s->second;
        points.push_back(p);
    };
    if (b.ScanType == ADQ32_SCAN_SINGLE) {
        add(b.Channel, b.SubChannel);
        return points;
    }
    // A self-calibration scan delivers its own two readings ahead of the channels; their channel
    // and code stay -1, and the settings are not looked up for them.
    if (b.ScanType == ADQ32_SCAN_SELFCAL)
        for (const char* own : {"offset", "fullscale"}) {
            Point p;
            p.position = own;
            points.push_back(p);
        }
    for (int c = 0; c < 6; ++c) {
        // Each byte holds the first code in its upper four bits and the last in its lower four: 37
        // (0x25) gives codes 2 to 5. With the first above the last, as in 16 (0x10), the loop adds
        // nothing and the channel is left out.
        const int first = b.ScanCodes[c] / 16, last = b.ScanCodes[c] % 16;
        for (int k = first; k <= last; ++k) add(c, k);
    }
    return points;
}

bool ParseName(const std::string& text, ChannelSettings& channels, std::string& error) {
    std::string position, name;
    if (!SplitSetting(text, "POSITION=NAME, as 0.3=inlet", position, name, error)) return false;
    if (!ValidLabel(name)) return error = std::string("the name is ") + kLabelRule, false;
    channels.names[position] = name;
    return true;
}

bool ParseScale(const std::string& text, ChannelSettings& channels, std::string& error) {
    std::string position, rest;
    const char* form = "POSITION=FACTOR,OFFSET,UNIT, as 0.3=0.1,-25,degC";
    if (!SplitSetting(text, form, position, rest, error)) return false;
    // With no first comma, b becomes npos as well, so one test covers both missing commas. For
    // "0.1,-25,degC" a is 3 and b is 7, which gives "0.1", "-25" and "degC".
    const std::size_t a = rest.find(','), b = a == std::string::npos ? a : rest.find(',', a + 1);
    if (b == std::string::npos) return error = std::string("expected ") + form, false;
    const auto factor = z90::ParseWholeReal(rest.substr(0, a), -1e300, 1e300);
    const auto offset = z90::ParseWholeReal(rest.substr(a + 1, b - a - 1), -1e300, 1e300);
    if (!factor || !std::isfinite(*factor) || *factor == 0)
        return error = "the factor '" + rest.substr(0, a) + "' is not a finite number other than 0", false;
    if (!offset || !std::isfinite(*offset))
        return error = "the offset '" + rest.substr(a + 1, b - a - 1) + "' is not a finite number", false;
    Scale s{*factor, *offset, rest.substr(b + 1)};
    if (!ValidLabel(s.unit)) return error = std::string("the unit is ") + kLabelRule, false;
    channels.scales[position] = s;
    return true;
}

bool ReadChannelsFile(const std::string& path, ChannelSettings& channels, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error = "cannot read the channels file '" + path + "'", false;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // getline leaves the '\r' of a CRLF line end in place, and ValidLabel would refuse the
        // name or unit for that control character.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const std::size_t space = line.find(' ', start);
        const std::string word = line.substr(start, space == std::string::npos ? space : space - start);
        const std::string value = space == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', space));
        std::string why;
        const bool ok = word == "name"    ? ParseName(value, channels, why)
                        : word == "scale" ? ParseScale(value, channels, why)
                                          : (why = "expected 'name POSITION=NAME' or 'scale POSITION=FACTOR,OFFSET,UNIT'", false);
        // Reading stops at the first bad line, with the settings of the lines before it already in
        // channels. The number counts blank and comment lines too, so it matches an editor's.
        if (!ok) return error = "the channels file '" + path + "' line " + std::to_string(number) + ": " + why, false;
    }
    // getline ends the loop alike at the end of the file and on a read error; bad() tells them
    // apart, so a half-read file is not taken as whole.
    if (in.bad()) return error = "cannot read the channels file '" + path + "'", false;
    return true;
}

bool CheckChannels(const ChannelSettings& channels, const DeviceBlock& block, std::string& error) {
    const std::vector<Point> points = ScanPoints(block, channels);
    std::set<std::string> read;
    for (const Point& p : points) read.insert(p.position);
    auto notRead = [&](const std::string& position, const char* what) {
        error = std::string("the ") + what + " of position " + position + " goes nowhere: the scan does not read it";
        return false;
    };
    for (const auto& [position, name] : channels.names)
        if (!read.count(position)) return notRead(position, "name");
    for (const auto& [position, scale] : channels.scales)
        if (!read.count(position)) return notRead(position, "scale");
    // The csv header's columns, each once (a name or a unit holds no comma).
    std::string header = CsvHeader(points);
    header.erase(header.find('\n'));
    std::set<std::string> columns;
    for (std::size_t from = 0;;) {
        const std::size_t comma = header.find(',', from);
        const std::string c = header.substr(from, comma == std::string::npos ? comma : comma - from);
        // Two positions both named inlet pass ParseName one at a time and clash only here, where
        // insert reports that the column is already in the set.
        if (!columns.insert(c).second) return error = "the column '" + c + "' would be in the csv header twice", false;
        if (comma == std::string::npos) return true;
        from = comma + 1;
    }
}

}  // namespace z90log
