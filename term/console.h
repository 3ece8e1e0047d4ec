// The text console the program draws on: 80 columns by 25 rows, positions
// counted from 1, column first. A "\n" moves to column 1 of the next row and
// erases nothing; text overwrites what stood there; text that runs past the
// last cell of the last row scrolls the screen up one row (TextScreen).
#pragma once

#include <string>
#include <string_view>

// The formats are checked as the C library's printf: on MinGW that is the
// standard one (__USE_MINGW_ANSI_STDIO), not the system's older one.
#ifdef __MINGW32__
#define Z90_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define Z90_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace z90 {

inline constexpr int kColumns = 80;
inline constexpr int kRows = 25;
inline constexpr int kEsc = 27;
inline constexpr int kEnter = 13;
inline constexpr int kLineMax = 79;  // a line entry reads at most this many characters

class Console {
public:
    virtual ~Console() = default;
    virtual void ClearScreen() = 0;
    virtual void MoveTo(int column, int row) = 0;
    // Writes text at the cursor and moves the cursor past it.
    virtual void Write(std::string_view text) = 0;
    // Waits for one key; Enter gives kEnter, Esc kEsc.
    virtual int ReadKey(bool echo) = 0;
    virtual bool KeyWaiting() = 0;
    // Reads a line of at most `max` characters, echoed; Enter ends it.
    virtual std::string ReadLine(int max = kLineMax) = 0;

    // Formatted print at the cursor.
    void Print(const char* format, ...) Z90_PRINTF_FORMAT(2, 3);
    // MoveTo, then Print.
    void PrintAt(int column, int row, const char* format, ...) Z90_PRINTF_FORMAT(4, 5);
};

}  // namespace z90
