#include "data_file.h"

#include <cstdio>

namespace z90 {

void AppendDataField(std::string& line, double millivolts) {
    const int n = std::snprintf(nullptr, 0, "%9.3lf  ", millivolts);
    if (n <= 0) return;
    const std::size_t at = line.size();
    line.resize(at + static_cast<std::size_t>(n) + 1);
    std::snprintf(line.data() + at, static_cast<std::size_t>(n) + 1, "%9.3lf  ", millivolts);
    line.resize(at + static_cast<std::size_t>(n));
}

}  // namespace z90
