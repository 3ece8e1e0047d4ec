// The 80x25 text screen the program draws on, kept in memory, and the
// console operations built on it. Every console (the terminal, the test
// console, any other) keeps its picture here and only shows it, so rows,
// the cursor, wrapping, scrolling, backspace and line entry behave the same
// on all of them. Nothing here touches a terminal or a platform call.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "console.h"

namespace z90 {

class TextScreen {
public:
    TextScreen();

    // Blanks every cell and puts the cursor at (1, 1).
    void Clear();
    // Places the cursor; positions outside the screen are taken to its edge.
    void MoveTo(int column, int row);
    void Write(std::string_view text);
    // One character at the cursor:
    //  - "\n" goes to column 1 of the next row and erases nothing; on the
    //    last row it stays there (a line end never scrolls);
    //  - "\r" goes to column 1;
    //  - "\b" steps the cursor back one cell (StepBack) and erases nothing;
    //  - any other character is put in the cell under the cursor, which then
    //    moves right. After the last column the cursor waits there; the next
    //    character goes on in column 1 of the next row, and past the last
    //    cell of the last row the whole screen first scrolls up one row, as
    //    a text console's does, so text that runs off the bottom stays whole.
    void Put(char c);
    // The cursor steps back one cell: to the left, or from column 1 to the
    // last column of the row above (where a wrapped line came from).
    void StepBack();
    // Line entry's backspace: StepBack, then the cell under the cursor is
    // blanked.
    void EraseBack();

    // Row 1 to 25, 80 characters; "" outside the screen.
    std::string Row(int row) const;
    // `length` characters from (column, row), cut at the row's end.
    std::string At(int column, int row, int length) const;
    // All rows, each followed by "\n".
    std::string Text() const;

    // Column 1 to 81 (81: after the last column, before the wrap) and row.
    int CursorColumn() const { return column_; }
    int CursorRow() const { return row_; }

    // Rows changed since the last MarkShown(), for a console that redraws
    // only what changed.
    bool RowChanged(int row) const;
    void MarkShown();
    void MarkAllChanged();

private:
    void ScrollUp();
    void SetCell(char c);

    std::array<std::string, kRows> rows_;
    std::array<bool, kRows> changed_{};
    int column_ = 1;
    int row_ = 1;
};

// A console whose picture is a TextScreen: the drawing operations and the
// line entry are done here once; a concrete console supplies the keys and
// shows the screen.
class ScreenConsole : public Console {
public:
    void ClearScreen() override;
    void MoveTo(int column, int row) override;
    void Write(std::string_view text) override;
    // Echo shows printable characters (codes 32 to 126) only.
    int ReadKey(bool echo) override;
    // Characters 32 to 255 (but 127) are taken and echoed up to `max`;
    // Backspace (8 or 127) takes the last one back and erases its echo;
    // Enter ends the line and is echoed as "\n"; other keys are ignored.
    std::string ReadLine(int max = kLineMax) override;

    const TextScreen& screen() const { return screen_; }

protected:
    // Waits for the next key, as the program compares keys (Enter kEnter,
    // Backspace 8, Esc kEsc).
    virtual int WaitKey() = 0;
    // Makes what the screen holds visible (and the cursor where it stands).
    virtual void Show() = 0;

    TextScreen screen_;
};

}  // namespace z90
