#include "settings.h"

namespace adq {

uint8_t AveragingCode(uint32_t) { return 0; }
int16_t GainCode(int16_t) { return 0; }
double ReplyTimeoutFor(const DeviceBlock&) { return 0; }
void BuildADMode(Link&, DeviceBlock*) {}
int16_t InitCntrs(Link&, DeviceBlock*) { return 0; }
int16_t SetChanCode(Link&, DeviceBlock*) { return 0; }
int16_t SetDigOut(Link&, int32_t) { return 0; }
int16_t SetFilter(Link&, int32_t) { return 0; }
int16_t RemoteAvg(Link&, DeviceBlock*) { return 0; }
int16_t SendADMode(Link&, DeviceBlock*) { return 0; }
int16_t GetDigIn(Link&, DeviceBlock*) { return 0; }
int16_t GetVer(Link&, DeviceBlock*) { return 0; }
int16_t GetCheckSum(Link&) { return 0; }
int16_t GotoSleep(Link&) { return 0; }
int16_t WriteCntr(Link&, DeviceBlock*, int32_t, int32_t) { return 0; }
void FilterDelay(Link&, int32_t) {}

}  // namespace adq
