#include "win32_console.h"

#include <windows.h>

#include <csignal>
#include <stdexcept>
#include <string>

#include "console_keys.h"

namespace z90 {

namespace {

// What is put back at the end, also from the control handler's thread.
struct SavedConsole {
    HANDLE input = INVALID_HANDLE_VALUE;
    HANDLE output = INVALID_HANDLE_VALUE;  // the buffer that was active
    DWORD inputMode = 0;
    bool haveInputMode = false;
    // Only when the program had to draw on the user's own buffer:
    bool resized = false;
    COORD size{};
    SMALL_RECT window{};
    CONSOLE_CURSOR_INFO cursor{};
    bool haveCursor = false;
};

SavedConsole g_saved;
volatile LONG g_active = 0;

void RestoreConsole() {
    if (::InterlockedExchange(&g_active, 0) == 0) return;
    if (g_saved.haveInputMode) ::SetConsoleMode(g_saved.input, g_saved.inputMode);
    ::SetConsoleActiveScreenBuffer(g_saved.output);
    if (g_saved.resized) {
        ::SetConsoleScreenBufferSize(g_saved.output, g_saved.size);
        ::SetConsoleWindowInfo(g_saved.output, TRUE, &g_saved.window);
        ::SetConsoleScreenBufferSize(g_saved.output, g_saved.size);
    }
    if (g_saved.haveCursor) ::SetConsoleCursorInfo(g_saved.output, &g_saved.cursor);
}

BOOL WINAPI OnControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            // Ends at once, as the system's own handler would, but with the
            // console put back first; nothing is saved.
            RestoreConsole();
            ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
        default:
            return FALSE;
    }
}

// A crash or an abort puts the console back before the process ends.
LONG WINAPI OnCrash(EXCEPTION_POINTERS*) {
    RestoreConsole();
    return EXCEPTION_CONTINUE_SEARCH;
}

void OnAbort(int) { RestoreConsole(); }

// Makes `buffer` 80x25 with its window showing all of it. The window can
// never be larger than the buffer, so it shrinks first when need be.
bool SizeBuffer(HANDLE buffer) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(buffer, &info)) return false;
    const SHORT width = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1);
    const SHORT height = static_cast<SHORT>(info.srWindow.Bottom - info.srWindow.Top + 1);
    if (width > kColumns || height > kRows) {
        SMALL_RECT smaller{0, 0, static_cast<SHORT>((width > kColumns ? kColumns : width) - 1),
                           static_cast<SHORT>((height > kRows ? kRows : height) - 1)};
        ::SetConsoleWindowInfo(buffer, TRUE, &smaller);
    }
    const COORD size{static_cast<SHORT>(kColumns), static_cast<SHORT>(kRows)};
    const bool sized = ::SetConsoleScreenBufferSize(buffer, size) != 0;
    SMALL_RECT whole{0, 0, static_cast<SHORT>(kColumns - 1), static_cast<SHORT>(kRows - 1)};
    ::SetConsoleWindowInfo(buffer, TRUE, &whole);
    return sized;
}

char Shown(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == 0) return ' ';
    return u < 32 || u == 127 ? '?' : c;
}

}  // namespace

Win32Console::Win32Console() {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD inputMode = 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &inputMode) ||
        !::GetConsoleScreenBufferInfo(output, &info)) {
        throw std::runtime_error("standard input and output must be a console");
    }
    g_saved = SavedConsole{};
    g_saved.input = input;
    g_saved.output = output;
    g_saved.inputMode = inputMode;
    g_saved.haveInputMode = true;
    input_ = input;

    // A buffer of the program's own leaves the user's one untouched.
    HANDLE own = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (own != INVALID_HANDLE_VALUE && ::SetConsoleActiveScreenBuffer(own)) {
        buffer_ = own;
        ownBuffer_ = true;
    } else {
        if (own != INVALID_HANDLE_VALUE) ::CloseHandle(own);
        buffer_ = output;
        g_saved.resized = true;
        g_saved.size = info.dwSize;
        g_saved.window = info.srWindow;
        g_saved.haveCursor = ::GetConsoleCursorInfo(output, &g_saved.cursor) != 0;
    }
    ::InterlockedExchange(&g_active, 1);
    ::SetConsoleCtrlHandler(OnControl, TRUE);
    ::SetUnhandledExceptionFilter(OnCrash);
    std::signal(SIGABRT, OnAbort);
    open_ = true;

    SizeBuffer(buffer_);
    // Keys one at a time and unechoed; Ctrl-C stays a signal to the program.
    ::SetConsoleMode(input_, ENABLE_PROCESSED_INPUT);
    CONSOLE_CURSOR_INFO cursor{25, TRUE};
    ::SetConsoleCursorInfo(buffer_, &cursor);
    screen_.MarkAllChanged();
    Show();
}

Win32Console::~Win32Console() { Close(); }

void Win32Console::Close() {
    if (!open_) return;
    open_ = false;
    RestoreConsole();
    ::SetConsoleCtrlHandler(OnControl, FALSE);
    if (ownBuffer_) ::CloseHandle(static_cast<HANDLE>(buffer_));
    buffer_ = nullptr;
}

void Win32Console::Show() {
    if (!open_) return;
    HANDLE out = static_cast<HANDLE>(buffer_);
    for (int r = 1; r <= kRows; ++r) {
        if (!screen_.RowChanged(r)) continue;
        std::string text = screen_.Row(r);
        for (char& c : text) c = Shown(c);
        DWORD wrote = 0;
        // Cells are written in place: nothing here moves the cursor or scrolls.
        ::WriteConsoleOutputCharacterA(out, text.data(), static_cast<DWORD>(text.size()),
                                       COORD{0, static_cast<SHORT>(r - 1)}, &wrote);
    }
    screen_.MarkShown();
    const int column = screen_.CursorColumn() > kColumns ? kColumns : screen_.CursorColumn();
    ::SetConsoleCursorPosition(out, COORD{static_cast<SHORT>(column - 1), static_cast<SHORT>(screen_.CursorRow() - 1)});
}

void Win32Console::TakeKeys(bool wait) {
    HANDLE in = static_cast<HANDLE>(input_);
    for (;;) {
        DWORD waiting = 0;
        if (!::GetNumberOfConsoleInputEvents(in, &waiting)) throw std::runtime_error("the console has gone away");
        if (waiting == 0) {
            if (!wait || !keys_.empty()) return;
            // Asleep until the console has input for us.
            if (::WaitForSingleObject(in, INFINITE) == WAIT_FAILED) {
                throw std::runtime_error("the console has gone away");
            }
            continue;
        }
        INPUT_RECORD records[32];
        DWORD got = 0;
        if (!::ReadConsoleInputA(in, records, waiting < 32 ? waiting : 32, &got)) {
            throw std::runtime_error("the console has gone away");
        }
        for (DWORD i = 0; i < got; ++i) {
            if (records[i].EventType != KEY_EVENT) continue;
            const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
            if (!k.bKeyDown) continue;
            const int key = ConsoleKeyCode(k.wVirtualKeyCode, static_cast<unsigned char>(k.uChar.AsciiChar));
            if (key < 0) continue;
            for (WORD n = k.wRepeatCount ? k.wRepeatCount : 1; n > 0; --n) keys_.push_back(key);
        }
    }
}

int Win32Console::WaitKey() {
    TakeKeys(true);
    const int key = keys_.front();
    keys_.pop_front();
    return key;
}

bool Win32Console::KeyWaiting() {
    Show();
    TakeKeys(false);
    return !keys_.empty();
}

}  // namespace z90
