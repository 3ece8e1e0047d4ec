// z90term on Windows: the console program for the Model Z90 in an 80x25
// console window.
#include <cstdio>
#include <string>

#include "bindings.h"
#include "program_main.h"
#include "win32_console.h"

namespace {

// The stream is a parameter because AnswerCommandLine sends this same text to standard output for
// --help and to standard error after an argument it does not take.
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
    const int answered = z90::AnswerCommandLine(argc, argv, Usage);
    // Zero and 2 are finished exit statuses; only -1, no argument, goes on to create the console.
    if (answered >= 0) return answered;
    return z90::RunOnConsole<z90::Win32Console>();
}
