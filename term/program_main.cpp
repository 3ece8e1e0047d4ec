/*
 * Decides from the arguments alone whether the program runs: none gives -1, a single known option
 * prints its answer and gives 0, and the rest give 2 with a message.
 */
#include "program_main.h"

#include <cstring>

namespace z90 {

int AnswerCommandLine(int argc, char** argv, void (*usage)(std::FILE* to)) {
    if (argc <= 1) return -1;
    const char* arg = argv[1];
    if (argc == 2 && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc == 2 && (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0)) {
        std::printf("z90term %s\n", ADQ32_VERSION_TEXT);
        return 0;
    }
    std::fprintf(stderr, "z90term: unexpected argument '%s'\n", arg);
    usage(stderr);
    return 2;
}

}  // namespace z90
