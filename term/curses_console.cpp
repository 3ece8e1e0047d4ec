#include "curses_console.h"

#include <curses.h>
#include <term.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "terminal_guard.h"

namespace z90 {

namespace {

constexpr int kBackspace = 8;
constexpr int kEscDelayMs = 25;  // Esc alone is reported after this, not after a second

void EndCurses() { endwin(); }

std::string CapabilityString(const char* name) {
    char* s = tigetstr(const_cast<char*>(name));
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return {};
    return s;
}

// The key as the program compares it: Enter 13, Backspace 8, Esc 27, the
// character code otherwise; -1 for keys that have no character.
int TranslateKey(int ch) {
    if (ch == '\n' || ch == '\r' || ch == KEY_ENTER) return kEnter;
    if (ch == KEY_BACKSPACE || ch == 127 || ch == kBackspace) return kBackspace;
    if (ch >= 0 && ch < 256) return ch;
    // Arrows, function keys and the like are still a key ("press any key",
    // a key that ends a scan run) but match no menu choice, as the text
    // console's extended-key code 0 did.
    return 0;
}

char Shown(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 32 && u < 127 ? c : (u == 0 ? ' ' : '?');
}

}  // namespace

CursesConsole::CursesConsole() {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        throw std::runtime_error("standard input and output must be a terminal");
    }
    GuardTerminal(STDOUT_FILENO);
    curses_ = newterm(nullptr, stdout, stdin);
    if (curses_ == nullptr) {
        ReleaseTerminalGuard();
        const char* term = std::getenv("TERM");
        throw std::runtime_error(std::string("cannot drive the terminal type \"") + (term ? term : "") + "\"");
    }
    set_term(curses_);
    if (CapabilityString("cup").empty()) {
        // Without cursor addressing no screen can be drawn right.
        endwin();
        delscreen(curses_);
        curses_ = nullptr;
        ReleaseTerminalGuard();
        RestoreTerminalNow();
        const char* term = std::getenv("TERM");
        throw std::runtime_error(std::string("the terminal type \"") + (term ? term : "") +
                                 "\" cannot place the cursor; an xterm-like terminal is needed");
    }
    open_ = true;
    SetOrderlyRestore(EndCurses);
    SetTerminalRestoreBytes(CapabilityString("sgr0") + CapabilityString("cnorm") +
                            CapabilityString("rmkx") + CapabilityString("rmcup"));
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    scrollok(stdscr, FALSE);
    idlok(stdscr, FALSE);
    intrflush(stdscr, FALSE);
    set_escdelay(kEscDelayMs);
    curs_set(1);
    clear();
    refresh();
    if (!SizeFits()) {
        // An xterm-like terminal resizes itself on this request; the others
        // ignore it and the notice asks the user.
        static const char kResizeRequest[] = "\033[8;25;80t";
        std::fflush(stdout);
        if (::write(STDOUT_FILENO, kResizeRequest, sizeof kResizeRequest - 1) < 0) {
            // nothing to do: the notice below asks for the size
        }
        timeout(300);
        const int ch = getch();
        if (ch != ERR && ch != KEY_RESIZE) ungetch(ch);
        timeout(-1);
    }
    Flush();
}

CursesConsole::~CursesConsole() { Close(); }

void CursesConsole::Close() {
    if (!open_) return;
    open_ = false;
    endwin();
    ReleaseTerminalGuard();
    delscreen(curses_);
    curses_ = nullptr;
}

bool CursesConsole::SizeFits() const { return LINES >= kRows && COLS >= kColumns; }

void CursesConsole::ShowSizeNotice() {
    erase();
    char line[160];
    mvaddnstr(0, 0, "z90term needs a terminal of 80 columns by 25 rows.", COLS);
    std::snprintf(line, sizeof line, "This one has %d columns by %d rows:", COLS, LINES);
    mvaddnstr(1, 0, line, COLS);
    mvaddnstr(2, 0, "please make it 80x25 or larger.", COLS);
    if (LINES > 3) mvaddnstr(3, 0, "(Ctrl-C ends the program)", COLS);
    move(0, 0);
    refresh();
    noticeShown_ = true;
}

void CursesConsole::Flush() {
    if (!open_) return;
    if (!SizeFits()) {
        ShowSizeNotice();
        return;
    }
    if (noticeShown_) {
        noticeShown_ = false;
        clear();
        screen_.MarkAllChanged();
    }
    for (int r = 0; r < kRows; ++r) {
        if (!screen_.RowChanged(r + 1)) continue;
        std::string shown = screen_.Row(r + 1);
        for (char& c : shown) c = Shown(c);
        if (r < kRows - 1) {
            mvaddnstr(r, 0, shown.c_str(), kColumns);
        } else {
            // The bottom-right cell is inserted, not added, so that the
            // cursor never has to move past it (which would scroll).
            mvaddnstr(r, 0, shown.c_str(), kColumns - 1);
            mvinsch(r, kColumns - 1, static_cast<chtype>(static_cast<unsigned char>(shown[kColumns - 1])));
        }
    }
    screen_.MarkShown();
    const int column = screen_.CursorColumn() > kColumns ? kColumns : screen_.CursorColumn();
    move(screen_.CursorRow() - 1, column - 1);
    refresh();
}

int CursesConsole::NextKey(bool wait) {
    for (;;) {
        if (wait) {
            timeout(-1);
        } else {
            nodelay(stdscr, TRUE);
        }
        const int ch = getch();
        if (!wait) nodelay(stdscr, FALSE);
        if (ch == ERR) {
            if (!wait) return -1;
            // An interrupted wait goes on; a terminal that has gone away ends the program.
            pollfd in{STDIN_FILENO, POLLIN, 0};
            if (::poll(&in, 1, 100) > 0 && (in.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                throw std::runtime_error("the terminal has gone away");
            }
            continue;
        }
        if (ch == KEY_RESIZE) {
            Flush();
            continue;
        }
        // Keys typed while the screen cannot be shown are not acted on blind.
        if (!SizeFits()) continue;
        const int key = TranslateKey(ch);
        if (key >= 0) return key;
    }
}

bool CursesConsole::KeyWaiting() {
    Flush();
    const int key = NextKey(false);
    if (key < 0) return false;
    ungetch(key);
    return true;
}

}  // namespace z90
