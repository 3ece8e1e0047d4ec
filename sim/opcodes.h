// The unit's command set as the unit decodes it: the first byte of each
// command frame, the single bytes of the sign-on, and the framing bytes of
// its scan stream.
#pragma once

#include <cstdint>

namespace z90sim::op {

// Setters: no answer.
inline constexpr uint8_t kSelectChannel = 1;  // bit 7 set: a counter/timer register
inline constexpr uint8_t kDigitalOutputs = 2;
inline constexpr uint8_t kFilter = 3;
inline constexpr uint8_t kAveraging = 4;
inline constexpr uint8_t kCounterData = 7;

// Commands from 128 up: answered with their echo first.
inline constexpr uint8_t kDigitalInputs = 128;
inline constexpr uint8_t kConvert = 129;
inline constexpr uint8_t kOffsetCal = 130;
inline constexpr uint8_t kFullScaleCal = 131;
inline constexpr uint8_t kADMode = 132;
inline constexpr uint8_t kVersion = 134;
inline constexpr uint8_t kChecksum = 135;
inline constexpr uint8_t kSleep = 136;
inline constexpr uint8_t kStartNormalScan = 137;
inline constexpr uint8_t kStop = 138;
inline constexpr uint8_t kStartSingleScan = 139;
inline constexpr uint8_t kStartSelfCalScan = 140;

// Sign-on.
inline constexpr uint8_t kWake = 0x00;
inline constexpr uint8_t kAwake = 0x03;
inline constexpr uint8_t kBaudSwitch = 0x88;
inline constexpr uint8_t kAsleep = 128;  // the last byte before sleeping

// The scan stream.
inline constexpr uint8_t kScanStart = 240;
inline constexpr uint8_t kScanEnd = 15;
inline constexpr uint8_t kScanTooFast = 10;

// The inputs of the system calibration.
inline constexpr uint8_t kSysCalOffsetInput = 0x70;
inline constexpr uint8_t kSysCalFullScaleInput = 0x60;

}  // namespace z90sim::op
