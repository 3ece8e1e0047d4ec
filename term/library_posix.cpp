// Loading the device library on POSIX systems: dlopen and dlsym.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "bindings.h"
#include "library_file.h"

namespace z90 {

const char kLibraryFile[] = "libadq32.so";

void* OpenModule(const std::string& path, std::string* reason) {
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        if (why) *reason = why;
    }
    return handle;
}

void* FindExport(void* module, const char* name) {
    dlerror();
    return dlsym(module, name);
}

void CloseModule(void* module) { dlclose(module); }

std::string ExecutableDirectory() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.find_last_of('/');
    if (slash == std::string::npos) return {};
    return exe.substr(0, slash == 0 ? 1 : slash);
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

}  // namespace z90
