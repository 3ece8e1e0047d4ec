// What z90term's main() does on every platform, given the platform's console
// and usage text: answer --help and --version, else run the program on a new
// console that is closed again on every way out.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "main_menu.h"

namespace z90 {

// The exit status when the command line asks for something other than the
// program itself (--help, --version, or an argument it does not take, with
// the usage on standard error); -1 when there is no argument and the program
// runs.
int AnswerCommandLine(int argc, char** argv, void (*usage)(std::FILE* to));

template <class PlatformConsole>
int RunOnConsole() {
    try {
        PlatformConsole console;
        std::string error;
        int status = 1;
        try {
            status = RunProgram(console, LibraryLoader{}, &error);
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

}  // namespace z90
