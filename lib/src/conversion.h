// Polled conversion, the counts-to-millivolts rule and the calibrations.
#pragma once

#include <cstdint>

#include "adq32.h"
#include "link.h"

namespace adq {

double Counts2Volts(int32_t counts, int32_t wordLength, int32_t polarity);

int16_t GetConversion(Link& link, DeviceBlock* block);
int16_t OffsetCal(Link& link, DeviceBlock* block);
int16_t FullScaleCal(Link& link, DeviceBlock* block);
int16_t SysCal(Link& link, DeviceBlock* block);

}  // namespace adq
