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

void DefaultDevicePath(int number, char *path, size_t size) { snprintf(path, size, "\\\\.\\COM%d", number); }

enum PortProblem FindDeviceAccess(const char *device, int number, struct PortAccess *access, char *why,
                                  size_t size) {
    struct PortAccess none;
    if (!access) access = &none;
    access->group[0] = '\0';
    access->holderPid = 0;
    if (size > 0) why[0] = '\0';
    char head[MAX_PATH + 32];
    PortHeadline(number, device, head, sizeof head);
    /* Windows tells who may use a port only by opening it. */
    HANDLE h = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            snprintf(why, size,
                     "%s: no such device.\n"
                     "  Plug the adapter in, or check its COM number in the Device Manager.",
                     head);
            return access->problem = PORT_NO_SUCH_DEVICE;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return access->problem = DescribeInUse(device, number, "", why, size);
        default: {
            char text[256] = "";
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, err, 0, text,
                           sizeof text, NULL);
            for (size_t n = strlen(text); n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' ||
                                                    text[n - 1] == '.' || text[n - 1] == ' ');)
                text[--n] = '\0';
            snprintf(why, size, "%s: cannot open: %s.", head, text);
            return access->problem = PORT_CANNOT_OPEN;
        }
        }
    }
    enum PortProblem problem = PORT_OK;
    DCB dcb;
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb))
        problem = DescribeNotATerminal(device, number, why, size);
    CloseHandle(h);
    return access->problem = problem;
}

enum PortProblem FindPortProblem(int number, char *why, size_t size) {
    char device[MAX_PATH];
    if (size > 0) why[0] = '\0';
    if (number < 1 || number > 16) return DescribeNoSuchPort(number, why, size);
    return FindDeviceAccess(DevicePathFor(number, device, sizeof device), number, NULL, why, size);
}
