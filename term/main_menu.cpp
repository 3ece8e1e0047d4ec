/*
 * Runs the console program from its start values to the question about saving. RunProgram builds
 * one Program, which the other functions share, and takes it through StartProgram, the library
 * load, MainMenu and ExitSequence in that order. The menu is redrawn from the block on each pass,
 * so a key handler only changes the block and the next pass shows the result. Library calls become
 * possible once the loaded bindings are copied into the Program, and ExitSequence clears them
 * again before the library is released.
 */
#include "main_menu.h"

#include <cstdio>

#include "entry.h"

namespace z90 {

void StartProgram(Program& program, const std::string& configPath) {
    Console& con = program.console;
    program.stats = Statistics{};
    program.ReadingRow = 14;
    program.LocalAverageCount = 1;
    program.ChecksumOk = 1;
    program.block.CounterPreset = -1;
    // A terminal window is neither moved nor sized: the console layer asks
    // for 80x25 and waits until it has it.
    con.ClearScreen();
    // A result of 0 does not stop the program: after the notice and one key it goes on.
    if (ReadConfiguration(&program.block, &program.LocalAverageCount, configPath) == 0) {
        con.PrintAt(24, 10, "unable to read Z90TERM.CFG file");
        con.PrintAt(26, 11, "press any key to continue");
        con.ReadKey(false);
    }
    program.block.StandBy = 0;
    program.block.Asleep = 0;
    program.ScanBuffer.assign(kScanBufferElements, 0);
}

void DrawMainMenu(Program& program) {
    Console& con = program.console;
    const DeviceBlock& b = program.block;
    con.ClearScreen();
    con.PrintAt(22, 4, "MODEL Z90 Data Acquisition System");
    con.PrintAt(34, 6, "Main Menu");
    // BaudCode is kept in 0..5 by the menu and by the settings reader.
    const int baud = b.BaudCode >= 0 && b.BaudCode < ADQ32_BAUD_CODES ? kBaudRates[b.BaudCode] : 0;
    // A code outside the table is shown as 0 instead of reading past the table's end.
    con.PrintAt(20, 8, "1) Baud rate          %4d", baud);
    con.PrintAt(20, 10, "2) Serial port        COM%d", b.Port + 1);
    // Shown as the signed number it was entered or read as ("-5", not its
    // unsigned value); the size itself stays unsigned.
    con.PrintAt(20, 12, "3) Input buffer     %6d bytes", static_cast<int32_t>(b.InQueueSize));
    con.PrintAt(20, 14, "4) Polled Mode Operation");
    con.PrintAt(20, 16, "5) Scanning Mode Operation");
    con.PrintAt(18, 18, "Esc) Exit program");
    if (b.Asleep != 0) con.PrintAt(20, 20, "Model Z90 is in sleep mode");
}

void InputBufferEntry(Program& program) {
    Console& con = program.console;
    con.ClearScreen();
    con.PrintAt(14, 12, "(enter between 11 and 32767)");
    con.PrintAt(15, 10, "Enter size of input buffer  ");
    const std::string line = con.ReadLine(kLineMax);
    // Text that does not parse as a number leaves the old size in place.
    if (const auto v = ParseDecimal(line)) {
        program.block.InQueueSize = static_cast<uint32_t>(*v);
    }
    // Applies to a kept size as well as a typed one; an entry of 5 becomes 11.
    if (program.block.InQueueSize < 11u) program.block.InQueueSize = 11;
}

void MainMenu(Program& program) {
    DeviceBlock& b = program.block;
    for (;;) {
        DrawMainMenu(program);
        const int key = program.console.ReadKey(false);
        switch (key) {
            case '1':
                // Steps through codes 0 to 5 and wraps: 4 gives 5, 5 gives 0, and a code out of
                // range also restarts at 0.
                b.BaudCode = static_cast<int16_t>(b.BaudCode >= 5 || b.BaudCode < 0 ? 0 : b.BaudCode + 1);
                break;
            case '2':
                // Ports 0 to 3 are shown as COM1 to COM4; after 3 comes 0.
                b.Port = static_cast<int16_t>(b.Port >= 3 || b.Port < 0 ? 0 : b.Port + 1);
                break;
            case '3':
                InputBufferEntry(program);
                break;
            case '4':
                PolledMode(program);
                break;
            case '5':
                program.console.ClearScreen();
                ScanMode(program);
                break;
            case kEsc:
                return;
            default:
                break;
        }
    }
}

void ExitSequence(Program& program, const LibraryLoader& loader, void* module,
                  const std::string& configPath) {
    Console& con = program.console;
    // ADQ32_NO_PORT unless the last sign-on succeeded, so CloseDevice never
    // touches a handle that was already closed.
    program.lib.SetComHandle(program.SavedPortHandle);
    // Must come before the bindings are cleared and the module released, as it calls through them.
    program.lib.CloseDevice();
    program.ScanBuffer.clear();
    program.ScanBuffer.shrink_to_fit();
    program.lib = LibraryBindings{};
    if (loader.release) loader.release(module);
    con.ClearScreen();
    con.Print("\nDo you wish to save configuration (y/n)?  ");
    const int key = con.ReadKey(false);
    if (key == 'Y' || key == 'y') {
        WriteConfiguration(&program.block, program.LocalAverageCount, configPath);  // a failure is not reported
    }
}

int RunProgram(Console& console, const LibraryLoader& loader, std::string* error,
               const std::string& configPath) {
    Program program(console, LibraryBindings{});
    // Calls nothing in the library, so it can run while the bindings are still empty.
    StartProgram(program, configPath);
    void* module = nullptr;
    LibraryBindings bindings;
    std::string why;
    // A failed load returns before the menu and the exit sequence, so no save is offered.
    if (!loader.load(&bindings, &module, &why)) {
        if (error) *error = why;
        return 1;
    }
    program.lib = bindings;
    MainMenu(program);
    ExitSequence(program, loader, module, configPath);
    return 0;
}

}  // namespace z90
