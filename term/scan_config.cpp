#include "scan_config.h"

#include <cmath>
#include <string>

#include "entry.h"

namespace z90 {

namespace {

constexpr const char* kNoCodesMessage = "You must enter control codes first, press any key to continue";
constexpr const char* kAveragingMessage = "Reduced averaging to %u- Press any key to continue";
constexpr const char* kOutOfLimitsMessage = "Scan time out of limits, press any key to continue";

void ShowReducedAveraging(Program& program) {
    program.console.Print(kAveragingMessage, static_cast<unsigned>(program.block.RemoteAveraging));
    program.console.ReadKey(false);
}

void ShowOutOfLimits(Program& program) {
    program.console.ClearScreen();
    program.console.PrintAt(10, 15, "%s", kOutOfLimitsMessage);
    program.console.ReadKey(false);
}

int16_t CheckScanTime(Program& program, double* longest, double* shortest) {
    return program.lib.CheckScanTime(&program.block, longest, shortest);
}

// Self-calibration scans need a gain of 1: at any other gain the type falls
// back to a single-channel scan.
void KeepSelfCalibrationAtGainOne(DeviceBlock& b) {
    if (b.Gain != 1 && b.ScanType == ADQ32_SCAN_SELFCAL) b.ScanType = ADQ32_SCAN_SINGLE;
}

// The type named on the screen: a self-calibration scan at a gain other
// than 1 is named as the single-channel scan it is about to become.
int16_t ShownScanType(const DeviceBlock& b) {
    return b.Gain != 1 && b.ScanType == ADQ32_SCAN_SELFCAL ? static_cast<int16_t>(ADQ32_SCAN_SINGLE) : b.ScanType;
}

// Draws the screen from the block; changes nothing.
void DrawScanConfigScreen(Console& con, const DeviceBlock& b) {
    con.PrintAt(27, 1, "SCANNING  CONFIGURATION");
    con.PrintAt(14, 3, "CHANNEL      EXTERNAL CONTROL CODE      NUMBER OF");
    con.PrintAt(54, 4, "DATA POINTS");
    if (b.ScanType == ADQ32_SCAN_SINGLE) {
        con.PrintAt(18, 7, "%d", b.Channel);
        con.Print("               %d                 1", b.SubChannel);
        con.PrintAt(15, 10, "   PRESS 0 - 5 FOR CHANNEL");
    } else {
        con.PrintAt(29, 5, "FROM           TO        THIS CHANNEL");
        for (int i = 0; i < 6; ++i) {
            const int16_t word = b.ScanCodes[i];
            con.PrintAt(17, 7 + 2 * i, "%d)           ", i);
            con.Print("%2d            %2d           %2d", word >> 4,
                      static_cast<int>(std::fmod(static_cast<double>(word), 16.0)), ChannelPoints(word));
        }
    }
    con.PrintAt(17, 19, "6) Scan Interval  %11.4lf seconds", b.ScanInterval);
    const int16_t type = ShownScanType(b);
    con.PrintAt(17, 21, "7) Scan type: ");
    if (type == ADQ32_SCAN_SINGLE) {
        con.Write("Single Channel  ");
    } else if (type == ADQ32_SCAN_NORMAL) {
        con.Write("Normal          ");
    } else {
        con.Write("Self-Calibration");
    }
    con.PrintAt(11, 23, "  Enter) Perform the scan");
    con.PrintAt(15, 25, "Esc) To continue");
    if (type > 0) con.Print("       data points per scan  %d", b.PointsPerScan);
}

// Keys 0 to 5 of a single-channel configuration: the channel is the key,
// the control code is typed.
void EnterSingleChannel(Program& program, int channel) {
    Console& con = program.console;
    DeviceBlock& b = program.block;
    con.ClearScreen();
    con.PrintAt(10, 12, "Channel number:    %d", channel);
    con.PrintAt(10, 14, "Enter external control code, 0 - 15 ");
    const long long code = ParseDecimal(con.ReadLine(kLineMax)).value_or(b.SubChannel);
    // Reduced before it is narrowed, so a huge number cannot wrap.
    b.SubChannel = static_cast<int16_t>(std::trunc(std::fmod(static_cast<double>(code), 16.0)));
    b.Channel = static_cast<int16_t>(channel);
    b.SingleChannelCode = static_cast<int16_t>(channel * 16 + b.SubChannel);
}

}  // namespace

void SelectSingleChannel(DeviceBlock& block) {
    block.SubChannel = static_cast<int16_t>(block.SingleChannelCode & 0x0F);
    block.Channel = static_cast<int16_t>(block.SingleChannelCode >> 4);
}

int ScanConfigScreen(Program& program) {
    Console& con = program.console;
    DeviceBlock& b = program.block;
    for (;;) {
        con.ClearScreen();
        // What this pass shows: the points of the scan list, and for a
        // single-channel scan the channel and code it measures.
        CountScanPoints(b);
        if (b.ScanType == ADQ32_SCAN_SINGLE) SelectSingleChannel(b);
        DrawScanConfigScreen(con, b);
        // A self-calibration type left from another gain (the settings file,
        // polled mode) falls back here; the drawing above already named it so.
        KeepSelfCalibrationAtGainOne(b);

        const int key = con.ReadKey(false);
        const int d = key - '0';
        if (d >= 0 && d <= 5) {
            if (b.ScanType == ADQ32_SCAN_SINGLE) {
                EnterSingleChannel(program, d);
            } else {
                b.ScanCodes[d] = ControlCodeEntry(program, static_cast<int16_t>(d));
            }
        } else if (d == 6) {
            ScanTimeEntry(program);
        } else if (d == 7) {
            b.ScanType = (b.ScanType == 0 || b.ScanType == 1) ? static_cast<int16_t>(b.ScanType + 1) : 0;
            KeepSelfCalibrationAtGainOne(b);
        } else if (key == kEnter) {
            // A negative count comes only from a damaged scan list; it has no
            // readings either.
            if (b.PointsPerScan <= 0) {
                con.Print("%s", kNoCodesMessage);
                con.ReadKey(false);
                continue;
            }
            double longest = 0.0;
            double shortest = 0.0;
            const int16_t result = CheckScanTime(program, &longest, &shortest);
            if (result == 2) {
                ShowReducedAveraging(program);
                return 1;
            }
            if (result != 1) {
                ShowOutOfLimits(program);
                ScanTimeEntry(program);
            }
            return 1;
        } else if (key == kEsc) {
            return 0;
        }
    }
}

int16_t ControlCodeEntry(Program& program, int16_t channel) {
    Console& con = program.console;
    int start = -1;
    do {
        con.ClearScreen();
        con.PrintAt(4, 23, "Enter an end code smaller than the start code to skip this channel");
        con.PrintAt(1, 12, "Channel number:    %d\n", channel);
        con.Print("Enter starting control code  ");
        start = TwoCharacterCode(con.ReadLine(kLineMax));
    } while (start < 0 || start > 15);
    int end = -1;
    do {
        con.Print("Enter ending control code  ");
        end = TwoCharacterCode(con.ReadLine(kLineMax));
    } while (end < 0 || end > 15);
    if (start > end) return 16;
    return static_cast<int16_t>(start * 16 + end);
}

int ScanTimeEntry(Program& program) {
    Console& con = program.console;
    DeviceBlock& b = program.block;
    con.ClearScreen();
    for (;;) {
        if (b.PointsPerScan <= 0) {
            con.Print("%s", kNoCodesMessage);
            con.ReadKey(false);
            return 0;
        }
        double longest = 0.0;
        double shortest = 0.0;
        if (CheckScanTime(program, &longest, &shortest) == 2) ShowReducedAveraging(program);
        con.PrintAt(10, 10, "Enter scan time ");
        con.Print("%10.4lf  - ", shortest);
        con.Print("%12.4lf  seconds  ", longest);
        // Infinities and not-a-number are refused: the unit's interval count
        // cannot express them.
        const auto interval = ParseReal(con.ReadLine(kLineMax));
        if (interval && std::isfinite(*interval)) b.ScanInterval = *interval;
        const int16_t result = CheckScanTime(program, &longest, &shortest);
        if (result == 2) {
            ShowReducedAveraging(program);
            return 1;
        }
        if (result == 1) return 1;
        ShowOutOfLimits(program);
    }
}

}  // namespace z90
