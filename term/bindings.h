// The table of library entry points, looked up by name at start: the program
// never links against the library.
#pragma once

#include <string>

#include "adq32.h"

namespace z90 {

// The file name of the device library: "libadq32.so", looked for beside the
// executable, in its prefix's library folder, then on the system's library
// search path; on Windows "adq32.dll", beside the executable.
extern const char kLibraryFile[];

// One entry point per export the program uses, in the order they are bound,
// each typed from its declaration in adq32.h.
struct LibraryBindings {
    decltype(&::SignOn) SignOn = nullptr;
    decltype(&::GetDigIn) GetDigIn = nullptr;
    decltype(&::GetVer) GetVer = nullptr;
    decltype(&::SetDigOut) SetDigOut = nullptr;
    decltype(&::RemoteAvg) RemoteAvg = nullptr;
    decltype(&::FullScaleCal) FullScaleCal = nullptr;
    decltype(&::OffsetCal) OffsetCal = nullptr;
    decltype(&::SysCal) SysCal = nullptr;
    decltype(&::Counts2Volts) Counts2Volts = nullptr;
    decltype(&::GetConversion) GetConversion = nullptr;
    decltype(&::SetChanCode) SetChanCode = nullptr;
    decltype(&::StartScanning) StartScanning = nullptr;
    decltype(&::GetOneScan) GetOneScan = nullptr;
    decltype(&::StopScanning) StopScanning = nullptr;
    decltype(&::Gconv) Gconv = nullptr;
    decltype(&::RemoveFromBuffer) RemoveFromBuffer = nullptr;
    decltype(&::SetFilter) SetFilter = nullptr;
    decltype(&::SendADMode) SendADMode = nullptr;
    decltype(&::GetCheckSum) GetCheckSum = nullptr;
    decltype(&::CloseDevice) CloseDevice = nullptr;
    decltype(&::GotoSleep) GotoSleep = nullptr;
    decltype(&::FilterDelay) FilterDelay = nullptr;
    decltype(&::CheckScanTime) CheckScanTime = nullptr;
    decltype(&::GetComHandle) GetComHandle = nullptr;
    decltype(&::SetComHandle) SetComHandle = nullptr;
};

// Loads the library and binds the 25 names in order. On failure `error`
// names the file or the export that is missing; no entry point is left half
// bound. `module` receives the handle for FreeLibraryModule.
bool LoadLibraryBindings(LibraryBindings* bindings, void** module, std::string* error);
void FreeLibraryModule(void* module);

}  // namespace z90
