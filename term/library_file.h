// Binding the device library from one given file.
#pragma once

#include <string>

#include "bindings.h"

// The install rules pass the library folder as seen from the program's.
#ifndef ADQ32_LIBDIR_FROM_BINDIR
#define ADQ32_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace z90 {

inline constexpr const char* kLibraryDirFromProgram = ADQ32_LIBDIR_FROM_BINDIR;

// Loads `path` (on POSIX systems a bare file name goes through the system's
// library search path) and binds the 25 names in order. On failure nothing is bound, the
// library is closed again and `error` names the file or the missing export.
bool BindLibraryFile(const std::string& path, LibraryBindings* bindings, void** module,
                     std::string* error);

// The folder of the running executable, "" when it cannot be found.
std::string ExecutableDirectory();

// The platform's run-time loader, one file per platform (library_posix.cpp,
// library_win32.cpp). OpenModule gives nullptr and the system's reason when
// the file cannot be loaded; FindExport nullptr for a name it lacks.
void* OpenModule(const std::string& path, std::string* reason);
void* FindExport(void* module, const char* name);
void CloseModule(void* module);

}  // namespace z90
