// Scanning mode: the configuration screen, then scan runs that show every
// reading on a grid of channels against control codes and append each scan
// to the data file. ScanMode itself is declared in program.h.
#pragma once

#include "program.h"
#include "scan_list.h"
