// The main menu's texts at their places, for the screen tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "memory_console.h"

namespace z90test {

struct Text {
    int column;
    int row;
    std::string text;
};

// The whole screen a list of texts at their places gives on a cleared screen.
inline std::string ScreenOf(const std::vector<Text>& texts) {
    z90::MemoryConsole expected;
    for (const Text& t : texts) expected.PrintAt(t.column, t.row, "%s", t.text.c_str());
    return expected.Screen();
}

inline std::string Format(const char* format, long long value) {
    char line[100];
    std::snprintf(line, sizeof line, format, value);
    return line;
}

inline std::vector<Text> MenuTexts(int baud, int com, unsigned long long inQueue) {
    return {
        {22, 4, "MODEL Z90 Data Acquisition System"},
        {34, 6, "Main Menu"},
        {20, 8, Format("1) Baud rate          %4lld", baud)},
        {20, 10, Format("2) Serial port        COM%lld", com)},
        {20, 12, Format("3) Input buffer     %6lld bytes", static_cast<long long>(inQueue))},
        {20, 14, "4) Polled Mode Operation"},
        {20, 16, "5) Scanning Mode Operation"},
        {18, 18, "Esc) Exit program"},
    };
}

}  // namespace z90test
