// Command line and settings file of the z90sim program.
#pragma once

#include <string>
#include <vector>

#include "unit.h"

namespace z90sim {

struct Faults {
    enum class Direction { Out, In, Both };
    double drop = 0;     // probability per byte
    double corrupt = 0;  // probability per byte (one bit flipped)
    double insert = 0;   // probability per byte that a random byte follows it
    Direction direction = Direction::Out;
    long silentAfterBytes = -1;
    double silentAfterSeconds = -1;
    long disconnectAfterBytes = -1;
    double disconnectAfterSeconds = -1;
    int wrongEchoOpcode = -1;
    int wrongEchoValue = 0x55;

    bool Any() const {
        return drop > 0 || corrupt > 0 || insert > 0 || silentAfterBytes >= 0 || silentAfterSeconds >= 0 ||
               disconnectAfterBytes >= 0 || disconnectAfterSeconds >= 0 || wrongEchoOpcode >= 0;
    }
};

struct Options {
    UnitConfig unit;
    Faults faults;
    int port = 1;
    std::string link;                  // --link PATH
    std::vector<std::string> command;  // after --
    std::string trace;                 // "" none, "-" standard error
    bool help = false;
    bool programVersion = false;  // --program-version, -V: z90sim's own version
};

// Parses argv[1..]; false with a message in `error` for a bad option.
bool ParseOptions(int argc, char** argv, Options& out, std::string& error);

// Reads one settings file into `out`: each line is an option without its
// leading dashes ("version 120", "input 0/3=sine,amp=100", "no-pacing");
// blank lines and lines starting with # are skipped.
bool ReadSettingsFile(const std::string& path, Options& out, std::string& error);

const char* HelpText();

}  // namespace z90sim
