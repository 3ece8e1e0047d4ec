// The console on Windows, through the Win32 console API. The program draws
// on a TextScreen; this class shows it in a screen buffer of its own, 80x25,
// made the active one while the program runs, so the user's console comes
// back as it was at the end. Ctrl-C, Ctrl-Break and closing the window
// restore the console and end the program at once, without saving.
#pragma once

#include <deque>

#include "text_screen.h"

namespace z90 {

class Win32Console final : public ScreenConsole {
public:
    // Takes the console of stdin/stdout over; throws std::runtime_error
    // when the program has none.
    Win32Console();
    ~Win32Console() override;
    Win32Console(const Win32Console&) = delete;
    Win32Console& operator=(const Win32Console&) = delete;

    // Hands the console back as it was; the destructor does it too.
    void Close();

    bool KeyWaiting() override;

protected:
    int WaitKey() override;
    void Show() override;

private:
    // Moves the key events that have arrived into `keys_`; with `wait`,
    // sleeps until at least one key is there.
    void TakeKeys(bool wait);

    void* input_ = nullptr;   // console input HANDLE
    void* buffer_ = nullptr;  // the screen buffer drawn on
    bool ownBuffer_ = false;  // buffer_ is ours, not the user's
    bool open_ = false;
    std::deque<int> keys_;
};

}  // namespace z90
