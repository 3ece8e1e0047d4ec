/*
 * scan_to_csv - run a scan list on a Model Z90 and write every scan as one
 * CSV row.
 *
 *   scan_to_csv [-p PORT] [-d DEVICE] [-i SECONDS] [-n SCANS] [-o FILE] [-t]
 *               [-l LIST]
 *
 * LIST names the points: comma-separated CHANNEL or CHANNEL:FIRST-LAST
 * entries for channels 0-5 with external control codes 0-15, for example
 * "0,1:0-3" (channel 0 code 0, channel 1 codes 0 to 3). The default is
 * "0,1". Readings come in channel order whatever the order in LIST.
 *
 * The order of calls: fill in the DeviceBlock with the scan list and the
 * interval, SignOn (which also reads the firmware version), CheckScanTime
 * (rounds the interval to the unit's clock, may halve the averaging: then
 * SignOn again), StartScanning, and per scan GetOneScan, one Gconv per
 * reading, the end byte check and RemoveFromBuffer(1). StopScanning and
 * CloseDevice at the end; Ctrl-C ends the run the same way.
 *
 * Exit status: 0 all scans written, 1 bad arguments, 2 the port cannot be
 * opened, 3 the unit did not sign on or start, 4 a scan failed, 5 the
 * interval is out of limits, 6 the output file cannot be written.
 */
#include <adq32.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <getopt.h>

#include "monotonic.h"
#include "port_check.h"

#ifndef ADQ32_VERSION_TEXT
#define ADQ32_VERSION_TEXT "unknown"
#endif

#define CHANNELS 6
#define SKIP_CHANNEL 16 /* first code 1, last code 0: no points */

static volatile sig_atomic_t interrupted = 0;

static void OnInterrupt(int sig) {
    (void)sig;
    interrupted = 1;
}

static void Usage(FILE *to) {
    fprintf(to,
            "Usage: scan_to_csv [-p PORT] [-d DEVICE] [-i SECONDS] [-n SCANS] [-o FILE] [-t]\n"
            "                   [-l LIST] | --help | --version\n"
            "  -p PORT     COM port number 1-16 (default 1; ADQ32_COM<n> names its device)\n"
            "  -d DEVICE   the port's device: a path such as /dev/ttyUSB0,\n"
            "              rfc2217://HOST:PORT, or COM23 on Windows; sets ADQ32_COM<PORT>\n"
            "              for this run\n"
            "  -i SECONDS  scan interval (default 1.0), rounded to the unit's clock\n"
            "  -n SCANS    scans to take (default 5; 0 = until Ctrl-C)\n"
            "  -o FILE     CSV output (default standard output)\n"
            "  -t          self-calibration scans: each scan also carries an offset\n"
            "              and a full-scale calibration reading\n"
            "  -l LIST     points, e.g. \"0,1:0-3\": CHANNEL 0-5 or CHANNEL:FIRST-LAST\n"
            "              control codes 0-15 (default \"0,1\")\n"
            "  -h, --help  this text\n"
            "  -V, --version\n"
            "              the program's version\n");
}

/* Fills scanCodes from LIST; 0 on a malformed entry. */
static int ParseScanList(const char *list, int16_t scanCodes[CHANNELS]) {
    for (int c = 0; c < CHANNELS; ++c) scanCodes[c] = SKIP_CHANNEL;
    const char *p = list;
    int any = 0;
    while (*p) {
        char *end;
        const long channel = strtol(p, &end, 10);
        if (end == p || channel < 0 || channel >= CHANNELS) return 0;
        long first = 0, last = 0;
        p = end;
        if (*p == ':') {
            first = strtol(p + 1, &end, 10);
            if (end == p + 1 || *end != '-') return 0;
            p = end + 1;
            last = strtol(p, &end, 10);
            if (end == p) return 0;
            p = end;
            if (first < 0 || last > 15 || first > last) return 0;
        }
        if (scanCodes[channel] != SKIP_CHANNEL) return 0; /* named twice */
        scanCodes[channel] = (int16_t)(first * 16 + last);
        any = 1;
        if (*p == ',') ++p;
        else if (*p != '\0') return 0;
    }
    return any;
}

