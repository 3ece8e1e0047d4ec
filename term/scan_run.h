// Scanning mode: the configuration screen, then scan runs that show every
// reading on a grid of channels against control codes and append each scan
// to the data file. ScanMode itself is declared in program.h.
#pragma once

#include <cstdint>

#include "program.h"

namespace z90 {

// What row 19 shows for a GetOneScan failure; "" for a code without one.
const char* ScanErrorMessage(int32_t errorCode);

}  // namespace z90
