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
// The reply time-out for the block's averaging and rate, in seconds:
// RemoteAveraging / SampleRate + 2, at most kLongestReplyTimeout; 2 when the
// rate is not positive.
inline constexpr double kLongestReplyTimeout = 1e9;
double ReplyTimeoutFor(const DeviceBlock& block);
// Seconds the unit takes for one polled conversion once its filter has
// settled: the averaging it was sent (RemoteAveraging rounded down to a power
// of two) over the rate; 0 when the rate is not positive.
double ConversionSeconds(const DeviceBlock& block);

// The unit converts kRateClock / divider times a second, divider 1..2047.
inline constexpr double kRateClock = 19531.25;
inline constexpr int32_t kMaxDivider = 0x7FF;
// The rate the unit runs at for `divider`, in single precision.
float RealisedRate(int32_t divider);
// The divider BuildADMode derives from a requested or realised rate: the
// quotient truncated, except that a realised rate gives back its own divider;
// saturated and cut to 11 bits when out of range (NaN gives 0).
int32_t RateDivider(float sampleRate);
// Whether the unit's read-back of the mode bytes agrees with the block.
bool ModeReadBackMatches(const DeviceBlock& block, const uint8_t* back);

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
