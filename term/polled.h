// Polled mode: the live view of one input with the settings menu above the
// scrolling readings and the statistics beside them.
#pragma once

#include <cstdint>

#include "program.h"

namespace z90 {

// Writes the menu over its fields without clearing the screen. `key` is the
// last key handled; only "D", "U" and "K" show their optional displays.
void DrawPolledMenu(Console& console, const DeviceBlock& block, int key, int16_t localAverageCount,
                    int16_t checksumOk);

// Acts on one (upper-case) key of the menu, then redraws the menu unless the
// unit went to sleep.
void PolledKey(Program& program, int key);

// The entry behind key "R": reads, clamps and sends a new sample rate.
void EnterSampleRate(Program& program);

}  // namespace z90
