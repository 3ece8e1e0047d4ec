// What z90term shows when a sign-on fails: its message, and below it why.
#pragma once

#include "console.h"

namespace z90 {

// Prints "unable to sign on.  Press any key to continue" at column 16, row
// 14 and, from row 15 down, the reason the sign-on on COM<port + 1> failed
// (no such device, permission denied, in use, not a terminal, no answer),
// one line of it to a row. Waits for nothing: the caller reads the key.
void ShowSignOnFailure(Console& console, int port);

// The column that shows `length` characters from column 16 when they fit,
// else as far right as they fit, else from column 1 (clipped at column 80).
int ReasonColumn(int length);

}  // namespace z90
