#include "signon.h"

namespace adq {

IntervalBytes ComputeIntervalBytes(double, int16_t, int32_t) { return {0, 0, 0}; }
int16_t SignOn(Link&, DeviceBlock*) { return 0; }
int16_t CloseDevice(Link&) { return 1; }

}  // namespace adq
