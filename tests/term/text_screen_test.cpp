// The text screen that every console draws on: where text lands, how it
// wraps and scrolls, and how a line entry's backspace takes characters back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "memory_console.h"
#include "text_screen.h"

namespace {

using z90::MemoryConsole;
using z90::TextScreen;

// Draws on a TextScreen directly, or types queued keys into a MemoryConsole, and compares the
// resulting rows and cursor with tables of expected values. Columns and rows count from 1, on a
// screen of 80 by 25. Each table case starts on a new screen or console, so no case depends on the
// one before it. Rows are compared over their full width, so a stray character beyond the expected
// text fails too.
std::string Letters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
    return s;
}

// The text may have at most 80 characters: the subtraction is unsigned, so 81 would ask for a huge
// string and throw. A full row of 80 gets no blanks.
std::string Padded(const std::string& text) { return text + std::string(80 - text.size(), ' '); }

struct Expect {
    int row;
    std::string text;  // the whole row, blanks to column 80 added
};

struct DrawCase {
    const char* name;
    std::function<void(TextScreen&)> draw;
    std::vector<Expect> rows;
    // Can be 81: after a character lands in column 80 the cursor waits past the edge, and only the
    // next character moves on to a new row.
    int column;  // where the cursor stands afterwards
    int row;
};

TEST(TextScreenTest, TextLandsWrapsAndScrollsAsOnATextConsole) {
    const std::string full = Letters(80);
    const DrawCase cases[] = {
        {"a line end moves down and erases nothing",
         [](TextScreen& s) { s.MoveTo(1, 3); s.Write("keep this"); s.MoveTo(5, 3); s.Write("\nnext"); },
         {{3, "keep this"}, {4, "next"}}, 5, 4},
        {"carriage return goes to column 1 of the same row",
         [](TextScreen& s) { s.MoveTo(10, 2); s.Write("abc\rX"); },
         {{2, "X        abc"}}, 2, 2},
        {"a row runs on into the next one",
         [](TextScreen& s) { s.MoveTo(78, 7); s.Write("wraps"); },
         {{7, std::string(77, ' ') + "wra"}, {8, "ps"}}, 3, 8},
        {"the last cell of the last row is written without scrolling",
         [&](TextScreen& s) { s.MoveTo(1, 1); s.Write("top"); s.MoveTo(1, 25); s.Write(full); },
         {{1, "top"}, {25, full}}, 81, 25},
        {"a line end on the last row stays there",
         [](TextScreen& s) { s.MoveTo(1, 1); s.Write("top"); s.MoveTo(1, 25); s.Write("bottom\n@"); },
         {{1, "top"}, {25, "@ottom"}}, 2, 25},
        {"text past the last cell scrolls the screen up one row and stays whole",
         [](TextScreen& s) {
             s.MoveTo(1, 1); s.Write("first");
             s.MoveTo(1, 2); s.Write("second");
             s.MoveTo(1, 25); s.Write("Esc) To continue");
             // From column 70 eleven characters fit, "You must en" in 70 to 80. The next one
             // scrolls the screen, so that piece ends up on row 24 and the other 23 characters
             // fill row 25, leaving the cursor at column 24. "second" moving to row 1 shows that
             // the scroll was by exactly one row.
             s.MoveTo(70, 25); s.Write("You must enter control codes first");
         },
         {{1, "second"}, {2, ""}, {24, "Esc) To continue" + std::string(53, ' ') + "You must en"},
          {25, "ter control codes first"}},
         24, 25},
        {"backspace steps back, over a row's start too, and erases nothing",
         [](TextScreen& s) { s.MoveTo(1, 10); s.Write("ab\b\bX"); s.MoveTo(1, 11); s.Write("\b\bY"); },
         {{10, "Xb" + std::string(76, ' ') + "Y"}, {11, ""}}, 80, 10},
        {"positions outside the screen are taken to its edge",
         [](TextScreen& s) { s.MoveTo(0, 0); s.Write("a"); s.MoveTo(99, 99); s.Write("z"); },
         {{1, "a"}, {25, std::string(79, ' ') + "z"}}, 81, 25},
    };
    for (const DrawCase& c : cases) {
        SCOPED_TRACE(c.name);
        TextScreen s;
        c.draw(s);
        // Only the listed rows are compared, so a case that must leave a row blank has to list it
        // with empty text.
        for (const Expect& e : c.rows) EXPECT_EQ(s.Row(e.row), Padded(e.text)) << "row " << e.row << "\n" << s.Text();
        EXPECT_EQ(s.CursorColumn(), c.column);
        EXPECT_EQ(s.CursorRow(), c.row);
    }
}

