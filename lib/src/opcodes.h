// The unit's command set: the first byte of each command frame, and the
// single bytes of the sign-on. Every frame the library sends names its
// opcode from here.
#pragma once

#include <cstdint>

namespace adq::op {

// Setters: the unit answers nothing.
inline constexpr uint8_t kSelectChannel = 1;  // operand: channel * 16 + sub-channel, or a counter register
inline constexpr uint8_t kDigitalOutputs = 2;
inline constexpr uint8_t kFilter = 3;
inline constexpr uint8_t kAveraging = 4;      // operand: base-2 logarithm of the count
inline constexpr uint8_t kCounterData = 7;    // a byte for the selected counter register

// Commands from 128 up: the unit echoes the opcode first.
inline constexpr uint8_t kDigitalInputs = 128;
inline constexpr uint8_t kDigitalInputsOperand = 76;
inline constexpr uint8_t kConvert = 129;
inline constexpr uint8_t kOffsetCal = 130;
inline constexpr uint8_t kFullScaleCal = 131;
inline constexpr uint8_t kADMode = 132;  // then two frames of mode bytes
inline constexpr uint8_t kVersion = 134;
inline constexpr uint8_t kChecksum = 135;
inline constexpr uint8_t kSleep = 136;   // also the sign-on's baud-switch request
inline constexpr uint8_t kStartNormalScan = 137;
inline constexpr uint8_t kStop = 138;
inline constexpr uint8_t kStartSingleScan = 139;
inline constexpr uint8_t kStartSelfCalScan = 140;

// Sign-on bytes.
inline constexpr uint8_t kWake = 0;        // also the sync byte after the switch
inline constexpr uint8_t kAwake = 3;       // the unit's answer to kWake at 300 baud
inline constexpr uint8_t kBaudSwitch = 136;
inline constexpr uint8_t kAsleep = 128;    // the unit's last byte before it sleeps

// Counter/timer register selects (with kSelectChannel): 0x84 | counter for
// a count, 0x87 for the control word.
inline constexpr uint8_t kCounterCount = 0x84;
inline constexpr uint8_t kCounterControl = 0x87;

// The inputs of the unit's system calibration.
inline constexpr uint8_t kSysCalOffsetInput = 0x70;     // channel 7, sub-channel 0
inline constexpr uint8_t kSysCalFullScaleInput = 0x60;  // channel 6, sub-channel 0

}  // namespace adq::op
