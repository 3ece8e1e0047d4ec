/*
 * Turns a typed line into a code without checking its range: "12" gives 12, "7" gives 7.
 */
#include "entry.h"

namespace z90 {

int TwoCharacterCode(std::string_view line) {
    const int first = line.empty() ? 0 : static_cast<signed char>(line[0]);
    const int second = line.size() < 2 ? 0 : static_cast<signed char>(line[1]);
    if (second < '0') return first - '0';
    return (first - '0') * 10 + (second - '0');
}

}  // namespace z90
