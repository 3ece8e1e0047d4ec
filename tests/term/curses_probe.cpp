// Drives the ncurses console for the terminal tests: draws the probe screen
// (the scrolling one when the argument is "scroll"), then shows every key it
// reads, and on "l" reads a line of at most 5.
#include <unistd.h>

#include <cstring>

#include "curses_console.h"
#include "probe_script.h"

int main(int argc, char** argv) {
    z90::CursesConsole con;
    if (argc > 1 && std::strcmp(argv[1], "scroll") == 0) {
        z90test::DrawScrollProbe(con);
    } else {
        z90test::DrawProbeScreen(con);
    }
    int count = 0;
    for (;;) {
        while (!con.KeyWaiting()) ::usleep(10000);
        const int key = con.ReadKey(false);
        ++count;
        con.PrintAt(1, 12, "key %3d #%d   ", key, count);
        if (key == 'q') break;
        if (key == 'e') {
            con.PrintAt(1, 13, "echo: ");
            con.ReadKey(true);
        }
        if (key == 'l') {
            con.PrintAt(1, 14, "line: ");
            const std::string line = con.ReadLine(5);
            con.PrintAt(1, 15, "got [%s]", line.c_str());
        }
    }
    con.Close();
    return 0;
}
