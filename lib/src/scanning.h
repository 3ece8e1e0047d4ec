// Scanning: start, collect one scan into the caller's buffer, take readings
// out of it, stop.
#pragma once

#include <cstdint>

#include "adq32.h"
#include "link.h"

namespace adq {

// Bytes of one scan of the block's type, points and word length.
int32_t ScanByteCount(const DeviceBlock& block);

int16_t StartScanning(Link& link, DeviceBlock* block);
int16_t GetOneScan(Link& link, DeviceBlock* block, int32_t* buffer);
void Gconv(Link& link, DeviceBlock* block, int32_t* buffer);
void RemoveFromBuffer(Link& link, int32_t count, int32_t* buffer);
int16_t StopScanning(Link& link, DeviceBlock* block);

}  // namespace adq
