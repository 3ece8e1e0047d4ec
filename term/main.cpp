// z90term: the console program for the Model Z90 on an 80x25 terminal.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "curses_console.h"
#include "library_file.h"
#include "main_menu.h"

namespace {

// The prefix's library folder as z90term looks in it.
std::string LibraryFolder() {
    const std::string dir = z90::ExecutableDirectory();
    const std::filesystem::path folder = std::filesystem::path(dir.empty() ? "<z90term's folder>" : dir) /
                                         z90::kLibraryDirFromProgram;
    return folder.lexically_normal().string();
}

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: z90term [--help | --version]\n"
                 "\n"
                 "The full-screen console program for the Model Z90 data acquisition unit, on a\n"
                 "terminal of at least 80x25. It keeps its settings in z90term.cfg and its data\n"
                 "files in the current directory; COM<n> is the device in ADQ32_COM<n>, else\n"
                 "/dev/ttyS<n-1>. It loads %s from its own folder, then from the\n"
                 "library folder of its install prefix, %s, then from the system's\n"
                 "library search path.\n"
                 "\n"
                 "  -h, --help     this text\n"
                 "  -V, --version  the program's version\n"
                 "\n"
                 "See z90term(1). To try it without a unit:  z90sim -- z90term\n",
                 z90::kLibraryFile, LibraryFolder().c_str());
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
        z90::CursesConsole console;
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
