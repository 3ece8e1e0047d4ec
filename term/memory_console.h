// An in-memory 80x25 screen with a scripted keyboard, for tests of the
// screens: what the program drew can be read back by row and column.
#pragma once

#include <array>
#include <deque>
#include <stdexcept>
#include <string>

#include "console.h"

namespace z90 {

// Thrown when the program asks for a key that the script does not have, so a
// test ends a program loop by running out of keys.
struct KeysExhausted : std::runtime_error {
    KeysExhausted() : std::runtime_error("scripted keyboard ran out of keys") {}
};

class MemoryConsole final : public Console {
public:
    MemoryConsole();

    // Queues keys; they become visible to KeyWaiting() after `afterPolls`
    // further calls of KeyWaiting() (so a loop that runs "while no key"
    // goes round that many times first).
    void AddKeys(std::string_view keys, int afterPolls = 0);
    void AddKey(int key, int afterPolls = 0);

    // The screen, one string of 80 characters per row 1..25.
    std::string Row(int row) const;
    // `length` characters from (column, row).
    std::string At(int column, int row, int length) const;
    std::string Screen() const;  // all rows joined by "\n", for failure messages
    int CursorColumn() const { return column_; }
    int CursorRow() const { return row_; }
    int clears = 0;
    // KeyWaiting() calls with no key queued before the script counts as run
    // out (a loop that polls forever would otherwise never end a test).
    int idlePollLimit = 100000;

    void ClearScreen() override;
    void MoveTo(int column, int row) override;
    void Write(std::string_view text) override;
    int ReadKey(bool echo) override;
    bool KeyWaiting() override;
    std::string ReadLine(int max = kLineMax) override;

private:
    struct Key {
        int code;
        int afterPolls;
    };
    void Put(char c);
    int NextKey();

    std::array<std::string, kRows> rows_;
    int column_ = 1;
    int row_ = 1;
    std::deque<Key> keys_;
    int idlePolls_ = 0;
};

}  // namespace z90
