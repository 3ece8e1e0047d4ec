// The scanning configuration screen: the scan list (six channels, or one
// channel and code for a single-channel scan), the scan interval checked
// against the unit's limits, and the scan type.
#pragma once

#include <cstdint>

#include "program.h"
#include "scan_list.h"

namespace z90 {

// A single-channel scan measures the channel and control code packed in
// SingleChannelCode (channel * 16 + code): puts them in Channel and
// SubChannel.
void SelectSingleChannel(DeviceBlock& block);

// 1 when the user asked for a scan and the interval has been dealt with,
// 0 on Esc.
int ScanConfigScreen(Program& program);
// The scan-list word for `channel`; 16 skips the channel.
int16_t ControlCodeEntry(Program& program, int16_t channel);
// 1 once an acceptable interval was entered, 0 when the scan list has no
// points.
int ScanTimeEntry(Program& program);

}  // namespace z90
