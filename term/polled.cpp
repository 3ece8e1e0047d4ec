/*
 * Runs the live view of one input. PolledMode signs on, calibrates and draws the menu, then loops:
 * with no key waiting and the unit out of standby, TakeReading shows one averaged reading;
 * otherwise a key is read and given to PolledKey. The key handlers change the shared DeviceBlock
 * first and then pass it, or the changed value, to the library, and the menu is redrawn from the
 * same block. The loop ends on Esc, on a failed conversion or when the unit goes to sleep.
 */
#include "polled.h"

#include <cmath>
#include <string>

#include "entry.h"
#include "signon_failure.h"
#include "statistics.h"

namespace z90 {

namespace {

// Rows 14 to 22 hold nine readings; the statistics are shown each time the last of these rows has
// been filled.
constexpr int kFirstReadingRow = 14;
constexpr int kLastReadingRow = 22;
constexpr int kPromptRow = 24;
constexpr uint32_t kRemoteAveragingLimit = 32678;
constexpr float kLowestSampleRate = 10.0f;
constexpr float kHighestSampleRate = 1027.0f;
constexpr int kOffsetCalChannel = 7;

// The leading blanks overwrite the channel prompt and the answer typed after it.
constexpr const char* kSettlingText = "                       waiting filter settling time...";

void ClearPromptLine(Console& console) {
    console.MoveTo(1, kPromptRow);
    console.Write(std::string(51, ' '));
}

// Takes a single key without Enter and asks again on the same row until it is 0 to 7, so Esc is
// refused like any other key. The block keeps its old channel until a valid key comes.
void EnterChannel(Program& p) {
    int key = 0;
    do {
        p.console.MoveTo(1, kPromptRow);
        p.console.Print("Enter channel ");
        key = p.console.ReadKey(true);
    } while (key < '0' || key > '7');
    p.block.Channel = static_cast<int16_t>(key - '0');
}

// Reads a whole line, unlike EnterChannel, because the codes run to two digits. Only a value from
// 0 to 15 leaves the loop and reaches the block.
void EnterSubChannel(Program& p) {
    int value = -1;
    do {
        p.console.MoveTo(1, kPromptRow);
        p.console.Print("Enter sub channel ");
        value = TwoCharacterCode(p.console.ReadLine(kLineMax));
    } while (value < 0 || value > 15);
    p.block.SubChannel = static_cast<int16_t>(value);
}

// The text is drawn before FilterDelay so that it is on the screen while the call runs.
void WaitFilterSettling(Program& p) {
    p.console.PrintAt(1, kPromptRow, "%s", kSettlingText);
    p.lib.FilterDelay(p.block.Filter);
}

void EnterLocalAveraging(Program& p) {
    // Zero keeps the loop going until an answer is accepted, so the old count cannot end it after
    // a refused one.
    p.LocalAverageCount = 0;
    do {
        p.console.MoveTo(1, kPromptRow);
        p.console.Print("Enter local averaging ");
        // A count that the 16-bit state cannot hold is asked again.
        const auto v = ParseDecimal(p.console.ReadLine(kLineMax));
        if (v && *v >= 1 && *v <= INT16_MAX) p.LocalAverageCount = static_cast<int16_t>(*v);
    } while (p.LocalAverageCount < 1);
}

void EnterOutputCode(Program& p) {
    // Starting from -1 means that a refused answer cannot let the previous output code pass the
    // loop test and be sent again.
    p.block.DigitalOutput = -1;
    do {
        p.console.MoveTo(1, kPromptRow);
        p.console.Print("Enter Output Code ");
        const auto v = ParseDecimal(p.console.ReadLine(kLineMax));
        if (v && *v >= 0 && *v <= 255) p.block.DigitalOutput = static_cast<int32_t>(*v);
    } while (p.block.DigitalOutput < 0 || p.block.DigitalOutput > 255);
    p.lib.SetDigOut(p.block.DigitalOutput);
}

void EnterRemoteAveraging(Program& p) {
    uint32_t& count = p.block.RemoteAveraging;
    int key = 0;
    do {
        // The count cannot change until a key comes, so one print before a
        // blocking read shows what a redraw loop would.
        p.console.PrintAt(1, kPromptRow, "Press + increase, - decrease averaging, Enter to continue ");
        p.console.Print("%6u", count);
        key = p.console.ReadKey(false);
        // The reference changes the block at once, so Esc and Enter both keep the count shown. It
        // wraps at both ends: halving 1 gives 0, which becomes the limit, and doubling past the
        // limit gives 1.
        if (key == '+') count *= 2;
        else if (key == '-') count >>= 1;
        if (count == 0) count = kRemoteAveragingLimit;
        else if (count > kRemoteAveragingLimit) count = 1;
    } while (key != kEsc && key != kEnter);
    p.lib.RemoteAvg(&p.block);
}

// Calibrates at gain 1, then redoes the offset at the working gain on the
// offset input, channel 7.
void SystemCalibration(Program& p) {
    DeviceBlock& b = p.block;
    p.console.PrintAt(31, kPromptRow, "Calibrating...");
    // The block itself carries the temporary gain and channel to the library, so the working
    // values are saved here and must be put back.
    const int16_t channel = b.Channel;
    const int16_t gain = b.Gain;
    if (gain != 1) {
        b.Gain = 1;
        p.lib.SendADMode(&b);
    }
    p.lib.SysCal(&b);
    // At a working gain of 4 the order is: send gain 1, SysCal, send gain 4, OffsetCal on channel
    // 7. At gain 1 the single SysCal is enough and both branches are skipped.
    if (gain != 1) {
        b.Gain = gain;
        p.lib.SendADMode(&b);
        b.Channel = kOffsetCalChannel;
        p.lib.OffsetCal(&b);
    }
    // Both paths end here: the channel is restored in the block before SetChanCode passes it on,
    // and the filter delay runs before readings resume.
    b.Channel = channel;
    p.lib.SetChanCode(&b);
    p.lib.FilterDelay(b.Filter);
}

enum class Reading { Shown, Abandoned, Failed };

// One displayed reading: the mean of LocalAverageCount conversions. A key
// pressed between the conversions abandons it (nothing is shown, the row is
// not used) so that the key is acted on without waiting for the rest of a
// long average. Failed: a conversion failed (the message is shown and a key
// was read).
Reading TakeReading(Program& p) {
    DeviceBlock& b = p.block;
    // A visit that ended on a failed conversion in the last row leaves the
    // row one past the block; the next reading goes back to the top.
    if (p.ReadingRow < kFirstReadingRow || p.ReadingRow > kLastReadingRow) p.ReadingRow = kFirstReadingRow;
    // Remembered so that an abandoned reading can give its row back to the next one.
    const int16_t row = p.ReadingRow;
    p.console.MoveTo(1, p.ReadingRow);
    ++p.ReadingRow;

    // A count below 1 is taken as 1, which also keeps the divisions below away from zero.
    const int count = p.LocalAverageCount < 1 ? 1 : p.LocalAverageCount;
    double millivoltSum = 0.0;
    // 64 bits: 32767 readings of 24 bits do not fit 32.
    int64_t countSum = 0;
    for (int i = 0; i < count; ++i) {
        // The first conversion is made without looking for a key, so a count of 1 is never
        // abandoned. The key is not read here; it is left for the loop in PolledMode.
        if (i > 0 && p.console.KeyWaiting()) {
            p.ReadingRow = row;
            return Reading::Abandoned;
        }
        if (!p.lib.GetConversion(&b)) {
            p.console.PrintAt(1, 23, "get conversion failed, press any key to continue");
            p.console.Print("\n       %X       ", static_cast<unsigned>(b.ErrorCode));
            p.console.ReadKey(false);
            return Reading::Failed;
        }
        millivoltSum += b.Millivolts;
        countSum += b.Counts;
    }
    // The means replace the last conversion in the block, so the display and the statistics both
    // work on the averaged reading. The integer mean drops its fraction: counts 3 and 4 sum to 7
    // and give 3.
    b.Millivolts = millivoltSum / count;
    b.Counts = static_cast<int32_t>(countSum / count);

    p.console.Print("   %9ld     %9.3lf", static_cast<long>(b.Counts), b.Millivolts);
    UpdateExtremes(p.stats, b.Millivolts);
    AccumulateReading(p.stats, b, p.lib.Counts2Volts);

    // After row 22 the increment above has left 23, so the next reading starts again at row 14,
    // over the oldest one.
    if (p.ReadingRow == kLastReadingRow + 1) {
        p.ReadingRow = kFirstReadingRow;
        ShowStatistics(p.stats, p.console);
        p.console.MoveTo(1, kFirstReadingRow);
    }
    return Reading::Shown;
}

// Expects the upper-case key that PolledMode makes. Without a restart, one statistics block would
// mix readings taken before and after the changed setting.
bool RestartsStatisticsBlock(int key) {
    return key == 'C' || key == 'E' || key == 'G' || key == 'P' || key == 'W';
}

}  // namespace

void DrawPolledMenu(Console& console, const DeviceBlock& b, int key, int16_t localAverageCount,
                    int16_t checksumOk) {
    console.PrintAt(10, 1, "POLLED  MENU   Orvane Labs Model Z90   Version=%d\n", b.Version);

    console.PrintAt(5, 3, "C) A/D input Channel    %d", b.Channel);
    console.PrintAt(5, 4, "E) External sub-channel %d", b.SubChannel);
    if (b.SubChannel < 10) console.Write(" ");
    // The count shrinks by whole digits ("+" past the limit gives 1), so the
    // rest of the field up to the right column is blanked.
    console.PrintAt(5, 5, "A) remote Averaging     %-10u", b.RemoteAveraging);
    console.PrintAt(5, 6, "L) Local averaging      %d        ", localAverageCount);
    console.PrintAt(5, 7, "T) filTer             ");
    console.Write(b.Filter == 0 ? "  4 hz" : b.Filter == 1 ? " 40 hz " : "400 hz ");
    console.PrintAt(5, 8, "G) Gain factor        %3d", b.Gain);
    console.PrintAt(5, 9, "R) sample Rate       %6.1lf", static_cast<double>(b.SampleRate));
    console.PrintAt(5, 10, "B) ");
    console.Write(b.StandBy != 0 ? "in standBy mode    " : "out of standBy mode");

    console.PrintAt(43, 3, "D) Digital inputs ");
    if (key == 'D') {
        console.Print("  %d", b.DigitalInputs);
        if (b.DigitalInputs < 100) console.Write("  ");
        console.PrintAt(61, 2, "Decimal 76543210\n");
        std::string bits;
        // Bit 7 comes first, to stand under the heading's 76543210, which starts in column 69 as
        // well. An input value of 5 is shown as 00000101.
        for (int bit = 7; bit >= 0; --bit) bits += (b.DigitalInputs >> bit) & 1 ? '1' : '0';
        console.MoveTo(69, 3);
        console.Write(bits);
    }
    console.PrintAt(43, 4, "U) digital oUtput   ");
    if (key == 'U') console.Print("%d  ", b.DigitalOutput);
    console.PrintAt(43, 5, "K) checKsum         ");
    // The result shows only right after key K; the next redraw for another key blanks it, so an
    // old check does not look current.
    if (key == 'K') console.Write(checksumOk != 0 ? "     OK" : " not OK");
    else console.Write("        ");
    console.PrintAt(43, 6, "S) System calibration");
    console.PrintAt(43, 7, "O) Offset calibration");
    console.PrintAt(43, 8, "W) Word length      ");
    console.Write(b.WordLength == 3 ? "24 bits" : "16 bits");
    console.PrintAt(43, 9, "P) Polarity        ");
    console.Write(b.Polarity != 0 ? " Bipolar" : "Unipolar");
    console.PrintAt(43, 10, "Z) sleep");
    console.PrintAt(6, 12, "Counts      Millivolts\n");
    console.PrintAt(1, 24, " Press ESC for menu or space to reset max/min                       ");
}

void EnterSampleRate(Program& p) {
    DeviceBlock& b = p.block;
    p.console.PrintAt(1, kPromptRow, "            Enter sample rate between 10 and 1027  ");
    // Not-a-number is refused: no comparison could bring it into the range.
    const auto rate = ParseSingle(p.console.ReadLine(kLineMax));
    // An answer that is refused leaves the old rate, which is still clamped and sent below. A
    // typed 5 becomes 10, and 2000 becomes 1027.
    if (rate && !std::isnan(*rate)) b.SampleRate = *rate;
    if (b.SampleRate > kHighestSampleRate) b.SampleRate = kHighestSampleRate;
    else if (b.SampleRate < kLowestSampleRate) b.SampleRate = kLowestSampleRate;
    // The mode goes out first so that the calibration runs with the new rate; key P uses the same
    // order.
    p.lib.SendADMode(&b);
    p.lib.SysCal(&b);
    p.lib.SetChanCode(&b);
    p.console.PrintAt(1, kPromptRow, "%s", std::string(58, ' ').c_str());
}

void PolledKey(Program& p, int key) {
    DeviceBlock& b = p.block;
    ClearPromptLine(p.console);
    switch (key) {
        case 'Z':
            // A result other than 0 skips the redraw below and makes PolledMode return.
            b.Asleep = p.lib.GotoSleep();
            break;
        // Steps through 0, 1, 2 and back to 0, which the menu shows as 4, 40 and 400 hz.
        case 'T':
            // A code left out of range by the configuration file wraps too.
            b.Filter = static_cast<int16_t>(b.Filter + 1 >= 3 || b.Filter < 0 ? 0 : b.Filter + 1);
            p.lib.SetFilter(b.Filter);
            break;
        case 'R':
            EnterSampleRate(p);
            break;
        case 'B':
            b.StandBy = b.StandBy == 0 ? 1 : 0;
            p.lib.SendADMode(&b);
            break;
        case 'G':
            // Doubles the gain and wraps after 128: 1, 2, 4 and so on to 128, then 256 modulo 255
            // is 1 again.
            b.Gain = static_cast<int16_t>(std::fmod(b.Gain * 2.0, 255.0));
            p.lib.SendADMode(&b);
            break;
        case 'P':
            b.Polarity = b.Polarity == 0 ? 1 : 0;
            p.lib.SendADMode(&b);
            p.lib.SysCal(&b);
            p.lib.SetChanCode(&b);
            break;
        case 'W':
            b.WordLength = b.WordLength == 2 ? 3 : 2;
            p.lib.SendADMode(&b);
            break;
        case 'A':
            EnterRemoteAveraging(p);
            break;
        case 'C':
            EnterChannel(p);
            p.lib.SetChanCode(&b);
            WaitFilterSettling(p);
            break;
        case 'D':
            p.lib.GetDigIn(&b);
            break;
        case 'E':
            EnterSubChannel(p);
            p.lib.SetChanCode(&b);
            WaitFilterSettling(p);
            break;
        case 'L':
            EnterLocalAveraging(p);
            break;
        case 'K':
            // Kept in Program rather than in the block; the redraw at the end shows it because the
            // key is K.
            p.ChecksumOk = p.lib.GetCheckSum();
            break;
        case 'S':
            SystemCalibration(p);
            break;
        case 'O':
            p.console.PrintAt(31, kPromptRow, "Calibrating...");
            p.lib.OffsetCal(&b);
            break;
        case 'F':
            p.console.PrintAt(31, kPromptRow, "Calibrating...");
            p.lib.FullScaleCal(&b);
            break;
        case 'U':
            EnterOutputCode(p);
            break;
        case ' ':
            ResetExtremes(p.stats);
            break;
        // An unknown key still gets the redraw, which brings back the hint on the prompt row
        // cleared above.
        default:
            break;
    }
    if (b.Asleep == 0) DrawPolledMenu(p.console, b, key, p.LocalAverageCount, p.ChecksumOk);
}

void PolledMode(Program& p) {
    DeviceBlock& b = p.block;
    Console& console = p.console;

    // Cleared because an earlier visit may have ended with key Z; a value left over would end this
    // one after its first key.
    b.Asleep = 0;
    console.ClearScreen();
    console.PrintAt(30, 12, "Signing on...");
    // The sign-on closes the port behind any handle saved before it.
    p.SavedPortHandle = ADQ32_NO_PORT;
    if (!p.lib.SignOn(&b)) {
        ShowSignOnFailure(console, b.Port);
        console.ReadKey(false);
        return;
    }
    p.lib.GetComHandle(&p.SavedPortHandle);

    console.PrintAt(20, 12, "Performing system calibration...");
    p.lib.SysCal(&b);
    p.lib.GetVer(&b);
    p.lib.RemoteAvg(&b);
    p.lib.SetChanCode(&b);
    p.lib.FilterDelay(b.Filter);

    // A count the configuration file left below 1 would average nothing.
    if (p.LocalAverageCount < 1) p.LocalAverageCount = 1;
    console.ClearScreen();
    // The key '4' matches none of the optional displays, so the first drawing leaves them out.
    DrawPolledMenu(console, b, '4', p.LocalAverageCount, p.ChecksumOk);

    for (;;) {
        if (!console.KeyWaiting() && b.StandBy == 0) {
            // TakeReading has already shown the failure and waited for a key. An abandoned reading
            // just goes round again, where its waiting key is read.
            if (TakeReading(p) == Reading::Failed) return;
            continue;
        }
        // In standby this blocks until a key comes: no readings meanwhile.
        int key = console.ReadKey(false);
        if (key == kEsc) return;
        // Folded before the tests below, which know only upper-case letters.
        if (key >= 'a' && key <= 'z') key = key - 'a' + 'A';
        if (RestartsStatisticsBlock(key)) ResetStatisticsBlock(p.stats);
        PolledKey(p, key);
        if (b.Asleep != 0) return;
    }
}

}  // namespace z90
