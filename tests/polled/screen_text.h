// Checks of what stands on the in-memory screen.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "memory_console.h"

namespace z90 {

// Whether `text` stands at (column, row); on failure shows what does, and
// the whole screen.
inline ::testing::AssertionResult ShowsAt(const MemoryConsole& console, int column, int row,
                                          const std::string& text) {
    const std::string there = console.At(column, row, static_cast<int>(text.size()));
    if (there == text) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "at (" << column << "," << row << ") expected \"" << text
                                         << "\"\n                  found \"" << there << "\"\nscreen:\n"
                                         << console.Screen();
}

}  // namespace z90
