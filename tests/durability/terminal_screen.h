// The screen of a VT100 as z90term's output draws it, replayed byte by byte
// from what the program wrote to its terminal. Unlike a screen capture taken
// now and then, replaying sees every state the screen went through, so a
// test can tell what was shown at the moment the program was killed.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace z90test {

// Feeds bytes one at a time through a small state machine: plain characters land in a grid of
// cells, and escape sequences move the cursor, erase, scroll or set margins. The parser state, the
// cursor and the grid all live in the object, so output may arrive in pieces of any size and a
// sequence cut between two pieces carries on in the next. Rows and columns count from 1 everywhere
// except where the grid itself is indexed. Line feeds, wrapping and the line insert and delete
// commands share two scroll helpers, which keep the number of rows constant. The readers look at
// the grid as it stands after the last byte fed.
class TerminalScreen {
public:
    TerminalScreen(int columns, int rows) : columns_(columns), rows_(rows), cells_(rows, std::string(columns, ' ')) {
        bottom_ = rows_;
    }

    // Called after a character has been put at (column, row), from 1.
    std::function<void(int column, int row)> onPut;

    void Feed(std::string_view bytes) {
        for (char c : bytes) Step(static_cast<unsigned char>(c));
    }

    // Row `row` (from 1), all columns.
    const std::string& Row(int row) const { return cells_[static_cast<size_t>(row - 1)]; }
    // Row and column are not range-checked here, so they must lie on the screen. The text is cut
    // at the right edge, so a length running past it gives a shorter string.
    std::string At(int column, int row, int length) const {
        return Row(row).substr(static_cast<size_t>(column - 1), static_cast<size_t>(length));
    }
    // Rows are searched one by one, so text that wrapped onto the next row is not found.
    bool Contains(std::string_view text) const {
        return std::any_of(cells_.begin(), cells_.end(),
                           [&](const std::string& r) { return r.find(text) != std::string::npos; });
    }
    std::string Text() const {
        std::string all;
        for (const auto& r : cells_) {
            std::string t = r;
            while (!t.empty() && t.back() == ' ') t.pop_back();
            all += t + "\n";
        }
        return all;
    }

private:
    enum class State { Ground, Escape, Charset, Csi };

    void Step(unsigned char c) {
        switch (state_) {
            case State::Ground: Ground(c); return;
            case State::Escape: Escape(c); return;
            // Exactly one byte is swallowed, otherwise the B of ESC ( B would show up on the
            // screen.
            case State::Charset: state_ = State::Ground; return;  // the character set named: all alike here
            case State::Csi: Csi(c); return;
        }
    }

    void Ground(unsigned char c) {
        switch (c) {
            case 0x1B: state_ = State::Escape; return;
            case '\r': column_ = 1; wrapPending_ = false; return;
            case '\n': case '\v': case '\f': LineFeed(); return;
            case '\b':
                if (column_ > 1) --column_;
                wrapPending_ = false;
                return;
            case '\t':
                // Stops are at columns 1, 9, 17 and so on: from column 8 or 1 this gives 9, from 9
                // it gives 17. From 73 the sum is 81, held at 80 on an 80-column screen.
                column_ = std::min(columns_, (column_ - 1) / 8 * 8 + 9);
                wrapPending_ = false;
                return;
            default: break;
        }
        // Bytes from 0x80 up pass this test and take one cell each, so a multi-byte character
        // fills several cells.
        if (c < 0x20 || c == 0x7F) return;  // bell, shift in/out, padding
        Put(static_cast<char>(c));
    }

    void Escape(unsigned char c) {
        // Set first, so that a two-byte sequence ends here unless a case below asks for more
        // bytes.
        state_ = State::Ground;
        switch (c) {
            case '[': state_ = State::Csi; params_.clear(); privateMark_ = false; return;
            case '(': case ')': case '*': case '+': case '#': state_ = State::Charset; return;
            case '7': savedColumn_ = column_; savedRow_ = row_; return;
            case '8': column_ = savedColumn_; row_ = savedRow_; wrapPending_ = false; return;
            case 'D': LineFeed(); return;
            case 'E': column_ = 1; LineFeed(); return;
            case 'M': ReverseIndex(); return;
            case 'c': Reset(); return;
            default: return;  // keypad modes, tab set, ...
        }
    }

