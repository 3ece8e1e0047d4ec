#include "program.h"

namespace z90 {

void PolledMode(Program& program) {
    program.console.PrintAt(1, 24, "Polled mode is not available yet - press any key");
    program.console.ReadKey(false);
}

}  // namespace z90
