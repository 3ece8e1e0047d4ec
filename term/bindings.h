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
// each with the exports' calling convention (ADQ32_CALL).
struct LibraryBindings {
    int16_t (ADQ32_CALL *SignOn)(DeviceBlock*) = nullptr;
    int16_t (ADQ32_CALL *GetDigIn)(DeviceBlock*) = nullptr;
    int16_t (ADQ32_CALL *GetVer)(DeviceBlock*) = nullptr;
    int16_t (ADQ32_CALL *SetDigOut)(int32_t) = nullptr;
    int16_t (ADQ32_CALL *RemoteAvg)(DeviceBlock*) = nullptr;
    int16_t (ADQ32_CALL *FullScaleCal)(DeviceBlock*) = nullptr;
    int16_t (ADQ32_CALL *OffsetCal)(DeviceBlock*) = nullptr;
    int16_t (ADQ32_CALL *SysCal)(DeviceBlock*) = nullptr;
    double (ADQ32_CALL *Counts2Volts)(int32_t, int32_t, int32_t) = nullptr;
    int16_t (ADQ32_CALL *GetConversion)(DeviceBlock*) = nullptr;
    int16_t (ADQ32_CALL *SetChanCode)(DeviceBlock*) = nullptr;
    int16_t (ADQ32_CALL *StartScanning)(DeviceBlock*) = nullptr;
    int16_t (ADQ32_CALL *GetOneScan)(DeviceBlock*, int32_t*) = nullptr;
    int16_t (ADQ32_CALL *StopScanning)(DeviceBlock*) = nullptr;
    void (ADQ32_CALL *Gconv)(DeviceBlock*, int32_t*) = nullptr;
    void (ADQ32_CALL *RemoveFromBuffer)(int32_t, int32_t*) = nullptr;
    int16_t (ADQ32_CALL *SetFilter)(int32_t) = nullptr;
    int16_t (ADQ32_CALL *SendADMode)(DeviceBlock*) = nullptr;
    int16_t (ADQ32_CALL *GetCheckSum)(void) = nullptr;
    int16_t (ADQ32_CALL *CloseDevice)(void) = nullptr;
    int16_t (ADQ32_CALL *GotoSleep)(void) = nullptr;
    void (ADQ32_CALL *FilterDelay)(int32_t) = nullptr;
    int16_t (ADQ32_CALL *CheckScanTime)(DeviceBlock*, double*, double*) = nullptr;
    void (ADQ32_CALL *GetComHandle)(int32_t*) = nullptr;
    void (ADQ32_CALL *SetComHandle)(int32_t) = nullptr;
};

// Loads the library and binds the 25 names in order. On failure `error`
// names the file or the export that is missing; no entry point is left half
// bound. `module` receives the handle for FreeLibraryModule.
bool LoadLibraryBindings(LibraryBindings* bindings, void** module, std::string* error);
void FreeLibraryModule(void* module);

}  // namespace z90
