/*
 * device_path.h - the device that a COM slot stands for: the one rule that
 * the library, the port checks, z90ports and the Python package follow.
 *
 * COM<n> is the device named by the environment variable ADQ32_COM<n> when
 * it is set and not empty, else the platform's own: /dev/ttyS<n-1> on Linux,
 * \\.\COM<n> on Windows. On Windows the variable names a COM port, "COM23"
 * or "\\.\COM23", which is then opened in slot n.
 *
 * This file and device_path.c are built into the library and into the port
 * check, and installed beside the examples with the port check.
 */
#ifndef DEVICE_PATH_H
#define DEVICE_PATH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest device name a slot takes, with its final NUL. */
#define DEVICE_PATH_MAX 4096

/* A device of this form, "rfc2217://HOST:PORT", is a serial port on the
 * network: telnet with the COM-PORT option over TCP. */
#define NET_SCHEME "rfc2217://"
/* The limits of such a port's own steps: the TCP connection, then the
 * server's DO COM-PORT. */
#define NET_CONNECT_MS 3000
#define NET_NEGOTIATE_MS 2000
/* The telnet bytes of that negotiation: IAC WILL COM-PORT offers the option,
 * IAC DO COM-PORT takes it. */
#define TELNET_IAC 255
#define TELNET_WILL 251
#define TELNET_DO 253
#define TELNET_COM_PORT 44

/* "ADQ32_COM<number>", the variable that names COM<number>'s device. */
const char *DeviceVariableFor(int number, char *name, size_t size);

/* The device that COM<number> stands for, by the rule above. */
const char *DevicePathFor(int number, char *path, size_t size);

/* A Windows port name, "COM23" or "\\.\COM23" in any case, as the \\.\
 * form that reaches every COM number; 1 when `name` is one (COM1 to
 * COM256), else 0 with `out` "". */
int WindowsPortName(const char *name, char *out, size_t size);

/* Whether `path` can name a device: 1 to DEVICE_PATH_MAX - 1 bytes, no
 * control character, not starting with '-' (an option taken for a value).
 * 0 with the reason in `why` otherwise. */
int CheckDeviceName(const char *path, char *why, size_t size);

#ifdef __cplusplus
}
#endif

#endif
