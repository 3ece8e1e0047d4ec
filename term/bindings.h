// The table of library entry points, looked up by name at start: the program
// never links against the library.
#pragma once

#include <string>

#include "adq32.h"

namespace z90 {

// The file name of the device library; looked for beside the executable
// first, then on the system's library search path.
inline constexpr const char* kLibraryFile = "libadq32.so";

// One entry point per export the program uses, in the order they are bound.
struct LibraryBindings {
    int16_t (*SignOn)(DeviceBlock*) = nullptr;
    int16_t (*GetDigIn)(DeviceBlock*) = nullptr;
    int16_t (*GetVer)(DeviceBlock*) = nullptr;
    int16_t (*SetDigOut)(int32_t) = nullptr;
    int16_t (*RemoteAvg)(DeviceBlock*) = nullptr;
    int16_t (*FullScaleCal)(DeviceBlock*) = nullptr;
    int16_t (*OffsetCal)(DeviceBlock*) = nullptr;
    int16_t (*SysCal)(DeviceBlock*) = nullptr;
    double (*Counts2Volts)(int32_t, int32_t, int32_t) = nullptr;
    int16_t (*GetConversion)(DeviceBlock*) = nullptr;
    int16_t (*SetChanCode)(DeviceBlock*) = nullptr;
    int16_t (*StartScanning)(DeviceBlock*) = nullptr;
    int16_t (*GetOneScan)(DeviceBlock*, int32_t*) = nullptr;
    int16_t (*StopScanning)(DeviceBlock*) = nullptr;
    void (*Gconv)(DeviceBlock*, int32_t*) = nullptr;
    void (*RemoveFromBuffer)(int32_t, int32_t*) = nullptr;
    int16_t (*SetFilter)(int32_t) = nullptr;
    int16_t (*SendADMode)(DeviceBlock*) = nullptr;
    int16_t (*GetCheckSum)(void) = nullptr;
    int16_t (*CloseDevice)(void) = nullptr;
    int16_t (*GotoSleep)(void) = nullptr;
    void (*FilterDelay)(int32_t) = nullptr;
    int16_t (*CheckScanTime)(DeviceBlock*, double*, double*) = nullptr;
    void (*GetComHandle)(int32_t*) = nullptr;
    void (*SetComHandle)(int32_t) = nullptr;
};

// Loads the library and binds the 25 names in order. On failure `error`
// names the file or the export that is missing; no entry point is left half
// bound. `module` receives the handle for FreeLibraryModule.
bool LoadLibraryBindings(LibraryBindings* bindings, void** module, std::string* error);
void FreeLibraryModule(void* module);

}  // namespace z90