/* Readings a channel contributes: (last - first + 1), none for a skipped one. */
static int PointsOf(int16_t code) {
    const int n = (code % 16) - (code / 16) + 1;
    return n > 0 ? n : 0;
}

static const char *ScanErrorWords(int32_t code) {
    switch (code) {
    case ADQ32_SCAN_ERR_FRAMING: return "the scan did not begin with its start byte";
    case ADQ32_SCAN_ERR_SHORT: return "the scan came incomplete or not at all within the interval + 2 s";
    case ADQ32_SCAN_ERR_OVERFLOW: return "the input queue or the scan buffer was full; readings were lost";
    case ADQ32_SCAN_ERR_TOO_FAST: return "the unit could not fit the scan into the interval; make it longer";
    default: return "unknown error";
    }
}

int main(int argc, char **argv) {
    DeviceBlock block;
    memset(&block, 0, sizeof block);
    block.BaudCode = 0;
    block.SampleRate = 100.0f;
    block.Gain = 1;
    block.WordLength = 3;
    block.Polarity = 1;
    block.RemoteAveraging = 1;
    block.Filter = ADQ32_FILTER_400HZ;
    block.CounterPreset = -1;
    block.OutQueueSize = 1024;
    block.InQueueSize = 4096;
    block.ScanType = ADQ32_SCAN_NORMAL;

    int port = 1;
    long scans = 5;
    double interval = 1.0;
    const char *list = "0,1", *outName = NULL, *device = NULL;
    int opt;
    static const struct option longOptions[] = {
        {"help", no_argument, NULL, 'h'}, {"version", no_argument, NULL, 'V'}, {NULL, 0, NULL, 0}};
    while ((opt = getopt_long(argc, argv, "p:d:i:n:o:tl:hV", longOptions, NULL)) != -1) {
        char *end = NULL;
        int ok = 1;
        switch (opt) {
        case 'p':
            port = (int)strtol(optarg, &end, 10);
            ok = *end == '\0' && port >= 1 && port <= 16;
            break;
        case 'i':
            interval = strtod(optarg, &end);
            ok = *end == '\0' && interval > 0 && interval < 100000;
            break;
        case 'n':
            scans = strtol(optarg, &end, 10);
            ok = *end == '\0' && scans >= 0;
            break;
        case 'd': device = optarg; break;
        case 'o': outName = optarg; break;
        case 't': block.ScanType = ADQ32_SCAN_SELFCAL; break;
        case 'l': list = optarg; break;
        case 'h': Usage(stdout); return 0;
        case 'V': printf("scan_to_csv %s\n", ADQ32_VERSION_TEXT); return 0;
        default: Usage(stderr); return 1;
        }
        if (!ok) {
            fprintf(stderr, "scan_to_csv: bad value '%s' for -%c\n", optarg, opt);
            return 1;
        }
    }
    if (optind != argc) {
        Usage(stderr);
        return 1;
    }
    if (!ParseScanList(list, block.ScanCodes)) {
        fprintf(stderr, "scan_to_csv: bad scan list '%s' (expected e.g. \"0,1:0-3\")\n", list);
        return 1;
    }
    block.Port = (int16_t)(port - 1);
    block.ScanInterval = interval;
    int points = 0;
    for (int c = 0; c < CHANNELS; ++c) points += PointsOf(block.ScanCodes[c]);
    block.PointsPerScan = (int16_t)points;

    char why[512];
    if (device && !NameDevice(port, device, why, sizeof why)) {
        fprintf(stderr, "scan_to_csv: bad device '%s' for -d: %s\n", device, why);
        return 1;
    }
    if (!CheckPort(port, why, sizeof why)) {
        fprintf(stderr, "scan_to_csv: %s\n", why);
        return 2;
    }
    FILE *out = stdout;
    if (outName && !(out = fopen(outName, "w"))) {
        fprintf(stderr, "scan_to_csv: cannot write '%s': %s\n", outName, strerror(errno));
        return 6;
    }
    if (!SignOn(&block)) {
        ExplainSignOnFailure(port, why, sizeof why);
        fprintf(stderr, "scan_to_csv: unable to sign on: %s\n", why);
        return 3;
    }
    /* The limits depend on the firmware version, which the sign-on read. */
    double longest = 0, shortest = 0;
    const double asked = block.ScanInterval;
    const int16_t fit = CheckScanTime(&block, &longest, &shortest);
    if (fit == 0) {
        fprintf(stderr, "scan_to_csv: a scan interval of %g s is out of limits: %.6f to %.6f s for this list\n",
                asked, shortest, longest);
        CloseDevice();
        return 5;
    }
    if (fit == 2) {
        fprintf(stderr, "scan_to_csv: remote averaging halved to %lu so the scan fits the unit's clock\n",
                (unsigned long)block.RemoteAveraging);
    }
    /* The unit takes the averaging only at sign-on. The rounded interval
     * gives the unit the same interval count, so it alone needs no new one. */
    if (fit == 2) {
        if (!SignOn(&block)) {
            fprintf(stderr, "scan_to_csv: unable to sign on again with the adjusted settings\n");
            return 3;
        }
    }
    fprintf(stderr, "scan_to_csv: %d points per scan every %.6f s\n", points, block.ScanInterval);

    /* Header: one column per point, named channel/code. */
    fprintf(out, "scan,seconds");
    if (block.ScanType == ADQ32_SCAN_SELFCAL) fprintf(out, ",offset_cal_counts,full_scale_cal_counts");
    for (int c = 0; c < CHANNELS; ++c)
        for (int k = block.ScanCodes[c] / 16; k <= block.ScanCodes[c] % 16; ++k) fprintf(out, ",%d/%d mV", c, k);
    fprintf(out, "\n");

    signal(SIGINT, OnInterrupt);
    signal(SIGTERM, OnInterrupt);

    int32_t buffer[ADQ32_SCAN_BUFFER_CAPACITY];
    if (!StartScanning(&block)) {
        fprintf(stderr, "scan_to_csv: the unit did not acknowledge the start of scanning\n");
        CloseDevice();
        return 3;
    }
    const double start = MonotonicSeconds();
    int status = 0;
    for (long scan = 1; (scans == 0 || scan <= scans) && !interrupted; ++scan) {
        if (!GetOneScan(&block, buffer)) {
            fprintf(stderr, "scan_to_csv: scan %ld failed (code %ld): %s\n", scan, (long)block.ErrorCode,
                    ScanErrorWords(block.ErrorCode));
            status = 4;
            break;
        }
        fprintf(out, "%ld,%.3f", scan, MonotonicSeconds() - start);
        if (block.ScanType == ADQ32_SCAN_SELFCAL) {
            Gconv(&block, buffer);
            fprintf(out, ",%ld", (long)block.Counts);
            Gconv(&block, buffer);
            fprintf(out, ",%ld", (long)block.Counts);
        }
        for (int i = 0; i < points; ++i) {
            Gconv(&block, buffer);
            fprintf(out, ",%.6f", block.Millivolts);
        }
        fprintf(out, "\n");
        fflush(out);
        if (buffer[0] != ADQ32_SCAN_END)
            fprintf(stderr, "scan_to_csv: scan %ld ended with byte %ld instead of %d\n", scan, (long)buffer[0],
                    ADQ32_SCAN_END);
        RemoveFromBuffer(1, buffer);
    }
    if (!StopScanning(&block)) fprintf(stderr, "scan_to_csv: the unit did not confirm the stop\n");
    CloseDevice();
    if (out != stdout && fclose(out) != 0) {
        fprintf(stderr, "scan_to_csv: writing '%s' failed: %s\n", outName, strerror(errno));
        status = 6;
    }
    return status;
}
