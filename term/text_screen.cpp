/*
 * Keeps a character grid in memory and builds console drawing and line entry on it. Text goes
 * through Put, which turns control characters into cursor moves and stores the rest by SetCell,
 * marking the row as changed. ScreenConsole alters the grid first and then calls Show; MoveTo
 * alone leaves the showing to the next write or key read. Changed marks stay until MarkShown
 * clears them.
 */
#include "text_screen.h"

#include <algorithm>

namespace z90 {

namespace {

constexpr int kBackspace = 8;
constexpr int kDelete = 127;

size_t Index(int oneBased) { return static_cast<size_t>(oneBased - 1); }

}  // namespace

TextScreen::TextScreen() { Clear(); }

void TextScreen::Clear() {
    for (auto& r : rows_) r.assign(kColumns, ' ');
    changed_.fill(true);
    column_ = row_ = 1;
}

void TextScreen::MoveTo(int column, int row) {
    column_ = std::clamp(column, 1, kColumns);
    row_ = std::clamp(row, 1, kRows);
}

void TextScreen::Write(std::string_view text) {
    for (char c : text) Put(c);
}

void TextScreen::ScrollUp() {
    // The top row moves to the end, where it is blanked to become the new bottom row. Every row
    // now holds other text, so all are marked.
    std::rotate(rows_.begin(), rows_.begin() + 1, rows_.end());
    rows_.back().assign(kColumns, ' ');
    changed_.fill(true);
}

void TextScreen::SetCell(char c) {
    rows_[Index(row_)][Index(column_)] = c;
    changed_[Index(row_)] = true;
}

void TextScreen::Put(char c) {
    switch (c) {
        case '\n':
            column_ = 1;
            // After a full row the cursor waits at column 81, and a line end then moves down one
            // row only, leaving no blank row between.
            if (row_ < kRows) ++row_;
            return;
        case '\r':
            column_ = 1;
            return;
        case '\b':
            StepBack();
            return;
        default:
            break;
    }
    // The wrap is put off until another character comes: 80 characters from column 1 fill row 25
    // without scrolling, and the 81st scrolls.
    if (column_ > kColumns) {
        column_ = 1;
        if (row_ < kRows) {
            ++row_;
        } else {
            ScrollUp();
        }
    }
    SetCell(c);
    ++column_;
}

void TextScreen::StepBack() {
    if (column_ > 1) {
        --column_;
    } else if (row_ > 1) {
        --row_;
        column_ = kColumns;
    }
}

void TextScreen::EraseBack() {
    StepBack();
    // From column 81 the step leads to 80, the cell written last, so a full row loses its last
    // character first.
    if (column_ <= kColumns) SetCell(' ');
}

std::string TextScreen::Row(int row) const {
    if (row < 1 || row > kRows) return {};
    return rows_[Index(row)];
}

std::string TextScreen::At(int column, int row, int length) const {
    if (row < 1 || row > kRows || column < 1 || column > kColumns || length < 0) return {};
    return rows_[Index(row)].substr(Index(column), static_cast<size_t>(length));
}

std::string TextScreen::Text() const {
    std::string out;
    for (const auto& r : rows_) out += r + "\n";
    return out;
}

bool TextScreen::RowChanged(int row) const { return row >= 1 && row <= kRows && changed_[Index(row)]; }

void TextScreen::MarkShown() { changed_.fill(false); }

void TextScreen::MarkAllChanged() { changed_.fill(true); }

void ScreenConsole::ClearScreen() {
    screen_.Clear();
    Show();
}

void ScreenConsole::MoveTo(int column, int row) { screen_.MoveTo(column, row); }

void ScreenConsole::Write(std::string_view text) {
    screen_.Write(text);
    Show();
}

int ScreenConsole::ReadKey(bool echo) {
    Show();
    const int key = WaitKey();
    if (echo && key >= 32 && key < kDelete) {
        screen_.Put(static_cast<char>(key));
        Show();
    }
    return key;
}

std::string ScreenConsole::ReadLine(int max) {
    Show();
    std::string line;
    for (;;) {
        const int key = WaitKey();
        if (key == kEnter || key == '\n') {
            screen_.Put('\n');  // the line end is echoed as a console's line read does
            Show();
            return line;
        }
        if (key == kBackspace || key == kDelete) {
            // Backspace on an empty entry does nothing, so a prompt in front of it is not erased.
            if (line.empty()) continue;
            line.pop_back();
            screen_.EraseBack();
            Show();
            continue;
        }
        // Once the line is full, further characters are neither stored nor echoed, which keeps one
        // echoed cell for each stored character; Enter and Backspace still work.
        if (key >= 32 && key < 256 && static_cast<int>(line.size()) < max) {
            line.push_back(static_cast<char>(key));
            screen_.Put(static_cast<char>(key));
            Show();
        }
    }
}

}  // namespace z90
