/*
 * device_path.c - the device that a COM slot stands for (device_path.h).
 */
#include "device_path.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The platform's own device for COM<n>: the format and the number it is
 * given for n. */
#ifdef _WIN32
static const char kDefaultFormat[] = "\\\\.\\COM%d";
enum { kDefaultFrom = 1 };
#else
static const char kDefaultFormat[] = "/dev/ttyS%d";
enum { kDefaultFrom = 0 };
#endif

enum { kHighestWindowsPort = 256 };

const char *DeviceVariableFor(int number, char *name, size_t size) {
    snprintf(name, size, "ADQ32_COM%d", number);
    return name;
}

/* A device named in the slot's environment variable wins and is copied as it stands. Otherwise the
   slot number, counted from 1, is shifted to the platform's first number: slot 1 is \\.\COM1 on
   Windows and /dev/ttyS0 elsewhere. */
const char *DevicePathFor(int number, char *path, size_t size) {
    char name[32];
    const char *set = getenv(DeviceVariableFor(number, name, sizeof name));
    /* A variable set to nothing counts as not set. */
    if (set && *set)
        snprintf(path, size, "%s", set);
    else
        snprintf(path, size, kDefaultFormat, number - 1 + kDefaultFrom);
    return path;
}

int WindowsPortName(const char *name, char *out, size_t size) {
    if (size > 0) out[0] = '\0';
    if (strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    /* Each test stops at the terminator of a short name, so nothing past it is read. */
    if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
        (name[2] != 'M' && name[2] != 'm'))
        return 0;
    const char *digits = name + 3;
    const size_t n = strspn(digits, "0123456789");
    /* Refuses COM0 and COM03; three digits at most also keep atoi within range. */
    if (n == 0 || n > 3 || digits[n] != '\0' || digits[0] == '0') return 0;
    const int number = atoi(digits);
    if (number > kHighestWindowsPort) return 0;
    snprintf(out, size, "\\\\.\\COM%d", number);
    return 1;
}

int CheckDeviceName(const char *path, char *why, size_t size) {
    if (size > 0) why[0] = '\0';
    const size_t length = strlen(path);
    if (length == 0) {
        snprintf(why, size, "no device named");
        return 0;
    }
    if (length >= DEVICE_PATH_MAX) {
        snprintf(why, size, "a device name is at most %d bytes", DEVICE_PATH_MAX - 1);
        return 0;
    }
    /* Unsigned, so bytes of 0x80 and up pass. */
    for (const unsigned char *c = (const unsigned char *)path; *c; ++c)
        if (*c < 0x20 || *c == 0x7f) {
            snprintf(why, size, "a device name holds no control characters");
            return 0;
        }
    if (path[0] == '-') {
        snprintf(why, size, "a device name does not start with '-'");
        return 0;
    }
    return 1;
}
