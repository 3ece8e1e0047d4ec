// The settings file "z90term.cfg": 26 lines, one decimal value per line,
// 25 fields of the DeviceBlock and the program's LocalAverageCount.
#pragma once

#include <cstdint>
#include <string>

#include "adq32.h"

namespace z90 {

inline constexpr const char* kConfigFile = "z90term.cfg";

// The line (1..26) that holds each value.
namespace config_line {
inline constexpr int kOutQueueSize = 1, kInQueueSize = 2, kBaudCode = 3, kPort = 4, kScanInterval = 5,
                     kPointsPerScan = 6, kRemoteAveraging = 7, kScanType = 8, kScanCodes = 9 /* to 14 */,
                     kSingleChannelCode = 15, kChannel = 16, kSubChannel = 17, kWordLength = 18, kPolarity = 19,
                     kFilter = 20, kGain = 21, kSampleRate = 22, kModeRate = 23, kModeFlags = 24, kModeGain = 25,
                     kLocalAverageCount = 26, kLines = 26;
}  // namespace config_line

// The text of the file's 26 lines as the reader takes them (element 0 is
// line 1): a missing line repeats the last one present. false when the file
// cannot be opened or is not a regular file.
bool ReadConfigurationLines(const std::string& path, std::string (&lines)[config_line::kLines]);

// Stores the values a missing file gives (the three mode words untouched).
void StoreDefaultConfiguration(DeviceBlock* block, int16_t* localAverageCount);

// Stores the values the lines hold (as ReadConfigurationLines gives them):
// the defaults for a line that holds no number, then ClampConfiguration.
void StoreConfigurationLines(const std::string (&lines)[config_line::kLines], DeviceBlock* block,
                             int16_t* localAverageCount);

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
