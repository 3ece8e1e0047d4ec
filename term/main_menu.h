// Start-up, the main menu and the exit sequence of z90term.
#pragma once

#include <functional>
#include <string>

#include "config.h"
#include "program.h"

namespace z90 {

// How the program gets at the device library; tests put a fake table here.
struct LibraryLoader {
    std::function<bool(LibraryBindings*, void**, std::string*)> load = LoadLibraryBindings;
    std::function<void(void*)> release = FreeLibraryModule;
};

// Runs z90term on `console` from start-up to the end of the exit sequence
// and returns the exit status: 0 after the exit sequence, 1 when the library
// could not be bound (then `error` says which file or export, and the main
// menu was never shown).
int RunProgram(Console& console, const LibraryLoader& loader, std::string* error,
               const std::string& configPath = kConfigFile);

// Start-up up to the library: start values, clear screen, settings file
// (with its notice when it cannot be read), StandBy and Asleep.
void StartProgram(Program& program, const std::string& configPath);

void DrawMainMenu(Program& program);
// Shows the main menu and acts on keys until Esc.
void MainMenu(Program& program);
void InputBufferEntry(Program& program);
// Hands the port back to the library, closes it, releases the scan buffer
// and the library, and offers to save the settings.
void ExitSequence(Program& program, const LibraryLoader& loader, void* module,
                  const std::string& configPath);

}  // namespace z90
