// z90term on Windows: the console program for the Model Z90 in an 80x25
// console window.
#include <cstdio>
#include <exception>
#include <string>

#include "main_menu.h"
#include "win32_console.h"

int main() {
    try {
        z90::Win32Console console;
        std::string error;
        int status = 1;
        try {
            status = z90::RunProgram(console, z90::LibraryLoader{}, &error);
        } catch (...) {
            console.Close();
            throw;
        }
        console.Close();
        if (status != 0) std::fprintf(stderr, "z90term: %s\n", error.empty() ? "failed" : error.c_str());
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "z90term: %s\n", e.what());
        return 1;
    }
}
