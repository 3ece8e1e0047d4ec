// Answers every command of a signed-on session with bytes taken from the
// input, and runs the exports that read replies. Nothing may crash, hang past
// its limits or write outside the block and the buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "adq32.h"
#include "conversion.h"
#include "fake_line.h"
#include "link.h"
#include "scanning.h"
#include "scantime.h"
#include "settings.h"
#include "signon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    adq::test::FakeLine line;
    adq::Link link(line, line);
    size_t at = 4;
    // Each byte the host writes takes two input bytes: when the first is odd
    // the second arrives as the unit's answer.
    line.peer = [&](adq::test::FakeLine& l, uint8_t) {
        if (at + 1 < size && (data[at] & 1)) l.Arrive({data[at + 1]}, 1);
        at += 2;
    };

    DeviceBlock block{};
    block.Port = static_cast<int16_t>(data[0] % 18);
    block.BaudCode = static_cast<int16_t>(data[1] % 7);
    block.SampleRate = 10.0f + static_cast<float>(data[2]) * 4.0f;
    block.Gain = static_cast<int16_t>(1 << (data[3] % 8));
    block.WordLength = (data[3] & 0x80) ? 2 : 3;
    block.Polarity = 1;
    block.RemoteAveraging = 1;
    block.Filter = 2;
    block.ScanInterval = 2.0;
    block.ScanType = 1;
    block.PointsPerScan = 1;
    block.InQueueSize = 1024;
    block.OutQueueSize = 1;
    block.CounterPreset = -1;

    std::vector<int32_t> buffer(ADQ32_SCAN_BUFFER_CAPACITY);
    double longest = 0, shortest = 0;
    adq::SignOn(link, &block);
    adq::GetConversion(link, &block);
    adq::GetDigIn(link, &block);
    adq::GetVer(link, &block);
    adq::GetCheckSum(link);
    adq::SendADMode(link, &block);
    adq::SysCal(link, &block);
    adq::OffsetCal(link, &block);
    adq::GotoSleep(link);
    adq::CheckScanTime(link, &block, &longest, &shortest);
    adq::StartScanning(link, &block);
    adq::GetOneScan(link, &block, buffer.data());
    adq::StopScanning(link, &block);
    adq::CloseDevice(link);
    if (link.ReceiveChecksum < 0 || link.ReceiveChecksum > 255) __builtin_trap();
    return 0;
}
