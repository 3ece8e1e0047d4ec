/*
 * Stands in for the device library with functions that touch no hardware: each one notes its name
 * in a shared record and returns a fixed result or one that the test has set. FakeBindings clears
 * the record and hands out a table pointing at these functions; Fake gives the test the record, to
 * set results and to read the calls in order. A test therefore asks for the table first and sets
 * its results afterwards.
 */
#include "fake_bindings.h"

namespace z90test {

namespace {

// The table holds plain function pointers with no room for an object, so the functions can share
// state only through a global. Two tables would write to the same record.
FakeLibrary g_fake;

void Note(const char* name) { g_fake.calls.emplace_back(name); }

// The result is looked up at the time of the call, so a test can change it between two sign-ons.
int16_t SignOn(DeviceBlock*) { Note("SignOn"); return g_fake.signOnResult; }
int16_t GetDigIn(DeviceBlock*) { Note("GetDigIn"); return 1; }
int16_t GetVer(DeviceBlock*) { Note("GetVer"); return 1; }
int16_t SetDigOut(int32_t) { Note("SetDigOut"); return 1; }
int16_t RemoteAvg(DeviceBlock*) { Note("RemoteAvg"); return 1; }
int16_t FullScaleCal(DeviceBlock*) { Note("FullScaleCal"); return 1; }
int16_t OffsetCal(DeviceBlock*) { Note("OffsetCal"); return 1; }
int16_t SysCal(DeviceBlock*) { Note("SysCal"); return 1; }
double Counts2Volts(int32_t, int32_t, int32_t) { Note("Counts2Volts"); return 0.0; }
int16_t GetConversion(DeviceBlock*) { Note("GetConversion"); return 0; }
int16_t SetChanCode(DeviceBlock*) { Note("SetChanCode"); return 1; }
int16_t StartScanning(DeviceBlock*) { Note("StartScanning"); return 0; }
int16_t GetOneScan(DeviceBlock*, int32_t*) { Note("GetOneScan"); return 0; }
int16_t StopScanning(DeviceBlock*) { Note("StopScanning"); return 1; }
void Gconv(DeviceBlock*, int32_t*) { Note("Gconv"); }
void RemoveFromBuffer(int32_t, int32_t*) { Note("RemoveFromBuffer"); }
int16_t SetFilter(int32_t) { Note("SetFilter"); return 1; }
int16_t SendADMode(DeviceBlock*) { Note("SendADMode"); return 1; }
int16_t GetCheckSum() { Note("GetCheckSum"); return 1; }
int16_t CloseDevice() { Note("CloseDevice"); return 1; }
int16_t GotoSleep() { Note("GotoSleep"); return 0; }
void FilterDelay(int32_t) { Note("FilterDelay"); }
int16_t CheckScanTime(DeviceBlock*, double*, double*) { Note("CheckScanTime"); return 1; }
// Writes through the pointer unchecked, so the caller must pass a valid one.
void GetComHandle(int32_t* handle) { Note("GetComHandle"); *handle = g_fake.comHandle; }
// Notes the argument as well, for example "SetComHandle(-1)", so a search for the bare name does
// not match this call.
void SetComHandle(int32_t handle) { g_fake.calls.push_back("SetComHandle(" + std::to_string(handle) + ")"); }

}  // namespace

// The reference stays good across FakeBindings, which assigns a new value to the same object.
FakeLibrary& Fake() { return g_fake; }

// Discards the calls and results of an earlier test, so nothing carries over from one to the next.
z90::LibraryBindings FakeBindings() {
    g_fake = FakeLibrary{};
    z90::LibraryBindings b;
    b.SignOn = SignOn;
    b.GetDigIn = GetDigIn;
    b.GetVer = GetVer;
    b.SetDigOut = SetDigOut;
    b.RemoteAvg = RemoteAvg;
    b.FullScaleCal = FullScaleCal;
    b.OffsetCal = OffsetCal;
    b.SysCal = SysCal;
    b.Counts2Volts = Counts2Volts;
    b.GetConversion = GetConversion;
    b.SetChanCode = SetChanCode;
    b.StartScanning = StartScanning;
    b.GetOneScan = GetOneScan;
    b.StopScanning = StopScanning;
    b.Gconv = Gconv;
    b.RemoveFromBuffer = RemoveFromBuffer;
    b.SetFilter = SetFilter;
    b.SendADMode = SendADMode;
    b.GetCheckSum = GetCheckSum;
    b.CloseDevice = CloseDevice;
    b.GotoSleep = GotoSleep;
    b.FilterDelay = FilterDelay;
    b.CheckScanTime = CheckScanTime;
    b.GetComHandle = GetComHandle;
    b.SetComHandle = SetComHandle;
    return b;
}

}  // namespace z90test
