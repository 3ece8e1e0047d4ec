/*
 * Plays a scripted measuring unit through plain functions that take no context, so their state
 * lives in the one global device. A test calls Reset, fills in scans and results, and hands
 * Bindings to the code under test. GetOneScan turns the next scripted scan into bytes at the end
 * of the caller's buffer, and Gconv takes readings off its front. bufferCount tells both where the
 * data ends, so the same buffer has to be passed to each of them; SignOn, StartScanning and
 * StopScanning set it back to zero.
 */
#include "fake_device.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace fake {

Device device;

int Device::Count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

void Reset(z90::MemoryConsole* console) {
    device = Device{};
    device.console = console;
}

// 1000 mV becomes 1000000 + 8388608 = 9388608 counts.
int32_t CountsFor(double millivolts) { return static_cast<int32_t>(std::lround(millivolts * 1000.0)) + 8388608; }

namespace {

// Moves what is left down to element 0, where Gconv reads. A count at or above bufferCount just
// empties the buffer, and zero or less changes nothing.
void Remove(int32_t count, int32_t* buffer) {
    if (count <= 0) return;
    if (count >= device.bufferCount) {
        device.bufferCount = 0;
        return;
    }
    std::copy(buffer + count, buffer + device.bufferCount, buffer);
    device.bufferCount -= count;
}

void Append(int32_t* buffer, int32_t value) { buffer[device.bufferCount++] = value; }

int16_t SignOn(DeviceBlock*) {
    device.calls.push_back("SignOn");
    device.bufferCount = 0;
    return device.signOnResult;
}
int16_t SysCal(DeviceBlock*) {
    device.calls.push_back("SysCal");
    return 1;
}
int16_t RemoteAvg(DeviceBlock*) {
    device.calls.push_back("RemoteAvg");
    return 1;
}
int16_t SetChanCode(DeviceBlock* b) {
    device.calls.push_back("SetChanCode");
    device.setChanChannel = b->Channel;
    device.setChanSubChannel = b->SubChannel;
    return 1;
}
int16_t StartScanning(DeviceBlock* b) {
    device.calls.push_back("StartScanning");
    device.startScanType = b->ScanType;
    device.bufferCount = 0;
    return 1;
}
int16_t GetOneScan(DeviceBlock* b, int32_t* buffer) {
    device.calls.push_back("GetOneScan");
    // Screen and watched file are captured before the scan is delivered, so entry n shows what the
    // caller had done with the n scans before it.
    if (device.console) device.screensAtGetOneScan.push_back(device.console->Screen());
    if (!device.watchedFile.empty()) {
        std::ifstream in(device.watchedFile, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        device.filesAtGetOneScan.push_back(text.str());
    }
    // Once the script runs out, each further call fails with error 2, which ends a run that would
    // otherwise wait for more scans.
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
        // Low byte first, one byte per element: 9388608 is stored as 64, 66, 143, and Gconv adds
        // 64 + 66 * 256 + 143 * 65536 to get it back.
        for (int i = 0; i < b->WordLength; ++i) Append(buffer, (counts >> (8 * i)) & 0xFF);
    }
    if (b->ScanType != 0) Append(buffer, scan.endByte);
    return 1;
}
void Gconv(DeviceBlock* b, int32_t* buffer) {
    device.calls.push_back("Gconv");
    if (device.bufferCount < b->WordLength) device.gconvOverrun = true;
    int32_t counts = buffer[0] + buffer[1] * 256;
    if (b->WordLength == 3) counts += buffer[2] * 65536;
    Remove(b->WordLength, buffer);
    b->Counts = counts;
    b->Millivolts = (counts - 8388608) / 1000.0;
}
void RemoveFromBuffer(int32_t count, int32_t* buffer) {
    device.calls.push_back("RemoveFromBuffer");
    Remove(count, buffer);
}
int16_t StopScanning(DeviceBlock*) {
    device.calls.push_back("StopScanning");
    if (device.console) device.screenAtStop = device.console->Screen();
    device.bufferCount = 0;
    return 1;
}
int16_t CheckScanTime(DeviceBlock* b, double* longest, double* shortest) {
    device.calls.push_back("CheckScanTime");
    *longest = device.longest;
    *shortest = device.shortest;
    int16_t result = 1;
    if (!device.checkResults.empty()) {
        result = device.checkResults.front();
        device.checkResults.pop_front();
    }
    // Result 2 stands for reduced averaging, so two of them in a row take 16 to 8 and then to 4.
    if (result == 2) b->RemoteAveraging /= 2;
    return result;
}
void GetComHandle(int32_t* handle) {
    device.calls.push_back("GetComHandle");
    *handle = device.comHandle;
}

}  // namespace

z90::LibraryBindings Bindings() {
    z90::LibraryBindings lib;
    lib.SignOn = SignOn;
    lib.SysCal = SysCal;
    lib.RemoteAvg = RemoteAvg;
    lib.SetChanCode = SetChanCode;
    lib.StartScanning = StartScanning;
    lib.GetOneScan = GetOneScan;
    lib.Gconv = Gconv;
    lib.RemoveFromBuffer = RemoveFromBuffer;
    lib.StopScanning = StopScanning;
    lib.CheckScanTime = CheckScanTime;
    lib.GetComHandle = GetComHandle;
    return lib;
}

}  // namespace fake
