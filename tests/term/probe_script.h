// Drawings that exercise what a plain text console promises: "\n" erases
// nothing, blanks overwrite, filling the last row to its last cell does not
// scroll, a line longer than a row goes on in the next, and text that runs
// past the last cell scrolls the screen up one row. Drawn on the ncurses
// console by term_curses_probe and on the in-memory console by the test
// that compares the two.
#pragma once

#include <string>

#include "console.h"

namespace z90test {

inline void DrawProbeScreen(z90::Console& con) {
    con.ClearScreen();
    con.PrintAt(1, 1, "row one must stay the first row");
    con.PrintAt(1, 3, "this text is partly overwritten");
    con.PrintAt(1, 3, "BLANKS      ");
    con.PrintAt(10, 5, "left\nnext row from column 1");
    con.PrintAt(1, 6, "keeps this");
    con.PrintAt(5, 6, "\n");  // moves down, erases nothing
    con.Print("seven");
    con.PrintAt(70, 8, "wraps at column 80 into row 9");
    std::string full;
    for (int i = 0; i < z90::kColumns; ++i) full += static_cast<char>('A' + i % 26);
    con.PrintAt(1, 24, "%s", full.c_str());
    con.PrintAt(1, 25, "%s", full.c_str());  // the bottom-right cell too
    con.Print("\n");  // on the last row: back to column 1, no scrolling
    con.Print("@");
    con.PrintAt(75, 24, "12345");
}

// Every row numbered, then a message printed where the cursor stands near
// the end of the last row: it goes on in a new last row, the rest moves up.
inline void DrawScrollProbe(z90::Console& con) {
    con.ClearScreen();
    for (int row = 1; row <= z90::kRows; ++row) con.PrintAt(1, row, "row %d", row);
    con.PrintAt(15, 25, "Esc) To continue       data points per scan  6");
    con.Print("You must enter control codes first, press any key to continue");
}

}  // namespace z90test
