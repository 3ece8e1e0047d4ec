// Command line and settings file of the z90sim program.
#pragma once

#include <string>
#include <vector>

#include "faults.h"
#include "unit.h"

namespace z90sim {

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
