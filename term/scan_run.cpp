#include "scan_run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "data_file.h"
#include "scan_config.h"
#include "signon_failure.h"

namespace z90 {

namespace {

struct ScanRun {
    Program& program;
    DataFile& file;
    int points[6] = {};
    int32_t scanNumber = 0;
    int valueColumn = 0;  // single-channel scans: where the value is shown
    int valueRow = 0;
};

// Reads the file name and opens the file. false when the named file could
// not be opened; an empty name leaves `file` closed and is no failure.
bool OpenDataFile(Program& program, DataFile& file) {
    Console& con = program.console;
    bool tooLong = false;
    for (;;) {
        con.ClearScreen();
        // A longer name is refused rather than cut, so a run never appends
        // to a file that the user did not name.
        if (tooLong) con.PrintAt(20, 19, "File name too long, at most %zu characters", kDataFileNameMax);
        con.PrintAt(20, 13, "Enter name for disk file,");
        con.PrintAt(20, 15, "or just enter for no file ");
        const std::string name = con.ReadLine(kLineMax);
        if (name.empty()) return true;
        if (name.size() > kDataFileNameMax) {
            tooLong = true;
            continue;
        }
        if (file.Open(name)) return true;
        con.PrintAt(20, 19, "Could not open/create file\n");
        return false;
    }
}

void DrawRunScreen(Program& program) {
    Console& con = program.console;
    con.ClearScreen();
    con.PrintAt(1, 1, " CC    chan 0      chan 1      chan 2     ");
    con.Print(" chan 3      chan 4      chan 5\n\n");
    for (int k = 0; k < 16; ++k) con.Print(" %d\n", k);
    con.PrintAt(2, 25, "Wait               Press any key to quit    ");
    con.Print("Scan interval %10.3lf secs", program.block.ScanInterval);
}

void WaitForKey(Program& program) {
    program.console.Print("\n press any key to continue");
    program.console.ReadKey(false);
}

// Hands the finished line to the system; on failure shows why and says the
// run must end.
bool WriteDataLine(ScanRun& run, const std::string& line) {
    if (!run.file.IsOpen() || run.file.WriteLine(line)) return true;
    const int error = errno;
    run.program.console.PrintAt(2, 19, "Could not write data file: %s", std::strerror(error));
    WaitForKey(run.program);
    return false;
}

// Runs scans until a key is waiting or a scan fails.
void RunScans(ScanRun& run) {
    Program& p = run.program;
    Console& con = p.console;
    DeviceBlock& b = p.block;
    const ScanBufferCalls calls{p.lib.Gconv, p.lib.RemoveFromBuffer};
    ScanReadings scan;
    while (!con.KeyWaiting()) {
        if (!p.lib.GetOneScan(&b, p.ScanBuffer.data())) {
            con.PrintAt(2, 19, "%s", ScanErrorMessage(b.ErrorCode));
            WaitForKey(p);
            return;
        }
        ++run.scanNumber;
        con.PrintAt(2, 25, "SCAN # %ld", static_cast<long>(run.scanNumber));
        TakeScan(calls, b, p.ScanBuffer.data(), p.ScanBuffer.size(), scan);
        std::string line;
        std::size_t next = 0;
        // Shows the next reading at the cursor and adds its field.
        auto show = [&](const char* screenFormat) {
            if (next >= scan.millivolts.size()) return false;
            con.Print(screenFormat, scan.millivolts[next]);
            AppendDataField(line, scan.millivolts[next++]);
            return true;
        };
        if (b.ScanType == ADQ32_SCAN_SINGLE) {
            con.MoveTo(run.valueColumn, run.valueRow);
            show("%9.3lf");
            line += "\n";
            if (!WriteDataLine(run, line)) return;
            continue;
        }
        if (b.ScanType == ADQ32_SCAN_SELFCAL) {
            con.PrintAt(2, 23, "Offset cal ");
            show("   %9.3lf");
            con.PrintAt(27, 23, "Full scale cal ");
            show("   %9.3lf");
        }
        for (int c = 0; c < 6; ++c) {
            const int start = b.ScanCodes[c] / 16;
            for (int k = start; k < start + run.points[c] && next < scan.millivolts.size(); ++k) {
                con.MoveTo(c * 12 + 5, k + 3);
                show("%9.3lf");
            }
        }
        line += "\n";
        if (!WriteDataLine(run, line)) return;
        if (!scan.framed) {
            con.Print("End scan framing failure ");
            con.ReadKey(false);
            return;
        }
    }
}

}  // namespace

void ScanMode(Program& program) {
    Console& con = program.console;
    DeviceBlock& b = program.block;
    const LibraryBindings& lib = program.lib;
    for (;;) {
        const int16_t channel = b.Channel;
        const int16_t subChannel = b.SubChannel;
        if (ScanConfigScreen(program) == 0) return;

        b.Asleep = 0;
        con.ClearScreen();
        con.PrintAt(30, 12, "Signing on...");
        // Every sign-on closes the slot's port first, so the old handle is
        // stale from here on whatever the result.
        program.SavedPortHandle = ADQ32_NO_PORT;
        if (!lib.SignOn(&b)) {
            ShowSignOnFailure(con, b.Port);
            con.ReadKey(false);
            return;
        }
        lib.GetComHandle(&program.SavedPortHandle);
        con.PrintAt(20, 12, "Performing system calibration...");
        lib.SysCal(&b);
        lib.RemoteAvg(&b);

        DataFile file;
        if (OpenDataFile(program, file)) {
            ScanRun run{program, file};
            for (int i = 0; i < 6; ++i) run.points[i] = ChannelPoints(b.ScanCodes[i]);
            CountScanPoints(b);
            con.ClearScreen();
            if (b.ScanType == ADQ32_SCAN_SINGLE) {
                run.valueColumn = b.Channel * 12 + 5;
                run.valueRow = b.SubChannel + 3;
                lib.SetChanCode(&b);
            }
            lib.StartScanning(&b);
            DrawRunScreen(program);
            RunScans(run);
        }

        // Every run ends here, whatever ended it.
        file.Close();
        con.PrintAt(1, 25, "                    Wait                 ");
        while (con.KeyWaiting()) con.ReadKey(false);
        lib.StopScanning(&b);
        b.Channel = channel;
        b.SubChannel = subChannel;
    }
}

}  // namespace z90