    void Csi(unsigned char c) {
        if (c >= '0' && c <= '9') {
            // An omitted first number still needs its place: ";10" becomes 0 and 10, and Param
            // later reads the 0 as missing.
            if (params_.empty()) params_.push_back(0);
            params_.back() = params_.back() * 10 + (c - '0');
            return;
        }
        if (c == ';') {
            if (params_.empty()) params_.push_back(0);
            params_.push_back(0);
            return;
        }
        if (c == '?' || c == '>' || c == '=') {
            privateMark_ = true;
            return;
        }
        if (c < 0x40) return;  // intermediates
        state_ = State::Ground;
        if (privateMark_) return;  // modes only
        const int n = std::max(1, Param(0, 1));
        switch (c) {
            // The sequence names the row first: ESC [ 5 ; 10 H goes to column 10 of row 5.
            case 'H': case 'f': MoveTo(Param(1, 1), Param(0, 1)); break;
            // A cursor inside the scrolling region stops at its margin, one outside it at the
            // screen edge. With margins 5 and 20, ten up from row 7 ends on row 5, but from row 3
            // on row 1.
            case 'A': MoveTo(column_, std::max(row_ <= bottom_ && row_ >= top_ ? top_ : 1, row_ - n)); break;
            case 'B': case 'e': MoveTo(column_, std::min(row_ >= top_ && row_ <= bottom_ ? bottom_ : rows_, row_ + n)); break;
            case 'C': case 'a': MoveTo(column_ + n, row_); break;
            case 'D': MoveTo(column_ - n, row_); break;
            case 'E': MoveTo(1, row_ + n); break;
            case 'F': MoveTo(1, row_ - n); break;
            case 'G': case '`': MoveTo(Param(0, 1), row_); break;
            case 'd': MoveTo(column_, Param(0, 1)); break;
            case 'J': EraseDisplay(Param(0, 0)); break;
            case 'K': EraseLine(Param(0, 0)); break;
            case 'X': Fill(row_, column_, std::min(columns_, column_ + n - 1)); break;
            case '@': InsertBlanks(n); break;
            case 'P': DeleteChars(n); break;
            // Scrolling starts at the cursor's row, so rows above it stay; outside the region the
            // command does nothing.
            case 'L': if (row_ >= top_ && row_ <= bottom_) ScrollDown(row_, n); break;
            case 'M': if (row_ >= top_ && row_ <= bottom_) ScrollUp(row_, n); break;
            case 'S': ScrollUp(top_, n); break;
            case 'T': ScrollDown(top_, n); break;
            case 'b': for (int i = 0; i < n; ++i) Put(last_); break;
            case 'r': {
                const int t = Param(0, 1), b = Param(1, rows_);
                // A region needs at least two rows and must fit the screen. One that doesn't
                // leaves the old margins, yet the cursor still goes home.
                if (t < b && b <= rows_) {
                    top_ = t;
                    bottom_ = b;
                }
                MoveTo(1, 1);
                break;
            }
            default: break;  // attributes, modes, reports
        }
    }

    int Param(size_t i, int missing) const { return i < params_.size() && params_[i] != 0 ? params_[i] : missing; }

    void MoveTo(int column, int row) {
        column_ = std::clamp(column, 1, columns_);
        row_ = std::clamp(row, 1, rows_);
        wrapPending_ = false;
    }

    // A character in the last column leaves the cursor there with a wrap pending, and only the
    // next character moves to a new row. Filling the bottom right cell therefore doesn't scroll
    // the screen by itself.
    void Put(char c) {
        if (wrapPending_) {
            column_ = 1;
            LineFeed();
        }
        cells_[static_cast<size_t>(row_ - 1)][static_cast<size_t>(column_ - 1)] = c;
        last_ = c;
        // Runs before the cursor advances, so it gets the position of the cell just written.
        if (onPut) onPut(column_, row_);
        if (column_ == columns_) {
            wrapPending_ = true;
        } else {
            ++column_;
        }
    }

