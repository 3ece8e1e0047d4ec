/*
 * Keeps an 80x25 screen as strings and a queue of scripted keys, so screens can run without a
 * terminal. Written text and echoed keys go through Put, which stores them at a 1-based cursor.
 * The blocking reads take keys through NextKey, which throws once the queue is empty, and they
 * ignore a key's poll delay; KeyWaiting counts that delay down.
 */
#include "memory_console.h"

namespace z90 {

// ClearScreen gives the rows their 80 blanks, which Put needs before it can index them. It also
// counts itself, so the counter goes back to 0.
MemoryConsole::MemoryConsole() { ClearScreen(); clears = 0; }

void MemoryConsole::AddKeys(std::string_view keys, int afterPolls) {
    for (char c : keys) {
        AddKey(static_cast<unsigned char>(c) == '\n' ? kEnter : static_cast<unsigned char>(c), afterPolls);
        // The delay belongs to the first key only: with "ab" and 3, KeyWaiting answers false three
        // times, then both keys are ready.
        afterPolls = 0;
    }
}

void MemoryConsole::AddKey(int key, int afterPolls) { keys_.push_back({key, afterPolls}); }

std::string MemoryConsole::Row(int row) const {
    if (row < 1 || row > kRows) return {};
    return rows_[static_cast<size_t>(row - 1)];
}

std::string MemoryConsole::At(int column, int row, int length) const {
    const std::string r = Row(row);
    if (column < 1 || column > kColumns) return {};
    return r.substr(static_cast<size_t>(column - 1), static_cast<size_t>(length));
}

std::string MemoryConsole::Screen() const {
    std::string out;
    for (int r = 1; r <= kRows; ++r) out += Row(r) + "\n";
    return out;
}

void MemoryConsole::ClearScreen() {
    for (auto& r : rows_) r.assign(kColumns, ' ');
    column_ = row_ = 1;
    ++clears;
}

void MemoryConsole::MoveTo(int column, int row) {
    column_ = column < 1 ? 1 : (column > kColumns ? kColumns : column);
    row_ = row < 1 ? 1 : (row > kRows ? kRows : row);
}

void MemoryConsole::Put(char c) {
    if (c == '\n') {
        column_ = 1;
        if (row_ < kRows) ++row_;
        return;
    }
    if (c == '\r') {
        column_ = 1;
        return;
    }
    // The cursor may rest in column 81 after a full row. Wrapping only at the next character lets
    // a following line end move down one row, not two.
    if (column_ > kColumns) {  // wrap as a text console does, never scroll
        column_ = 1;
        if (row_ < kRows) ++row_;
    }
    rows_[static_cast<size_t>(row_ - 1)][static_cast<size_t>(column_ - 1)] = c;
    ++column_;
}

void MemoryConsole::Write(std::string_view text) {
    for (char c : text) Put(c);
}

int MemoryConsole::NextKey() {
    if (keys_.empty()) throw KeysExhausted();
    const int k = keys_.front().code;
    keys_.pop_front();
    return k;
}

int MemoryConsole::ReadKey(bool echo) {
    const int k = NextKey();
    if (echo && k >= 32 && k < 127) Put(static_cast<char>(k));
    return k;
}

bool MemoryConsole::KeyWaiting() {
    if (keys_.empty()) {
        if (++idlePolls_ > idlePollLimit) throw KeysExhausted();
        return false;
    }
    idlePolls_ = 0;
    if (keys_.front().afterPolls > 0) {
        --keys_.front().afterPolls;
        return false;
    }
    return true;
}

std::string MemoryConsole::ReadLine(int max) {
    std::string line;
    for (;;) {
        const int k = NextKey();
        if (k == kEnter || k == '\n') {
            Put('\n');  // the line end is echoed as a console's line read does
            return line;
        }
        if (k == 8 || k == 127) {
            // Nothing typed is left to erase, so the prompt before the input stays intact.
            if (line.empty()) continue;
            line.pop_back();
            // Erase the echoed character, as the terminal does.
            if (column_ > 1) --column_;
            rows_[static_cast<size_t>(row_ - 1)][static_cast<size_t>(column_ - 1)] = ' ';
            continue;
        }
        // Characters beyond max are dropped without echo, and the loop still waits for Enter.
        if (k >= 32 && k < 256 && static_cast<int>(line.size()) < max) {
            line.push_back(static_cast<char>(k));
            Put(static_cast<char>(k));
        }
    }
}

}  // namespace z90
