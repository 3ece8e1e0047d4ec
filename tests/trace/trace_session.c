/* A session on COM1 through the library's exports: sign-on, a calibration,
 * polled readings, a scan and its stop, a reading after it, the close.
 * Exit status 0 when every step succeeded, else the step's number. */
#include <adq32.h>

#include <stdlib.h>
#include <string.h>

int main(void) {
    static int32_t buffer[ADQ32_SCAN_BUFFER_CAPACITY];
    DeviceBlock b;
    memset(&b, 0, sizeof b);
    b.Port = 0;
    b.BaudCode = 0;
    b.OutQueueSize = 4096;
    b.InQueueSize = 4096;
    b.SampleRate = 1000.0f;
    b.Gain = 1;
    b.WordLength = 3;
    b.Polarity = 1;
    b.RemoteAveraging = 1;
    b.Filter = ADQ32_FILTER_400HZ;
    b.ScanInterval = 0.25;
    b.ScanType = ADQ32_SCAN_NORMAL;
    b.PointsPerScan = 6;
    b.CounterPreset = -1;
    if (SignOn(&b) != 1) return 1;
    if (SysCal(&b) != 1) return 2;
    b.Channel = 1;
    SetChanCode(&b);
    for (int i = 0; i < 3; ++i)
        if (GetConversion(&b) != 1) return 3;
    if (StartScanning(&b) != 1) return 4;
    for (int s = 0; s < 2; ++s) {
        if (GetOneScan(&b, buffer) != 1) return 5;
        /* Each reading taken out, then the end byte: the next scan starts
         * at element 0. */
        for (int r = 0; r < b.PointsPerScan; ++r) Gconv(&b, buffer);
        RemoveFromBuffer(1, buffer);
    }
    if (StopScanning(&b) != 1) return 6;
    if (GetConversion(&b) != 1) return 7;
    CloseDevice();
    return 0;
}
