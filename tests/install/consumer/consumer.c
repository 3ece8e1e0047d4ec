/* A program outside the project that uses the installed library: built once
 * with pkg-config and once with find_package(adq32). */
#include <adq32.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

_Static_assert(sizeof(DeviceBlock) == 96, "the installed header packs DeviceBlock to 96 bytes");

int main(int argc, char **argv) {
    /* Needs no unit: proves the library is loaded and its exports resolve. */
    const double full = Counts2Volts(16777215, 3, 0);
    if (fabs(full - 4999.999301388) > 1e-6) {
        fprintf(stderr, "Counts2Volts(16777215, 3, 0) = %.9f\n", full);
        return 1;
    }
    if (argc < 2 || strcmp(argv[1], "--sign-on") != 0) {
        printf("library loaded\n");
        return 0;
    }
    /* On the simulated unit channel 0 reads 1000 mV. */
    DeviceBlock b;
    memset(&b, 0, sizeof b);
    b.SampleRate = 10.0f;
    b.Gain = 1;
    b.WordLength = 3;
    b.Polarity = 1;
    b.RemoteAveraging = 1;
    b.Filter = ADQ32_FILTER_400HZ;
    b.ScanInterval = 2.0;
    b.CounterPreset = -1;
    b.OutQueueSize = 1024;
    b.InQueueSize = 4096;
    if (!SignOn(&b)) {
        fprintf(stderr, "sign-on failed\n");
        return 1;
    }
    SetChanCode(&b);
    FilterDelay(b.Filter);
    const int ok = GetConversion(&b);
    CloseDevice();
    if (!ok || fabs(b.Millivolts - 1000.0) > 1.0) {
        fprintf(stderr, "reading: ok %d, %.6f mV, error code %ld\n", ok, b.Millivolts, (long)b.ErrorCode);
        return 1;
    }
    printf("version %d, channel 0 reads %.6f mV\n", b.Version, b.Millivolts);
    return 0;
}
