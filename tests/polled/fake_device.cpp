/*
 * Answers the library's entry points from one file-level Device and keeps a log of them. An entry
 * point records its call first and then writes its answer into the caller's block. Reset has to
 * come before a scenario is scripted, since it replaces the whole device. Bindings then hands the
 * functions to the program being tested, and CallNames, Count and Last read the log afterwards.
 */
#include "fake_device.h"

namespace z90::fake {

namespace {

Device device;

// The block is copied before the entry point changes it, so the log shows what went in, not the
// answer. With a null block the copy stays zeroed.
void Record(const char* name, const DeviceBlock* block, int32_t argument = 0) {
    Call call;
    call.name = name;
    call.argument = argument;
    if (block) call.block = *block;
    if (device.console) call.screen = device.console->Screen();
    device.calls.push_back(std::move(call));
}

int16_t SignOn(DeviceBlock* b) {
    Record("SignOn", b);
    // A refused sign-on leaves Version as it was.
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
    // n counts from 0, so failAt 2 fails the third conversion and the default -1 matches none. A
    // failure uses up a number but no scripted count, and leaves Counts and Millivolts alone.
    const int n = device.conversions++;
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
int16_t SetFilter(int32_t code) { Record("SetFilter", nullptr, code); return 1; }
int16_t SendADMode(DeviceBlock* b) { Record("SendADMode", b); return 1; }
int16_t GetCheckSum() { Record("GetCheckSum", nullptr); return device.checksumResult; }
int16_t CloseDevice() { Record("CloseDevice", nullptr); return 1; }
int16_t GotoSleep() { Record("GotoSleep", nullptr); return device.sleepResult; }
void FilterDelay(int32_t code) { Record("FilterDelay", nullptr, code); }
void GetComHandle(int32_t* h) {
    Record("GetComHandle", nullptr);
    *h = device.comHandle;
}
void SetComHandle(int32_t h) { Record("SetComHandle", nullptr, h); }

}  // namespace

double Counts2Volts(int32_t counts, int32_t wordLength, int32_t polarity) {
    double mv = static_cast<double>(counts) * 0.0002980232;
    // A 16-bit count is worth 256 24-bit ones: 1000 counts give 0.298 * 256 = 76.294 mV.
    if (static_cast<int16_t>(wordLength) == 2) mv = 256.0 * mv;
    // Has to follow the word-length scaling: it stretches 0..5000 mV to -5000..5000, so 2500
    // becomes 0.
    if (static_cast<int16_t>(polarity) != 0) mv = mv * 2.0 - 5000.0;
    return mv;
}

Device& TheDevice() { return device; }

void Reset(MemoryConsole* console) {
    // Drops the log, the script and the conversion number together, and ends the life of pointers
    // obtained from Last.
    device = Device{};
    device.console = console;
}

LibraryBindings Bindings() {
    LibraryBindings l;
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
    l.SetFilter = SetFilter;
    l.SendADMode = SendADMode;
    l.GetCheckSum = GetCheckSum;
    l.CloseDevice = CloseDevice;
    l.GotoSleep = GotoSleep;
    l.FilterDelay = FilterDelay;
    l.GetComHandle = GetComHandle;
    l.SetComHandle = SetComHandle;
    return l;  // scanning entry points stay null: polled mode must not call them
}

std::vector<std::string> CallNames(size_t from) {
    std::vector<std::string> names;
    for (size_t i = from; i < device.calls.size(); ++i)
        if (device.calls[i].name != "GetConversion") names.push_back(device.calls[i].name);
    return names;
}

int Count(const std::string& name) {
    int n = 0;
    for (const auto& c : device.calls) n += c.name == name;
    return n;
}

// The pointer leads into the log, so the next recorded call may invalidate it; null means no such
// call.
const Call* Last(const std::string& name) {
    for (auto it = device.calls.rbegin(); it != device.calls.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

}  // namespace z90::fake
