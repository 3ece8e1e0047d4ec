/*
 * Turns a scan list into a number of readings, then uses that number to drain one scan from the
 * buffer. ReadingsPerScan trusts the sum CountScanPoints stored in PointsPerScan, which goes stale
 * when ScanCodes change until it runs again.
 */
#include "scan_list.h"

#include <algorithm>
#include <cmath>

namespace z90 {

int ChannelPoints(int16_t word) {
    // 37 (start 2, end 5) gives 5 - 2 + 1 = 4, and 16 gives 0 - 1 + 1 = 0. A start well above the
    // end goes negative and lowers the sum.
    return static_cast<int>(std::trunc(std::fmod(static_cast<double>(word), 16.0) - (word >> 4) + 1));
}

int ScanListPoints(const DeviceBlock& block) {
    int sum = 0;
    for (int16_t word : block.ScanCodes) sum += ChannelPoints(word);
    return sum;
}

void CountScanPoints(DeviceBlock& block) { block.PointsPerScan = static_cast<int16_t>(ScanListPoints(block)); }

int ReadingsPerScan(const DeviceBlock& block) {
    if (block.ScanType == ADQ32_SCAN_SINGLE) return 1;
    if (block.ScanType == ADQ32_SCAN_SELFCAL) return block.PointsPerScan + 2;
    return block.PointsPerScan;
}

const char* ScanErrorMessage(int32_t errorCode) {
    switch (errorCode) {
        case ADQ32_SCAN_ERR_FRAMING: return "Start scan framing failure\n";
        case ADQ32_SCAN_ERR_SHORT: return "not enough chars, possible communications error";
        case ADQ32_SCAN_ERR_OVERFLOW: return "buffer overflow";
        case ADQ32_SCAN_ERR_TOO_FAST: return "scan rate too fast for this scan type";
        default: return "";
    }
}

void TakeScan(const ScanBufferCalls& calls, DeviceBlock& block, int32_t* buffer, std::size_t capacity,
              ScanReadings& out) {
    out.millivolts.clear();
    out.counts.clear();
    // Never a reading from beyond the buffer, whatever the block says.
    const int width = std::max<int>(block.WordLength, 1);
    // One element is held back for the end byte: 1000 elements at 3 per reading leave room for
    // 333.
    const int room = capacity > 0 ? static_cast<int>((capacity - 1) / static_cast<std::size_t>(width)) : 0;
    const int readings = std::clamp(ReadingsPerScan(block), 0, room);
    for (int i = 0; i < readings; ++i) {
        calls.Gconv(&block, buffer);
        out.millivolts.push_back(block.Millivolts);
        out.counts.push_back(block.Counts);
    }
    out.framed = true;
    if (block.ScanType != ADQ32_SCAN_SINGLE) {
        // Each Gconv took its reading off the front, so the end byte has moved up to element 0.
        out.framed = buffer[0] == ADQ32_SCAN_END;
        if (out.framed) calls.RemoveFromBuffer(1, buffer);
    }
}

}  // namespace z90
