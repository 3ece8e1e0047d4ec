// z90term: the console program for the Model Z90 on an 80x25 terminal.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "curses_console.h"
#include "library_file.h"
#include "program_main.h"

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
                 "library folder of its install prefix,\n"
                 "  %s,\n"
                 "then from the system's library search path.\n"
                 "\n"
                 "  -h, --help     this text\n"
                 "  -V, --version  the program's version\n"
                 "\n"
                 "See z90term(1). To try it without a unit:  z90sim -- z90term\n",
                 z90::kLibraryFile, LibraryFolder().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int answered = z90::AnswerCommandLine(argc, argv, Usage);
    if (answered >= 0) return answered;
    // A file-size limit (ulimit -f) then fails the write with EFBIG, shown and
    // cut back as any write error, instead of killing the program mid-run.
    std::signal(SIGXFSZ, SIG_IGN);
    return z90::RunOnConsole<z90::CursesConsole>();
}
