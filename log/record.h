// One logged scan and the lines z90log writes for it: csv, jsonl, the
// console's data-file line, and the message it publishes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adq32.h"
#include "channels.h"
#include "options.h"

namespace z90log {

struct ScanRecord {
    int64_t run = 0;              // the run's identity: when z90log started, milliseconds since 1970 UTC
    long long number = 0;         // 1 for the first scan of the run, across reconnections
    int64_t unixMillis = 0;       // when it arrived, milliseconds since 1970 UTC
    double unitTime = 0;          // when it was taken on the unit's clock, seconds since 1970 UTC
    std::vector<double> mv;       // the readings in arrival order
    std::vector<int32_t> counts;
};

// `s` as a JSON string, quotes and all, appended to `out`.
void AppendJsonString(std::string& out, const std::string& s);

// "2026-12-24T07:03:48.123Z".
std::string IsoTime(int64_t unixMillis);

// The time of the k-th scan since the unit started scanning, on the unit's
// own interval clock: the first one's arrival plus (k - 1) intervals as the
// unit realises them. The host's and the line's latency stay out of it.
double UnitTime(int64_t firstArrivalMillis, long long k, double interval);

// The name of each reading's column, in arrival order: "offset" and
// "fullscale" first for a self-calibration scan, then "ch0.0" ... (channel
// and control code); a single-channel scan has one column.
std::vector<std::string> ReadingNames(const DeviceBlock& block);

// "time,unit_time,run,scan,ch0.0,..." and its line end: a named position's
// column has its name, and a scaled one has a second column beside it,
// NAME_UNIT.
std::string CsvHeader(const std::vector<Point>& points);

// Whether appending csv lines under `header` to the file at `path` keeps
// every reading under its own heading: true for standard output, a file that
// is missing or empty, or one whose first line is this header; false with
// the reason otherwise.
bool HeaderFitsFile(const std::string& path, const std::string& header, std::string& error);

// The published message, also the jsonl line:
// {"unit":...,"run":...,"scan":...,"time":...,"unit_time":...,"mv":[...],
// "counts":[...],"points":[{"position":"0.3","name":"inlet","mv":...,
// "value":...,"unit":"degC"},...]}: "points" when `points` are given, each
// with its name and scaled value where it has them.
std::string JsonMessage(const std::string& unit, const ScanRecord& scan, const std::vector<Point>& points = {});

// The scan's line in `format`, with its line end; csv has the scaled values
// of `points` beside their millivolts.
std::string FormatLine(Format format, const std::string& unit, const ScanRecord& scan,
                       const std::vector<Point>& points = {});

}  // namespace z90log
