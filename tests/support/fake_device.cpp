#include "fake_device.h"

#include "conversion.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace fake {

Device device;

namespace {

// Midpoint of the 24-bit range, so negative readings still become positive counts that split into
// plain bytes.
constexpr int32_t kScanZero = 8388608;

// Exports call this before they write to the block, so the logged copy holds what the caller
// passed in, not the answer.
void Record(const char* name, const DeviceBlock* block, int32_t argument = 0) {
    Call call;
    call.name = name;
    call.argument = argument;
    if (block) call.block = *block;
    if (device.console) call.screen = device.console->Screen();
    device.calls.push_back(std::move(call));
}

void Remove(int32_t count, int32_t* buffer) {
    if (count <= 0) return;
    if (count >= device.bufferCount) {
        device.bufferCount = 0;
        return;
    }
    // The ranges overlap, which std::copy permits here because the destination starts before the
    // source.
    std::copy(buffer + count, buffer + device.bufferCount, buffer);
    device.bufferCount -= count;
}

void Append(int32_t* buffer, int32_t value) { buffer[device.bufferCount++] = value; }

int16_t SignOn(DeviceBlock* b) {
    Record("SignOn", b);
    device.bufferCount = 0;
    if (device.signOnResult) b->Version = device.version;
    return device.signOnResult;
}
int16_t GetDigIn(DeviceBlock* b) {
    Record("GetDigIn", b);
    b->DigitalInputs = device.digitalInputs;
    return 1;
}
int16_t GetVer(DeviceBlock* b) {
    Record("GetVer", b);
    b->Version = device.version;
    return 1;
}
int16_t SetDigOut(int32_t v) { Record("SetDigOut", nullptr, v); return 1; }
int16_t RemoteAvg(DeviceBlock* b) { Record("RemoteAvg", b); return 1; }
int16_t FullScaleCal(DeviceBlock* b) { Record("FullScaleCal", b); return 1; }
int16_t OffsetCal(DeviceBlock* b) { Record("OffsetCal", b); return 1; }
int16_t SysCal(DeviceBlock* b) { Record("SysCal", b); return 1; }
int16_t GetConversion(DeviceBlock* b) {
    Record("GetConversion", b);
    const int n = device.conversions++;
    // A scripted failure uses up a conversion number but no entry of counts, so the next
    // conversion gets the reading that was due. The default failAt of -1 never matches.
    if (n == device.failAt) {
        b->ErrorCode = device.failCode;
        return 0;
    }
    if (!device.counts.empty()) {
        device.lastCount = device.counts.front();
        device.counts.pop_front();
    }
    b->Counts = device.lastCount;
    b->Millivolts = Counts2Volts(b->Counts, b->WordLength, b->Polarity);
    return 1;
}
int16_t SetChanCode(DeviceBlock* b) { Record("SetChanCode", b); return 1; }
int16_t StartScanning(DeviceBlock* b) {
    Record("StartScanning", b);
    device.bufferCount = 0;
    return 1;
}
int16_t GetOneScan(DeviceBlock* b, int32_t* buffer) {
    Record("GetOneScan", b);
    // Read before the script is consulted, so a scan that fails also leaves a snapshot of the
    // file.
    if (!device.watchedFile.empty()) {
        std::ifstream in(device.watchedFile, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        device.filesAtGetOneScan.push_back(text.str());
    }
    if (device.scans.empty()) {
        b->ErrorCode = 2;
        return 0;
    }
    const Scan scan = device.scans.front();
    device.scans.pop_front();
    if (!scan.ok) {
        b->ErrorCode = scan.error;
        return 0;
    }
    for (double mv : scan.millivolts) {
        const int32_t counts = CountsFor(mv);
        // Each buffer element holds one byte, lowest first. With WordLength 3, 1.0 mV is count
        // 8389608 and goes in as 232, 3, 128; Gconv rebuilds 232 + 3 * 256 + 128 * 65536 and gets
        // 1.0 back.
        for (int i = 0; i < b->WordLength; ++i) Append(buffer, (counts >> (8 * i)) & 0xFF);
    }
    // Gconv removes only the bytes of a reading, so the caller has to take this one out before
    // converting the next scan.
    if (b->ScanType != 0) Append(buffer, scan.endByte);
    return 1;
}
int16_t StopScanning(DeviceBlock* b) {
    Record("StopScanning", b);
    device.bufferCount = 0;
    return 1;
}
void Gconv(DeviceBlock* b, int32_t* buffer) {
    Record("Gconv", b);
    // Only noted, not refused: the conversion goes on with whatever the array holds, and the flag
    // stays set until Reset.
    if (device.bufferCount < b->WordLength) device.gconvOverrun = true;
    int32_t counts = buffer[0] + buffer[1] * 256;
    if (b->WordLength == 3) counts += buffer[2] * 65536;
    Remove(b->WordLength, buffer);
    b->Counts = counts;
    b->Millivolts = (counts - kScanZero) / 1000.0;
}
void RemoveFromBuffer(int32_t count, int32_t* buffer) {
    Record("RemoveFromBuffer", nullptr, count);
    Remove(count, buffer);
}
int16_t SetFilter(int32_t code) { Record("SetFilter", nullptr, code); return 1; }
int16_t SendADMode(DeviceBlock* b) { Record("SendADMode", b); return 1; }
int16_t GetCheckSum() { Record("GetCheckSum", nullptr); return device.checksumResult; }
int16_t CloseDevice() { Record("CloseDevice", nullptr); return 1; }
int16_t GotoSleep() { Record("GotoSleep", nullptr); return device.sleepResult; }
void FilterDelay(int32_t code) { Record("FilterDelay", nullptr, code); }
int16_t CheckScanTime(DeviceBlock* b, double* longest, double* shortest) {
    Record("CheckScanTime", b);
    *longest = device.longest;
    *shortest = device.shortest;
    int16_t result = 1;
    if (!device.checkResults.empty()) {
        result = device.checkResults.front();
        device.checkResults.pop_front();
    }
    // Changes the caller's block, for example from 8 to 4, while the logged call still shows 8.
    if (result == 2) b->RemoteAveraging /= 2;
    return result;
}
void GetComHandle(int32_t* h) {
    Record("GetComHandle", nullptr);
    *h = device.comHandle;
}
void SetComHandle(int32_t h) { Record("SetComHandle", nullptr, h); }

}  // namespace

double Counts2Volts(int32_t counts, int32_t wordLength, int32_t polarity) {
    return adq::Counts2Volts(counts, wordLength, polarity);
}

// Rounds rather than truncates, since a product such as 0.29 * 1000 may land just below the whole
// number. For -2.5 mV the result is -2500 + 8388608 = 8386108.
int32_t CountsFor(double millivolts) { return static_cast<int32_t>(std::lround(millivolts * 1000.0)) + kScanZero; }

// Discards script and log together, so scripting comes after this call. The console is not owned
// and must outlive the calls recorded with it.
void Reset(z90::MemoryConsole* console) {
    device = Device{};
    device.console = console;
}

// Bypasses Record, so the entry carries a default block and an empty screen.
void Note(const std::string& name) {
    Call call;
    call.name = name;
    device.calls.push_back(std::move(call));
}

z90::LibraryBindings Bindings() {
    z90::LibraryBindings l;
    l.SignOn = SignOn;
    l.GetDigIn = GetDigIn;
    l.GetVer = GetVer;
    l.SetDigOut = SetDigOut;
    l.RemoteAvg = RemoteAvg;
    l.FullScaleCal = FullScaleCal;
    l.OffsetCal = OffsetCal;
    l.SysCal = SysCal;
    l.Counts2Volts = Counts2Volts;
    l.GetConversion = GetConversion;
    l.SetChanCode = SetChanCode;
    l.StartScanning = StartScanning;
    l.GetOneScan = GetOneScan;
    l.StopScanning = StopScanning;
    l.Gconv = Gconv;
    l.RemoveFromBuffer = RemoveFromBuffer;
    l.SetFilter = SetFilter;
    l.SendADMode = SendADMode;
    l.GetCheckSum = GetCheckSum;
    l.CloseDevice = CloseDevice;
    l.GotoSleep = GotoSleep;
    l.FilterDelay = FilterDelay;
    l.CheckScanTime = CheckScanTime;
    l.GetComHandle = GetComHandle;
    l.SetComHandle = SetComHandle;
    return l;
}

// A test can save calls.size() before a step and pass it as from to see just the calls of that
// step.
std::vector<std::string> Device::Names(size_t from) const {
    std::vector<std::string> names;
    for (size_t i = from; i < calls.size(); ++i) names.push_back(calls[i].name);
    return names;
}

int Device::Count(const std::string& name) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.name == name; }));
}

// Searches from the newest call back and gives null if there is none. The pointer refers into
// calls, so another recorded call or a Reset can invalidate it.
const Call* Device::Last(const std::string& name) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

std::vector<std::string> Device::ScreensAt(const std::string& name) const {
    std::vector<std::string> screens;
    for (const Call& c : calls)
        if (c.name == name) screens.push_back(c.screen);
    return screens;
}

}  // namespace fake
