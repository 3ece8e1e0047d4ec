// What every program that runs scans needs to know of a scan list and of the
// scan buffer: the points a scan-list word gives, the readings one scan
// holds, the words for a failed scan, and one scan taken out of the buffer
// with its end byte checked. The console, the logger and the tests share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "adq32.h"

namespace z90 {

// Readings that one scan-list word gives: end - start + 1 for start * 16 +
// end, 0 for the skip word 16. The remainder keeps the sign of the word, as
// the unit's scan list has always been counted.
int ChannelPoints(int16_t word);

// The sum of the six words' points: what PointsPerScan must hold.
int ScanListPoints(const DeviceBlock& block);

// Sums the points of the six scan-list words into PointsPerScan.
void CountScanPoints(DeviceBlock& block);

// The readings of one scan as the unit sends it: PointsPerScan, two more
// for a self-calibration scan (the offset and full-scale readings first),
// one for a single-channel scan.
int ReadingsPerScan(const DeviceBlock& block);

// The words for a GetOneScan failure code, as the console shows them; ""
// for a code without any.
const char* ScanErrorMessage(int32_t errorCode);

// The two exports that take readings out of the scan buffer, so that a
// program that loads the library at run time and one that links it share
// the same steps.
struct ScanBufferCalls {
    decltype(&::Gconv) Gconv = nullptr;
    decltype(&::RemoveFromBuffer) RemoveFromBuffer = nullptr;
};

// One scan's readings, in the order they came.
struct ScanReadings {
    std::vector<double> millivolts;
    std::vector<int32_t> counts;
    // The end byte behind the readings was right (always so for a
    // single-channel scan, which has none). A scan without it lost or
    // gained a byte on the way: its readings are not the unit's.
    bool framed = true;
};

// Takes the scan that GetOneScan just delivered out of `buffer` (of
// `capacity` elements): one Gconv per reading, never more readings than
// the buffer has room for, then the end byte of a framed scan type checked
// and, when right, removed: the buffer is then empty again. A wrong end
// byte stays where it is; the next StartScanning or sign-on empties the
// buffer.
void TakeScan(const ScanBufferCalls& calls, DeviceBlock& block, int32_t* buffer, std::size_t capacity,
              ScanReadings& out);

}  // namespace z90