    // The column is kept. Only the bottom margin scrolls; below the region the cursor goes down to
    // the last row and stays there.
    void LineFeed() {
        wrapPending_ = false;
        if (row_ == bottom_) {
            ScrollUp(top_, 1);
        } else if (row_ < rows_) {
            ++row_;
        }
    }
    void ReverseIndex() {
        wrapPending_ = false;
        if (row_ == top_) {
            ScrollDown(top_, 1);
        } else if (row_ > 1) {
            --row_;
        }
    }
    // Moves rows from..bottom up by n inside the scrolling region.
    void ScrollUp(int from, int n) {
        for (int i = 0; i < n; ++i) {
            // Taking a row out and putting a blank one in at the bottom margin leaves rows below
            // the region in place. With rows 2 to 4 scrolling, 3 and 4 move up, 4 becomes blank
            // and 5 is 5 again.
            cells_.erase(cells_.begin() + (from - 1));
            cells_.insert(cells_.begin() + (bottom_ - 1), std::string(columns_, ' '));
        }
    }
    void ScrollDown(int from, int n) {
        for (int i = 0; i < n; ++i) {
            cells_.erase(cells_.begin() + (bottom_ - 1));
            cells_.insert(cells_.begin() + (from - 1), std::string(columns_, ' '));
        }
    }
    // Both columns are inclusive and count from 1; an empty range does nothing.
    void Fill(int row, int first, int last) {
        if (first > last) return;
        auto& r = cells_[static_cast<size_t>(row - 1)];
        std::fill(r.begin() + (first - 1), r.begin() + last, ' ');
    }
    // Modes 0 and 1 both include the cursor's own cell, and the cursor doesn't move.
    void EraseLine(int mode) {
        if (mode == 0) Fill(row_, column_, columns_);
        if (mode == 1) Fill(row_, 1, column_);
        if (mode == 2) Fill(row_, 1, columns_);
    }
    void EraseDisplay(int mode) {
        if (mode == 0) {
            EraseLine(0);
            for (int r = row_ + 1; r <= rows_; ++r) Fill(r, 1, columns_);
        } else if (mode == 1) {
            EraseLine(1);
            for (int r = 1; r < row_; ++r) Fill(r, 1, columns_);
        } else {
            for (int r = 1; r <= rows_; ++r) Fill(r, 1, columns_);
        }
    }
    void InsertBlanks(int n) {
        auto& r = cells_[static_cast<size_t>(row_ - 1)];
        r.insert(static_cast<size_t>(column_ - 1), static_cast<size_t>(n), ' ');
        // Cuts off what was pushed past the right edge, so the row keeps its width.
        r.resize(static_cast<size_t>(columns_));
    }
    void DeleteChars(int n) {
        auto& r = cells_[static_cast<size_t>(row_ - 1)];
        const size_t at = static_cast<size_t>(column_ - 1);
        // At column 78 of 80 only three characters remain, so a count of 5 removes 3; the resize
        // then refills the row with blanks.
        r.erase(at, std::min(static_cast<size_t>(n), r.size() - at));
        r.resize(static_cast<size_t>(columns_), ' ');
    }
    void Reset() {
        for (auto& r : cells_) r.assign(static_cast<size_t>(columns_), ' ');
        top_ = 1;
        bottom_ = rows_;
        MoveTo(1, 1);
    }

    int columns_, rows_;
    // Holds rows_ strings of columns_ characters each; every edit must restore both sizes, since
    // Put indexes without a check.
    std::vector<std::string> cells_;
    int column_ = 1, row_ = 1;
    int savedColumn_ = 1, savedRow_ = 1;
    // Scrolling margins, both inclusive.
    int top_ = 1, bottom_;
    // True only while column_ is the last column.
    bool wrapPending_ = false;
    char last_ = ' ';
    State state_ = State::Ground;
    std::vector<int> params_;
    bool privateMark_ = false;
};

}  // namespace z90test
