// z90term on Windows: the console program for the Model Z90 in an 80x25
// console window.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "bindings.h"
#include "main_menu.h"
#include "win32_console.h"

namespace {

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: z90term [--help | --version]\n"
                 "\n"
                 "The full-screen console program for the Model Z90 data acquisition unit, in a\n"
                 "console window of 80x25. It keeps its settings in z90term.cfg and its data\n"
                 "files in the current folder; COM<n> is the system's COM<n>. It loads %s\n"
                 "from its own folder.\n"
                 "\n"
                 "  -h, --help     this text\n"
                 "  -V, --version  the program's version\n",
                 z90::kLibraryFile);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const char* arg = argv[1];
        if (argc == 2 && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)) {
            Usage(stdout);
            return 0;
        }
        if (argc == 2 && (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0)) {
            std::printf("z90term %s\n", ADQ32_VERSION_TEXT);
            return 0;
        }
        std::fprintf(stderr, "z90term: unexpected argument '%s'\n", arg);
        Usage(stderr);
        return 2;
    }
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