TEST(TextScreenTest, ChangedRowsAreReportedUntilShown) {
    TextScreen s;
    // Clears whatever a new screen reports as changed, so that the single write below accounts for
    // the one row expected.
    s.MarkShown();
    s.MoveTo(1, 4);
    s.Write("x");
    for (int r = 1; r <= z90::kRows; ++r) EXPECT_EQ(s.RowChanged(r), r == 4) << r;
    s.MarkShown();
    // The "a" fills the last cell and does not scroll yet; the "b" does. The "x" from row 4 is
    // then found on row 3.
    s.MoveTo(80, 25);
    s.Write("ab");  // scrolls: every row moved
    for (int r = 1; r <= z90::kRows; ++r) EXPECT_TRUE(s.RowChanged(r)) << r;
    EXPECT_EQ(s.Row(3), Padded("x"));
}

struct LineCase {
    const char* name;
    int column;
    int row;
    // Codes rather than characters, since the lists also hold keys that have no character, such as
    // 0.
    std::vector<int> keys;  // up to and with the Enter
    int max;
    std::string line;
    std::vector<Expect> rows;
    int endColumn;
    int endRow;
};

// Line entry on the console: what is taken, what the echo leaves, and where
// the cursor goes on.
TEST(TextScreenTest, LineEntryEchoesAndBackspaceTakesBackAcrossRows) {
    const int bs = 8;
    const int del = 127;
    std::vector<int> twelve;
    for (char c : std::string("abcdefghijkl")) twelve.push_back(c);
    // Takes the list by value, so "twelve" stays unchanged and both wrapping cases can build on
    // it.
    auto with = [](std::vector<int> keys, std::initializer_list<int> more) {
        keys.insert(keys.end(), more);
        return keys;
    };
    // In the two wrapping cases entry starts at column 75: "a" to "f" fill columns 75 to 80 and
    // "g" to "l" go on the next row. Seven backspaces remove "l" back to "f", so the last one has
    // to cross to the row above. Started on row 25, the same letters scroll up first, and "abcde"
    // is left on row 24.
    const LineCase cases[] = {
        {"both backspace codes take the last character back", 1, 5, {'1', '2', bs, '3', del, '4', z90::kEnter}, 79,
         "14", {{5, "14"}}, 1, 6},
        {"backspace on an empty line does nothing", 3, 5, {bs, del, 'a', z90::kEnter}, 79, "a", {{5, "  a"}}, 1, 6},
        {"characters beyond the most are neither taken nor echoed", 1, 5, {'a', 'b', 'c', 'd', z90::kEnter}, 2, "ab",
         {{5, "ab"}}, 1, 6},
        {"keys without a character are ignored", 1, 5, {0, z90::kEsc, 7, 'x', z90::kEnter}, 79, "x", {{5, "x"}}, 1, 6},
        {"backspace takes back what wrapped onto the next row", 75, 5,
         with(twelve, {bs, bs, bs, bs, bs, bs, bs, z90::kEnter}), 79, "abcde",
         {{5, std::string(74, ' ') + "abcde"}, {6, ""}}, 1, 6},
        {"backspace takes back what scrolled up off the last row", 75, 25,
         with(twelve, {bs, bs, bs, bs, bs, bs, bs, z90::kEnter}), 79, "abcde",
         {{24, std::string(74, ' ') + "abcde"}, {25, ""}}, 1, 25},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryConsole con;
        for (int k : c.keys) con.AddKey(k);
        con.MoveTo(c.column, c.row);
        // The returned line and the echo are checked apart: a backspace could shorten the one and
        // still leave its character standing in the other.
        EXPECT_EQ(con.ReadLine(c.max), c.line);
        for (const Expect& e : c.rows) EXPECT_EQ(con.Row(e.row), Padded(e.text)) << "row " << e.row << "\n" << con.Screen();
        EXPECT_EQ(con.CursorColumn(), c.endColumn);
        EXPECT_EQ(con.CursorRow(), c.endRow);
    }
}

TEST(TextScreenTest, KeyEchoShowsPrintableCharactersOnly) {
    MemoryConsole con;
    // Each key must be returned, but only "a" and "~" may show. Had the 8 been echoed as a step
    // back, "~" would have overwritten "a"; the cursor ends at column 3, two cells on from its
    // start.
    const int keys[] = {'a', z90::kEnter, 8, '~', 200};
    for (int k : keys) con.AddKey(k);
    con.MoveTo(1, 3);
    for (int want : keys) EXPECT_EQ(con.ReadKey(true), want);
    EXPECT_EQ(con.Row(3), Padded("a~"));
    EXPECT_EQ(con.CursorColumn(), 3);
}

}  // namespace
