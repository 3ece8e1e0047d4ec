// How the console reads what the user typed: numbers as the settings file's
// reader finds them (numbers.h), and the two-character code of the
// sub-channel and control-code entries.
#pragma once

#include <string_view>

#include "numbers.h"

namespace z90 {

// The value of a typed code from its first two characters, each taken as a
// signed byte: when the second is below "0" (a line end, a blank, a
// character above 127) the value is the first minus "0"; otherwise it is
// ten times (first - "0") plus (second - "0"), whatever the two are. The
// rest of the line is ignored; an empty line gives a negative value.
int TwoCharacterCode(std::string_view line);

}  // namespace z90
