// Reads arbitrary bytes as the settings file. Whatever the file holds, the
// values the program indexes with or divides by must come out in range.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "adq32.h"
#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/adq32-config-fuzz-" + std::to_string(getpid()) + ".cfg";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);

    DeviceBlock block{};
    int16_t localAverageCount = 0;
    z90::ReadConfiguration(&block, &localAverageCount, path);
    if (block.BaudCode < 0 || block.BaudCode > 5) __builtin_trap();
    if (localAverageCount < 1) __builtin_trap();
    std::remove(path.c_str());
    return 0;
}
