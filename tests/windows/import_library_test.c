/* A C program linked against adq32.dll through its import library: the
 * decorated names that the header's declarations reference resolve to the
 * DLL's undecorated exports, and the calls return as the convention wants. */
#include <stdio.h>

#include "adq32.h"

int main(void) {
    int32_t handle = 0;
    DeviceBlock block = {0};
    double longest = 0, shortest = 0;
    GetComHandle(&handle);
    block.ScanInterval = 1.0;
    block.PointsPerScan = 1;
    block.SampleRate = 10.0f;
    block.RemoteAveraging = 1;
    block.WordLength = 3;
    if (handle != ADQ32_NO_PORT) {
        fprintf(stderr, "handle %ld before any sign-on\n", (long)handle);
        return 1;
    }
    CheckScanTime(&block, &longest, &shortest);
    if (!(shortest > 0)) {
        fprintf(stderr, "CheckScanTime: %f .. %f\n", shortest, longest);
        return 1;
    }
    if (!(Counts2Volts(1 << 23, 3, 0) > 2499.0 && Counts2Volts(1 << 23, 3, 0) < 2501.0)) {
        fprintf(stderr, "Counts2Volts: %f\n", Counts2Volts(1 << 23, 3, 0));
        return 1;
    }
    printf("linked through the import library\n");
    return 0;
}
