// Loading the device library on Windows: LoadLibrary, GetProcAddress and
// FreeLibrary, with the library taken from the program's own folder.
#include <windows.h>

#include <string>

#include "bindings.h"
#include "library_file.h"
#include "text_win32.h"

namespace z90 {

const char kLibraryFile[] = "adq32.dll";

void* OpenModule(const std::string& path, std::string* reason) {
    // No "cannot find the DLL" dialog box: the program says so itself.
    const UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = ::LoadLibraryW(WidePath(path).c_str());
    const DWORD code = ::GetLastError();
    ::SetErrorMode(oldMode);
    if (!module) *reason = SystemMessage(code);
    return reinterpret_cast<void*>(module);
}

void* FindExport(void* module, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void CloseModule(void* module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

std::string ExecutableDirectory() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return {};
    return NarrowPath(path.substr(0, slash));
}

bool LoadLibraryBindings(LibraryBindings* bindings, void** module, std::string* error) {
    // Only the copy beside the program is loaded: a library of the same name
    // elsewhere on the search path is not necessarily this one.
    const std::string dir = ExecutableDirectory();
    if (dir.empty()) {
        if (error) *error = std::string("cannot find the program's own folder to load ") + kLibraryFile;
        return false;
    }
    return BindLibraryFile(dir + "\\" + kLibraryFile, bindings, module, error);
}

}  // namespace z90
