// Feeds arbitrary bytes to the scan collection as the unit's stream: the
// first bytes choose the scan settings, the rest arrive on the line. The
// scan buffer is exactly the documented capacity, so any write past it is
// caught by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "adq32.h"
#include "fake_line.h"
#include "link.h"
#include "scanning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    adq::test::FakeLine line;
    adq::Link link(line, line);
    line.OpenCurrentPort(link);
    link.ReplyTimeout = 0.5;

    DeviceBlock block{};
    block.ScanType = static_cast<int16_t>(data[0] % 4);
    int16_t points;
    std::memcpy(&points, data + 1, sizeof points);
    block.PointsPerScan = points;
    block.WordLength = static_cast<int16_t>(data[3] % 6);
    block.Polarity = data[4] & 1;
    block.InQueueSize = static_cast<uint32_t>(data[5]) * 64;
    block.ScanInterval = 0.01 * data[6];
    const int rounds = 1 + data[7] % 8;
    // The recovery sign-on after a short scan finds no unit on this line.
    line.missingDevices.insert(1);

    line.Arrive(std::vector<uint8_t>(data + 8, data + size), 0, 1);
    std::vector<int32_t> buffer(ADQ32_SCAN_BUFFER_CAPACITY);
    for (int r = 0; r < rounds; ++r) {
        const int16_t ok = adq::GetOneScan(link, &block, buffer.data());
        if (link.BufferCount < 0 || link.BufferCount > ADQ32_SCAN_BUFFER_CAPACITY) __builtin_trap();
        for (int i = 0; i < 4 && link.BufferCount > 0; ++i) adq::Gconv(link, &block, buffer.data());
        adq::RemoveFromBuffer(link, static_cast<int32_t>(data[r % size]) - 128, buffer.data());
        if (!ok) break;
    }
    return 0;
}
