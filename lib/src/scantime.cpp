#include "scantime.h"

namespace adq {

int16_t CheckScanTime(Link&, DeviceBlock*, double*, double*) { return 0; }

}  // namespace adq
