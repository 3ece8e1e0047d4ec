// The console on a real terminal, through ncurses. It behaves as a plain
// 80x25 text console: what the program printed is kept in an 80x25 picture
// that is shown at the terminal's top left, so a "\n" erases nothing and
// nothing ever scrolls. A terminal smaller than 80x25 shows a notice asking
// for that size instead of a garbled screen, until it is resized.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "console.h"

struct screen;

namespace z90 {

class CursesConsole final : public Console {
public:
    // Takes the terminal on stdin/stdout over; throws std::runtime_error
    // when there is none that ncurses can drive.
    CursesConsole();
    ~CursesConsole() override;
    CursesConsole(const CursesConsole&) = delete;
    CursesConsole& operator=(const CursesConsole&) = delete;

    // Hands the terminal back as it was; the destructor does it too.
    void Close();

    void ClearScreen() override;
    void MoveTo(int column, int row) override;
    void Write(std::string_view text) override;
    int ReadKey(bool echo) override;
    bool KeyWaiting() override;
    std::string ReadLine(int max = kLineMax) override;

private:
    void Put(char c);
    void Flush();
    bool SizeFits() const;
    void ShowSizeNotice();
    int NextKey(bool wait);

    std::array<std::string, kRows> rows_;
    std::array<bool, kRows> dirty_{};
    int column_ = 1;
    int row_ = 1;
    bool open_ = false;
    bool noticeShown_ = false;
    ::screen* screen_ = nullptr;
};

}  // namespace z90
