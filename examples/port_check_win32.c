/*
 * port_check_win32.c - why a serial port cannot be opened, in words, on
 * Windows: COM<n> is the system's own \\.\COM<n>.
 */
#include "port_check.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

/* Opens the port once, asks for its serial settings and closes it again, turning the first step
   that fails into text for the caller. CheckPort gets the path from DevicePathFor and leaves error
   codes without a sentence of their own to SystemWords. On success the caller's text buffer is
   left unwritten. */
const char *DevicePathFor(int number, char *path, size_t size) {
    snprintf(path, size, "\\\\.\\COM%d", number);
    return path;
}

/* The system's words for `code`, without the line end. */
static void SystemWords(DWORD code, char *out, size_t size) {
    /* No arguments are passed, so inserts such as %1 must stay as plain text. */
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, out,
                                   (DWORD)size, NULL);
    if (n == 0) {
        snprintf(out, size, "error %lu", (unsigned long)code);
        return;
    }
    size_t len = strlen(out);
    /* "Access is denied.\r\n" becomes "Access is denied", because CheckPort adds its own full
       stop. */
    while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\r' || out[len - 1] == ' ' || out[len - 1] == '.'))
        out[--len] = '\0';
}

int CheckPort(int number, char *why, size_t size) {
    char device[32];
    if (number < 1 || number > 16) {
        snprintf(why, size, "COM%d: no such port; the library drives COM1 to COM16.", number);
        return 0;
    }
    DevicePathFor(number, device, sizeof device);
    /* As the library opens it: exclusively (share mode 0). */
    HANDLE port = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        /* Read at once, since a later system call may overwrite the thread's last error. */
        const DWORD code = GetLastError();
        char words[256];
        switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            snprintf(why, size,
                     "COM%d: no such port on this computer.\n"
                     "  Plug the adapter in, and see in the Device Manager under \"Ports (COM & LPT)\" which COM "
                     "number it has.",
                     number);
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            snprintf(why, size, "COM%d: in use by another program; close it and try again.", number);
            break;
        default:
            SystemWords(code, words, sizeof words);
            snprintf(why, size, "COM%d: cannot open: %s.", number, words);
            break;
        }
        return 0;
    }
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    /* Opening proves only that the name exists; this call fails on a handle that is not a
       communications device. */
    const int ok = GetCommState(port, &dcb) != 0;
    if (!ok) snprintf(why, size, "COM%d: opens, but is not a serial port.", number);
    /* Closed on both outcomes: while this exclusive handle is held, a later open of the port would
       fail. */
    CloseHandle(port);
    return ok;
}
