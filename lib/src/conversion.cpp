#include "conversion.h"

namespace adq {

double Counts2Volts(int32_t, int32_t, int32_t) { return 0; }
int16_t GetConversion(Link&, DeviceBlock*) { return 0; }
int16_t OffsetCal(Link&, DeviceBlock*) { return 0; }
int16_t FullScaleCal(Link&, DeviceBlock*) { return 0; }
int16_t SysCal(Link&, DeviceBlock*) { return 0; }

}  // namespace adq
