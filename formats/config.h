// The settings file "z90term.cfg": 26 lines, one decimal value per line,
// 25 fields of the DeviceBlock and the program's LocalAverageCount.
#pragma once

#include <cstdint>
#include <string>

#include "adq32.h"

namespace z90 {

inline constexpr const char* kConfigFile = "z90term.cfg";

// Stores the values a missing file gives (the three mode words untouched).
void StoreDefaultConfiguration(DeviceBlock* block, int16_t* localAverageCount);

// 1 when the file was opened and its 26 lines read, 0 when it could not be
// opened or is not a regular file (a FIFO or a device is never waited on);
// the defaults are then in place. Values the program would index
// or divide with are brought into range (ClampConfiguration).
int ReadConfiguration(DeviceBlock* block, int16_t* localAverageCount,
                      const std::string& path = kConfigFile);

// 1 when the file was written. The new content goes to a temporary file
// ".z90term.cfg.XXXXXX" in the same directory that then replaces the old
// file, so a failure at any point leaves the previous file as it was. Where
// the path is a symbolic link, the file it leads to is replaced and the link
// kept. Temporary files that saves cut short left behind are removed. 0, and
// nothing written, when the path leads to something other than a regular file.
int WriteConfiguration(const DeviceBlock* block, int16_t localAverageCount,
                       const std::string& path = kConfigFile);

// BaudCode indexes the six-entry baud table and LocalAverageCount divides
// the polled sum: a BaudCode below 0 becomes 0, above 5 becomes 5; a
// LocalAverageCount below 1 becomes 1.
void ClampConfiguration(DeviceBlock* block, int16_t* localAverageCount);

}  // namespace z90
