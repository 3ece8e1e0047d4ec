/*
 * Turns one ScanRecord into text: a csv line, a jsonl line, a data-file line, or the JSON message
 * that the jsonl line reuses. FormatLine chooses the form and adds the line end, while the small
 * helpers append or return the pieces that it and JsonMessage join. CsvHeader and FormatLine have
 * to agree column for column: both go in arrival order and add a second column only where the
 * point has a scale, so `points` must be the same list for both. HeaderFitsFile compares such a
 * header with the first line already in a file. The functions share no state.
 */
#include "record.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <sys/stat.h>

#include "data_file.h"

namespace z90log {

namespace {

void AppendNumber(std::string& out, double v) {
    // Millivolts to the microvolt; a value that is not a number is null.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", v);
    out += text;
}

}  // namespace

void AppendJsonString(std::string& out, const std::string& s) {
    out += '"';
    // Unsigned, so that the bytes of a UTF-8 character (0x80 and up) do not compare as negative
    // and fall into the control-character branch; they are copied unchanged.
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

namespace {

// A scaled value: six significant digits, whatever its unit's size.
void AppendScaled(std::string& out, double v) {
    // JSON has no literal for NaN or infinity, which %g would print as nan or inf.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", v);
    out += text;
}

std::string UnitTimeText(double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

}  // namespace

// k counts from 1, so the first scan gets its own arrival time. With a first arrival of 1000 ms
// and an interval of 0.5 s, k = 3 gives 1.0 + 2 x 0.5 = 2.0 s. Multiplying, rather than adding an
// interval per scan, keeps rounding errors from piling up over a long run.
double UnitTime(int64_t firstArrivalMillis, long long k, double interval) {
    return static_cast<double>(firstArrivalMillis) / 1000.0 + static_cast<double>(k - 1) * interval;
}

std::string JsonMessage(const std::string& unit, const ScanRecord& scan, const std::vector<Point>& points) {
    std::string out = "{\"unit\":";
    AppendJsonString(out, unit);
    out += ",\"run\":" + std::to_string(scan.run) + ",\"scan\":" + std::to_string(scan.number) + ",\"time\":\"" +
           IsoTime(scan.unixMillis) + "\",\"unit_time\":" + UnitTimeText(scan.unitTime) + ",\"mv\":[";
    // A reading that is not finite keeps its place as null, so an index here still matches the
    // same index in `points`.
    for (std::size_t i = 0; i < scan.mv.size(); ++i) {
        if (i) out += ',';
        AppendNumber(out, scan.mv[i]);
    }
    out += "],\"counts\":[";
    for (std::size_t i = 0; i < scan.counts.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(scan.counts[i]);
    }
    out += ']';
    if (!points.empty()) {
        out += ",\"points\":[";
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Point& p = points[i];
            if (i) out += ',';
            out += "{\"position\":";
            AppendJsonString(out, p.position);
            if (!p.name.empty()) {
                out += ",\"name\":";
                AppendJsonString(out, p.name);
            }
            // A point without a reading gets NAN, so its "mv" is null and the array still has one
            // entry per point.
            const double mv = i < scan.mv.size() ? scan.mv[i] : NAN;
            out += ",\"mv\":";
            AppendNumber(out, mv);
            if (p.scale) {
                out += ",\"value\":";
                AppendScaled(out, p.scale->Apply(mv));
                out += ",\"unit\":";
                AppendJsonString(out, p.scale->unit);
            }
            out += '}';
        }
        out += ']';
    }
    out += '}';
    return out;
}

std::string IsoTime(int64_t unixMillis) {
    int64_t seconds = unixMillis / 1000;
    int64_t millis = unixMillis % 1000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
    // ms, 0 s and -1 ms become -1 s and 999 ms, which prints as 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return text;
}

std::vector<std::string> ReadingNames(const DeviceBlock& b) {
    std::vector<std::string> names;
    for (const Point& p : ScanPoints(b)) names.push_back(p.Column());
    return names;
}

// Points with columns a and b, where b is scaled to degC, give
// "time,unit_time,run,scan,a,b,b_degC".
std::string CsvHeader(const std::vector<Point>& points) {
    std::string out = "time,unit_time,run,scan";
    for (const Point& p : points) {
        // Appended piece by piece: GCC 12's Release build sees a false
        // overlap in "," + string.
        out += ',';
        out += p.Column();
        if (p.scale) {
            out += ',';
            out += p.Column();
            out += '_';
            out += p.scale->unit;
        }
    }
    out += "\n";
    return out;
}

bool HeaderFitsFile(const std::string& path, const std::string& header, std::string& error) {
    // A new file gets the header, and a pipe or a device is not read (an
    // unopenable file fails when it is opened).
    struct stat st{};
    if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return true;
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;
    std::string first;
    std::getline(in, first);
    // getline drops the line feed, so the header is compared without its own. A carriage return at
    // the end of the file's line would stay and count as a difference.
    const std::string wanted = header.substr(0, header.find('\n'));
    if (first == wanted) return true;
    error = "the file " + path + " was written with other columns (" + first.substr(0, 200) +
            "); these settings give " + wanted + ": give another --output, or move the file away";
    return false;
}

std::string FormatLine(Format format, const std::string& unit, const ScanRecord& scan,
                       const std::vector<Point>& points) {
    std::string out;
    switch (format) {
        case Format::Csv:
            out = IsoTime(scan.unixMillis) + "," + UnitTimeText(scan.unitTime) + "," + std::to_string(scan.run) + "," +
                  std::to_string(scan.number);
            for (std::size_t i = 0; i < scan.mv.size(); ++i) {
                const double v = scan.mv[i];
                out += ',';
                // In csv a reading that is not finite is an empty field, not null. The commas are
                // written regardless, so later columns stay under their headings.
                if (std::isfinite(v)) AppendNumber(out, v);
                if (i < points.size() && points[i].scale) {
                    out += ',';
                    if (std::isfinite(v)) AppendScaled(out, points[i].scale->Apply(v));
                }
            }
            break;
        case Format::Jsonl:
            out = JsonMessage(unit, scan, points);
            break;
        case Format::Z90:
            // This form holds the readings alone, without time, run, scan number or scaled values.
            for (const double v : scan.mv) z90::AppendDataField(out, v);
            break;
    }
    // JsonMessage returns no line end, so the jsonl line gets it here like the others.
    out += "\n";
    return out;
}

}  // namespace z90log
