/*
 * polled_readings - sign on to a Model Z90 and print polled readings.
 *
 *   polled_readings [-p PORT] [-d DEVICE] [-c CHANNEL] [-s SUBCHANNEL] [-n COUNT]
 *                   [-r RATE] [-g GAIN] [-f FILTER] [-u]
 *
 * The order of calls is the one every polled program follows: fill in the
 * DeviceBlock, SignOn, SysCal, SetChanCode, FilterDelay, then GetConversion
 * as often as wanted, and CloseDevice at the end.
 *
 * Exit status: 0 all readings taken, 1 bad arguments, 2 the port cannot be
 * opened, 3 the unit did not sign on, 4 a reading or calibration failed.
 */
#include <adq32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <getopt.h>

#include "port_check.h"

#ifndef ADQ32_VERSION_TEXT
#define ADQ32_VERSION_TEXT "unknown"
#endif

static void Usage(FILE *to) {
    fprintf(to,
            "Usage: polled_readings [-p PORT] [-d DEVICE] [-c CHANNEL] [-s SUBCHANNEL]\n"
            "                       [-n COUNT] [-r RATE] [-g GAIN] [-f FILTER] [-u]\n"
            "                       | --help | --version\n"
            "  -p PORT        COM port number 1-16 (default 1; ADQ32_COM<n> names its device)\n"
            "  -d DEVICE      the port's device: a path such as /dev/ttyUSB0,\n"
            "                 rfc2217://HOST:PORT, or COM23 on Windows; sets\n"
            "                 ADQ32_COM<PORT> for this run\n"
            "  -c CHANNEL     input channel 0-7 (default 0)\n"
            "  -s SUBCHANNEL  external control code 0-15 (default 0)\n"
            "  -n COUNT       readings to take (default 10)\n"
            "  -r RATE        conversions per second (default 10)\n"
            "  -g GAIN        1, 2, 4 ... 128 (default 1)\n"
            "  -f FILTER      0 = 4 Hz, 1 = 40 Hz, 2 = 400 Hz (default 2)\n"
            "  -u             unipolar, 0 to +5000 mV (default bipolar, -5000 to +5000 mV)\n"
            "  -h, --help     this text\n"
            "  -V, --version  the program's version\n");
}

static int ParseInt(const char *text, int lo, int hi, int *out) {
    char *end;
    const long v = strtol(text, &end, 0);
    if (*text == '\0' || *end != '\0' || v < lo || v > hi) return 0;
    *out = (int)v;
    return 1;
}

/* The settings z90term starts with: COM1 at 9600 baud, 10 conversions per
 * second, gain 1, bipolar 24-bit readings, the 400 Hz filter. */
static void FillDefaults(DeviceBlock *b) {
    memset(b, 0, sizeof *b);
    b->Port = 0;
    b->BaudCode = 0;
    b->SampleRate = 10.0f;
    b->Gain = 1;
    b->StandBy = 0;
    b->WordLength = 3;
    b->Polarity = 1;
    b->RemoteAveraging = 1;
    b->Filter = ADQ32_FILTER_400HZ;
    b->ScanInterval = 2.0;
    b->CounterPreset = -1;
    b->OutQueueSize = 1024;
    b->InQueueSize = 4096;
}

int main(int argc, char **argv) {
    DeviceBlock block;
    FillDefaults(&block);
    const char *device = NULL;
    int port = 1, channel = 0, subChannel = 0, count = 10, rate = 10, gain = 1, filter = 2;
    int opt;
    static const struct option longOptions[] = {
        {"help", no_argument, NULL, 'h'}, {"version", no_argument, NULL, 'V'}, {NULL, 0, NULL, 0}};
    while ((opt = getopt_long(argc, argv, "p:d:c:s:n:r:g:f:uhV", longOptions, NULL)) != -1) {
        int ok = 1;
        switch (opt) {
        case 'p': ok = ParseInt(optarg, 1, 16, &port); break;
        case 'd': device = optarg; break;
        case 'c': ok = ParseInt(optarg, 0, 7, &channel); break;
        case 's': ok = ParseInt(optarg, 0, 15, &subChannel); break;
        case 'n': ok = ParseInt(optarg, 1, 1000000, &count); break;
        case 'r': ok = ParseInt(optarg, 1, 19531, &rate); break;
        case 'g': ok = ParseInt(optarg, 1, 128, &gain) && (gain & (gain - 1)) == 0; break;
        case 'f': ok = ParseInt(optarg, 0, 2, &filter); break;
        case 'u': block.Polarity = 0; break;
        case 'h': Usage(stdout); return 0;
        case 'V': printf("polled_readings %s\n", ADQ32_VERSION_TEXT); return 0;
        default: Usage(stderr); return 1;
        }
        if (!ok) {
            fprintf(stderr, "polled_readings: bad value '%s' for -%c\n", optarg, opt);
            Usage(stderr);
            return 1;
        }
    }
    if (optind != argc) {
        Usage(stderr);
        return 1;
    }
    block.Port = (int16_t)(port - 1);
    block.Channel = (int16_t)channel;
    block.SubChannel = (int16_t)subChannel;
    block.SampleRate = (float)rate;
    block.Gain = (int16_t)gain;
    block.Filter = (int16_t)filter;

    /* SignOn says only yes or no; find out first why a port would not open. */
    char why[512];
    if (device && !NameDevice(port, device, why, sizeof why)) {
        fprintf(stderr, "polled_readings: bad device '%s' for -d: %s\n", device, why);
        return 1;
    }
    if (!CheckPort(port, why, sizeof why)) {
        fprintf(stderr, "polled_readings: %s\n", why);
        return 2;
    }
    if (!SignOn(&block)) {
        ExplainSignOnFailure(port, why, sizeof why);
        fprintf(stderr, "polled_readings: unable to sign on: %s\n", why);
        return 3;
    }
    printf("signed on: firmware version %d, %.5f conversions per second\n", block.Version, block.SampleRate);

    /* Calibrate at the working gain, then select the input: SysCal leaves the
     * unit on its calibration channels. */
    if (!SysCal(&block)) {
        fprintf(stderr, "polled_readings: system calibration failed\n");
        CloseDevice();
        return 4;
    }
    SetChanCode(&block);
    FilterDelay(block.Filter);

    int status = 0;
    for (int i = 1; i <= count; ++i) {
        if (!GetConversion(&block)) {
            if (block.ErrorCode == ADQ32_CONV_ERR_NO_REPLY)
                fprintf(stderr, "polled_readings: reading %d: no reply from the unit\n", i);
            else if (block.ErrorCode == ADQ32_CONV_ERR_SHORT)
                fprintf(stderr, "polled_readings: reading %d: the reading came incomplete\n", i);
            else
                fprintf(stderr, "polled_readings: reading %d: the unit answered 0x%02X instead of 0x81\n", i,
                        (unsigned)block.ErrorCode);
            status = 4;
            break;
        }
        printf("%4d  channel %d/%-2d  %8ld counts  %12.6f mV\n", i, block.Channel, block.SubChannel,
               (long)block.Counts, block.Millivolts);
        fflush(stdout);
    }
    CloseDevice();
    return status;
}
