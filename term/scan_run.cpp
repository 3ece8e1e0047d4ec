#include "program.h"

namespace z90 {

void ScanMode(Program& program) {
    program.console.PrintAt(1, 24, "Scanning mode is not available yet - press any key");
    program.console.ReadKey(false);
}

}  // namespace z90
