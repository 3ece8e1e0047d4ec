// The console on a real terminal, through ncurses. It behaves as a plain
// 80x25 text console: the program draws on a TextScreen, and this class only
// shows that picture at the terminal's top left (the terminal itself never
// scrolls). A terminal smaller than 80x25 shows a notice asking for that
// size instead of a garbled screen, until it is resized.
#pragma once

#include "text_screen.h"

struct screen;

namespace z90 {

class CursesConsole final : public ScreenConsole {
public:
    // Takes the terminal on stdin/stdout over; throws std::runtime_error
    // when there is none that ncurses can drive.
    CursesConsole();
    ~CursesConsole() override;
    CursesConsole(const CursesConsole&) = delete;
    CursesConsole& operator=(const CursesConsole&) = delete;

    // Hands the terminal back as it was; the destructor does it too.
    void Close();

    bool KeyWaiting() override;

protected:
    int WaitKey() override { return NextKey(true); }
    void Show() override { Flush(); }

private:
    void Flush();
    bool SizeFits() const;
    void ShowSizeNotice();
    int NextKey(bool wait);

    bool open_ = false;
    bool noticeShown_ = false;
    ::screen* curses_ = nullptr;
};

}  // namespace z90
