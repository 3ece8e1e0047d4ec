/*
 * port_check_common.h - the words and the checks that both platforms' port
 * checks share (port_check_common.c). Each platform file defines
 * PortDevicePathMax, NotSerialHint, NameDevice, FindPortProblem and
 * FindDeviceProblem.
 */
#ifndef PORT_CHECK_COMMON_H
#define PORT_CHECK_COMMON_H

#include <stddef.h>

#include "adq32.h"
#include "port_check.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest device path the platform's open takes (PATH_MAX, MAX_PATH). */
extern const size_t PortDevicePathMax;

/* The hint line for a device that is no serial port, naming the slot's
 * variable `slot`: what a user can do on the platform. */
void NotSerialHint(const char *slot, char *out, size_t size);

/* FindDeviceAccess's finding, with `access` (never NULL) cleared and `why`
 * empty: the platform's words, and the group or holder it knows. */
enum PortProblem FindDeviceProblem(const char *device, int number, struct PortAccess *access, char *why,
                                   size_t size);

/* The checks of NameDevice that do not depend on the platform: the slot and
 * the name. 0 with the reason in `why`. */
int CheckSlotAndName(int number, const char *device, char *why, size_t size);

/* The start of every headline: "COM<number> (<device>)", or the device
 * alone when no slot names it (number 0). */
const char *PortHeadline(int number, const char *device, char *out, size_t size);
/* The variable that names the slot in a hint: "ADQ32_COM<number>", or
 * "ADQ32_COM<n>" when no slot names the device. */
const char *SlotVariable(int number, char *out, size_t size);

/* A number outside COM1..COM16. */
enum PortProblem DescribeNoSuchPort(int number, char *why, size_t size);
/* A device that opens but is no serial port. */
enum PortProblem DescribeNotATerminal(const char *device, int number, char *why, size_t size);
/* A port another program holds; `holder` is " (pid N, NAME)" or "". */
enum PortProblem DescribeInUse(const char *device, int number, const char *holder, char *why, size_t size);

#ifdef __cplusplus
}
#endif

#endif
