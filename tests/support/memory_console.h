// An in-memory 80x25 console with a scripted keyboard, for tests of the
// screens: what the program drew can be read back by row and column. It
// draws on the same TextScreen as the terminal console.
#pragma once

#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>

#include "text_screen.h"

namespace z90 {

// Thrown when the program asks for a key that the script does not have, so a
// test ends a program loop by running out of keys.
struct KeysExhausted : std::runtime_error {
    KeysExhausted() : std::runtime_error("scripted keyboard ran out of keys") {}
};

class MemoryConsole final : public ScreenConsole {
public:
    MemoryConsole() = default;

    // Queues keys; they become visible to KeyWaiting() after `afterPolls`
    // further calls of KeyWaiting() (so a loop that runs "while no key"
    // goes round that many times first). "\n" in `keys` is Enter.
    void AddKeys(std::string_view keys, int afterPolls = 0);
    void AddKey(int key, int afterPolls = 0);

    // The screen, one string of 80 characters per row 1..25.
    std::string Row(int row) const { return screen_.Row(row); }
    // `length` characters from (column, row).
    std::string At(int column, int row, int length) const { return screen_.At(column, row, length); }
    std::string Screen() const { return screen_.Text(); }  // for failure messages
    int CursorColumn() const { return screen_.CursorColumn(); }
    int CursorRow() const { return screen_.CursorRow(); }
    int clears = 0;
    // KeyWaiting() calls with no key queued before the script counts as run
    // out (a loop that polls forever would otherwise never end a test).
    int idlePollLimit = 100000;

    void ClearScreen() override;
    bool KeyWaiting() override;

protected:
    int WaitKey() override;
    void Show() override {}

private:
    struct Key {
        int code;
        int afterPolls;
    };

    std::deque<Key> keys_;
    int idlePolls_ = 0;
};

}  // namespace z90
