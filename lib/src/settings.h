// Settings and status commands, the AD-mode builder, the reply time-out and
// the counter/timer set-up.
#pragma once

#include <cstdint>

#include "adq32.h"
#include "link.h"

namespace adq {

// Base-2 logarithm of the averaging count rounded down (0 for 0 and 1).
uint8_t AveragingCode(uint32_t remoteAveraging);
// Halvings of the gain until it is at most 1, masked to the mode byte's 3 bits.
int16_t GainCode(int16_t gain);
// The reply time-out for the block's averaging and rate, in seconds.
double ReplyTimeoutFor(const DeviceBlock& block);

void BuildADMode(Link& link, DeviceBlock* block);
int16_t InitCntrs(Link& link, DeviceBlock* block);

int16_t SetChanCode(Link& link, DeviceBlock* block);
int16_t SetDigOut(Link& link, int32_t value);
int16_t SetFilter(Link& link, int32_t code);
int16_t RemoteAvg(Link& link, DeviceBlock* block);
int16_t SendADMode(Link& link, DeviceBlock* block);
int16_t GetDigIn(Link& link, DeviceBlock* block);
int16_t GetVer(Link& link, DeviceBlock* block);
int16_t GetCheckSum(Link& link);
int16_t GotoSleep(Link& link);
int16_t WriteCntr(Link& link, DeviceBlock* block, int32_t counter, int32_t count);
void FilterDelay(Link& link, int32_t filter);

}  // namespace adq
