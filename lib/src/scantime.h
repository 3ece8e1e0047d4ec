// Scan-time limits of the unit's interval clock.
#pragma once

#include <cstdint>

#include "adq32.h"
#include "link.h"

namespace adq {

int16_t CheckScanTime(Link& link, DeviceBlock* block, double* longest, double* shortest);

}  // namespace adq
