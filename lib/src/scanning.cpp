#include "scanning.h"

namespace adq {

double SettleTime(int16_t) { return 0; }
int32_t ScanByteCount(const DeviceBlock&) { return 0; }
int16_t StartScanning(Link&, DeviceBlock*) { return 0; }
int16_t GetOneScan(Link&, DeviceBlock*, int32_t*) { return 0; }
void Gconv(Link&, DeviceBlock*, int32_t*) {}
void RemoveFromBuffer(Link&, int32_t, int32_t*) {}
int16_t StopScanning(Link&, DeviceBlock*) { return 0; }

}  // namespace adq
