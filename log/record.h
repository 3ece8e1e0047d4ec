// One logged scan and the lines z90log writes for it: csv, jsonl, the
// console's data-file line, and the message it publishes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adq32.h"
#include "options.h"

namespace z90log {

struct ScanRecord {
    long long number = 0;         // 1 for the first scan logged, across reconnections
    int64_t unixMillis = 0;       // when it arrived, milliseconds since 1970 UTC
    std::vector<double> mv;       // the readings in arrival order
    std::vector<int32_t> counts;
};

// "2026-12-24T07:03:48.123Z".
std::string IsoTime(int64_t unixMillis);

// The name of each reading's column, in arrival order: "offset" and
// "fullscale" first for a self-calibration scan, then "ch0.0" ... (channel
// and control code); a single-channel scan has one column.
std::vector<std::string> ReadingNames(const DeviceBlock& block);

// "time,scan,ch0.0,..." and its line end.
std::string CsvHeader(const std::vector<std::string>& names);

// The published message, also the jsonl line:
// {"unit":...,"scan":...,"time":...,"mv":[...],"counts":[...]}.
std::string JsonMessage(const std::string& unit, const ScanRecord& scan);

// The scan's line in `format`, with its line end.
std::string FormatLine(Format format, const std::string& unit, const ScanRecord& scan);

}  // namespace z90log
