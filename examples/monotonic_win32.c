/* monotonic_win32.c - MonotonicSeconds on Windows (monotonic.h). */
#include "monotonic.h"

#include <windows.h>

double MonotonicSeconds(void) {
    LARGE_INTEGER count, frequency;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    /* Both operands become double before dividing, keeping fractions: 25000000 counts at 10000000
       per second give 2.5. */
    return (double)count.QuadPart / (double)frequency.QuadPart;
}
