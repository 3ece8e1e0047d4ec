/*
 * port_check_win32.c - why a serial port cannot be opened, in words (Windows).
 *
 * The same reasons and words as port_check.c, from the errors of CreateFileA.
 * A COM port is opened without sharing, so a port that another program holds
 * answers "access denied"; Windows does not say which program that is.
 */
#include "port_check.h"
#include "port_check_common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

const size_t PortDevicePathMax = MAX_PATH;

void NotSerialHint(const char *slot, char *out, size_t size) {
    snprintf(out, size, "  Check the port's COM number in the Device Manager:  set %s=COM5", slot);
}

/* The words for a variable that names no COM port: the library opens only
 * COM ports here. */
static enum PortProblem DescribeNotAPortName(int number, const char *device, char *why, size_t size) {
    char head[MAX_PATH + 32], slot[32];
    snprintf(why, size,
             "%s: no COM port of that name on Windows.\n"
             "  Name the port as the Device Manager does:  set %s=COM23",
             PortHeadline(number, device, head, sizeof head), SlotVariable(number, slot, sizeof slot));
    return PORT_NO_SUCH_DEVICE;
}

int NameDevice(int number, const char *device, char *why, size_t size) {
    char name[32], port[16];
    if (size > 0) why[0] = '\0';
    if (!CheckSlotAndName(number, device, why, size)) return 0;
    if (!WindowsPortName(device, port, sizeof port)) {
        snprintf(why, size, "a port on Windows is named COM1 to COM256, e.g. COM23");
        return 0;
    }
    /* _putenv_s sets the C runtime's copy that getenv reads as well as the
     * process's own. */
    if (_putenv_s(DeviceVariableFor(number, name, sizeof name), device) != 0) {
        snprintf(why, size, "cannot set %s", name);
        return 0;
    }
    return 1;
}

enum PortProblem FindDeviceProblem(const char *device, int number, struct PortAccess *access, char *why,
                                   size_t size) {
    (void)access; /* Windows names neither a group nor a holder */
    char head[MAX_PATH + 32];
    PortHeadline(number, device, head, sizeof head);
    /* Windows tells who may use a port only by opening it. */
    HANDLE h = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        {
            char slot[32];
            snprintf(why, size,
                     "%s: no such device.\n"
                     "  Plug it in, or give its number in the Device Manager:  set %s=COM5",
                     head, SlotVariable(number, slot, sizeof slot));
        }
            return PORT_NO_SUCH_DEVICE;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return DescribeInUse(device, number, "", why, size);
        default: {
            char text[256] = "";
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, err, 0, text,
                           sizeof text, NULL);
            for (size_t n = strlen(text); n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' ||
                                                    text[n - 1] == '.' || text[n - 1] == ' ');)
                text[--n] = '\0';
            snprintf(why, size, "%s: cannot open: %s.", head, text);
            return PORT_CANNOT_OPEN;
        }
        }
    }
    enum PortProblem problem = PORT_OK;
    DCB dcb;
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb))
        problem = DescribeNotATerminal(device, number, why, size);
    CloseHandle(h);
    return problem;
}

enum PortProblem FindPortProblem(int number, char *why, size_t size) {
    char device[DEVICE_PATH_MAX], port[16];
    if (size > 0) why[0] = '\0';
    if (number < 1 || number > ADQ32_PORT_COUNT) return DescribeNoSuchPort(number, why, size);
    /* As the library opens it: the \\.\ form of the port the slot names. */
    if (!WindowsPortName(DevicePathFor(number, device, sizeof device), port, sizeof port))
        return DescribeNotAPortName(number, device, why, size);
    return FindDeviceAccess(port, number, NULL, why, size);
}
