# 32-bit Windows (i686), cross-compiled with MinGW-w64:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ADQ32_MINGW_TRIPLE i686-w64-mingw32)
# Floating point in SSE2 registers, as on x86_64: the x87 unit keeps excess
# precision, so a product that the protocol rounds to a 32-bit float (0.7 s
# is 700 ms) would come out a count lower. Callers of a 32-bit DLL may hand
# it a stack aligned to 4 bytes only; functions that need more realign it.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
