// Sign-on to the unit and close.
#pragma once

#include <cstdint>

#include "adq32.h"
#include "interval.h"
#include "link.h"

namespace adq {


int16_t SignOn(Link& link, DeviceBlock* block);
int16_t CloseDevice(Link& link);

}  // namespace adq
