// Binding the 25 names in order; the platform's loader is in library_*.cpp.
#include "bindings.h"
#include "library_file.h"

namespace z90 {

namespace {

// Entry is deduced from the field whose address is passed, so the cast gives the symbol that
// field's signature and calling convention. Nothing compares the two at run time: the name and the
// field in a call must belong together.
template <typename Entry>
bool Bind(void* module, const char* name, Entry* entry, std::string* error, const std::string& file) {
    void* symbol = FindExport(module, name);
    if (!symbol) {
        *error = "the device library " + file + " has no export named \"" + name + "\"";
        return false;
    }
    *entry = reinterpret_cast<Entry>(symbol);
    return true;
}

}  // namespace

// Both bindings and module are written only on success, and must then be non-null. The caller owns
// the handle from that point and gives it up through FreeLibraryModule.
bool BindLibraryFile(const std::string& path, LibraryBindings* bindings, void** module,
                     std::string* error) {
    std::string why;
    // Bind writes through error without a check, so a null one is pointed at a local string.
    if (!error) error = &why;
    std::string reason;
    void* handle = OpenModule(path, &reason);
    if (!handle) {
        *error = "cannot load the device library " + path + (reason.empty() ? std::string() : ": " + reason);
        return false;
    }
    LibraryBindings b;
    // The && chain stops at the first name not found, so error keeps that one: with GetVer
    // missing, SetDigOut is not looked up.
    const bool ok =
        Bind(handle, "SignOn", &b.SignOn, error, path) &&
        Bind(handle, "GetDigIn", &b.GetDigIn, error, path) &&
        Bind(handle, "GetVer", &b.GetVer, error, path) &&
        Bind(handle, "SetDigOut", &b.SetDigOut, error, path) &&
        Bind(handle, "RemoteAvg", &b.RemoteAvg, error, path) &&
        Bind(handle, "FullScaleCal", &b.FullScaleCal, error, path) &&
        Bind(handle, "OffsetCal", &b.OffsetCal, error, path) &&
        Bind(handle, "SysCal", &b.SysCal, error, path) &&
        Bind(handle, "Counts2Volts", &b.Counts2Volts, error, path) &&
        Bind(handle, "GetConversion", &b.GetConversion, error, path) &&
        Bind(handle, "SetChanCode", &b.SetChanCode, error, path) &&
        Bind(handle, "StartScanning", &b.StartScanning, error, path) &&
        Bind(handle, "GetOneScan", &b.GetOneScan, error, path) &&
        Bind(handle, "StopScanning", &b.StopScanning, error, path) &&
        Bind(handle, "Gconv", &b.Gconv, error, path) &&
        Bind(handle, "RemoveFromBuffer", &b.RemoveFromBuffer, error, path) &&
        Bind(handle, "SetFilter", &b.SetFilter, error, path) &&
        Bind(handle, "SendADMode", &b.SendADMode, error, path) &&
        Bind(handle, "GetCheckSum", &b.GetCheckSum, error, path) &&
        Bind(handle, "CloseDevice", &b.CloseDevice, error, path) &&
        Bind(handle, "GotoSleep", &b.GotoSleep, error, path) &&
        Bind(handle, "FilterDelay", &b.FilterDelay, error, path) &&
        Bind(handle, "CheckScanTime", &b.CheckScanTime, error, path) &&
        Bind(handle, "GetComHandle", &b.GetComHandle, error, path) &&
        Bind(handle, "SetComHandle", &b.SetComHandle, error, path);
    if (!ok) {
        // Pointers already in b lead into this module, so b is dropped with it and the caller's
        // table keeps its old contents.
        CloseModule(handle);
        return false;
    }
    *bindings = b;
    *module = handle;
    return true;
}

// Entry points bound from the module must not be called after this; a null module is ignored.
void FreeLibraryModule(void* module) {
    if (module) CloseModule(module);
}

}  // namespace z90
