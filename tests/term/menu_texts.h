// The main menu's texts at their places, for the screen tests.
#pragma once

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

// The main menu as it stands with the baud rate, port and input buffer
// shown as given (each already in its field's width).
inline std::vector<Text> MenuTexts(const std::string& baud = "9600", const std::string& port = "COM1",
                                   const std::string& inputBuffer = "  1024") {
    return {
        {22, 4, "MODEL Z90 Data Acquisition System"},
        {34, 6, "Main Menu"},
        {20, 8, "1) Baud rate          " + baud},
        {20, 10, "2) Serial port        " + port},
        {20, 12, "3) Input buffer     " + inputBuffer + " bytes"},
        {20, 14, "4) Polled Mode Operation"},
        {20, 16, "5) Scanning Mode Operation"},
        {18, 18, "Esc) Exit program"},
    };
}

}  // namespace z90test
