# Shared part of the MinGW-w64 cross toolchains; set ADQ32_MINGW_TRIPLE first.
# The -posix thread variant of the compilers gives the full C++ thread support;
# the C++ runtime and winpthreads are linked statically, so the DLLs and the
# programs need nothing beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${ADQ32_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ADQ32_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ADQ32_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ADQ32_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ADQ32_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${ADQ32_MINGW_TRIPLE}-dlltool CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${ADQ32_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the cross-built programs under Wine, quietly.
find_program(ADQ32_WINE wine)
if(ADQ32_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ADQ32_WINE})
endif()
