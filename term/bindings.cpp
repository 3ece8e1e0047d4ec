#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "bindings.h"
#include "library_file.h"

namespace z90 {

namespace {

template <typename Entry>
bool Bind(void* module, const char* name, Entry* entry, std::string* error, const std::string& file) {
    dlerror();
    void* symbol = dlsym(module, name);
    if (!symbol) {
        *error = "the device library " + file + " has no export named \"" + name + "\"";
        return false;
    }
    *entry = reinterpret_cast<Entry>(symbol);
    return true;
}

}  // namespace

std::string ExecutableDirectory() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.find_last_of('/');
    if (slash == std::string::npos) return {};
    return exe.substr(0, slash == 0 ? 1 : slash);
}

bool BindLibraryFile(const std::string& path, LibraryBindings* bindings, void** module,
                     std::string* error) {
    std::string why;
    if (!error) error = &why;
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        *error = "cannot load the device library " + path + (reason ? std::string(": ") + reason : "");
        return false;
    }
    LibraryBindings b;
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
        dlclose(handle);
        return false;
    }
    *bindings = b;
    *module = handle;
    return true;
}

bool LoadLibraryBindings(LibraryBindings* bindings, void** module, std::string* error) {
    const std::string dir = ExecutableDirectory();
    if (!dir.empty()) {
        const std::string beside = dir + "/" + kLibraryFile;
        // A library beside the program is the one meant; a broken one is not
        // silently replaced by another from the search path.
        if (::access(beside.c_str(), F_OK) == 0) return BindLibraryFile(beside, bindings, module, error);
        // An installed program finds the library in the library folder of
        // its own prefix, wherever that prefix is.
        const std::string installed = dir + "/" + kLibraryDirFromProgram + "/" + kLibraryFile;
        if (::access(installed.c_str(), F_OK) == 0) return BindLibraryFile(installed, bindings, module, error);
    }
    std::string why;
    if (BindLibraryFile(kLibraryFile, bindings, module, &why)) return true;
    if (error) {
        const std::string prefixLib =
            dir.empty() ? std::string("the library folder of its install prefix")
                        : (std::filesystem::path(dir) / kLibraryDirFromProgram).lexically_normal().string();
        *error = why + " (looked beside the program" + (dir.empty() ? std::string() : " in " + dir) + ", in " +
                 prefixLib + " and on the system's library search path)";
    }
    return false;
}

void FreeLibraryModule(void* module) {
    if (module) dlclose(module);
}

}  // namespace z90
