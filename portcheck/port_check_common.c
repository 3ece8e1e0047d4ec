/*
 * port_check_common.c - the words of a port check and of a failed sign-on that do
 * not depend on the platform.
 */
#include "port_check_common.h"

#include <stdio.h>
#include <stdlib.h>

/* Words the problems that both platforms' port checks report, and wraps those checks for callers.
   The texts go into buffers the caller supplies, cut to size by snprintf. The helpers return
   either that buffer, so that calls can be nested as arguments, or the problem described, so that
   a check can end by returning the call. Control also runs the other way: CheckPort,
   FindDeviceAccess and ExplainSignOnFailure call the platform's functions, which use the wording
   here. */
const char *PortHeadline(int number, const char *device, char *out, size_t size) {
    if (number > 0)
        snprintf(out, size, "COM%d (%s)", number, device);
    else
        snprintf(out, size, "%s", device);
    return out;
}

const char *SlotVariable(int number, char *out, size_t size) {
    if (number > 0)
        DeviceVariableFor(number, out, size);
    else
        snprintf(out, size, "ADQ32_COM<n>");
    return out;
}

enum PortProblem DescribeNoSuchPort(int number, char *why, size_t size) {
    snprintf(why, size, "COM%d: no such port; the library drives COM1 to COM%d.", number, ADQ32_PORT_COUNT);
    return PORT_NO_SUCH_PORT;
}

enum PortProblem DescribeNotATerminal(const char *device, int number, char *why, size_t size) {
    /* Holds a device of 4095 bytes, the slot around it, where "COM16 ()" adds 8, and the NUL. */
    char head[4200], slot[32], hint[160];
    NotSerialHint(SlotVariable(number, slot, sizeof slot), hint, sizeof hint);
    snprintf(why, size, "%s: not a terminal, so not a serial port.\n%s",
             PortHeadline(number, device, head, sizeof head), hint);
    return PORT_NOT_A_TERMINAL;
}

enum PortProblem DescribeInUse(const char *device, int number, const char *holder, char *why, size_t size) {
    char head[4200];
    snprintf(why, size, "%s: in use by another program%s.\n  Close it and try again.",
             PortHeadline(number, device, head, sizeof head), holder);
    return PORT_IN_USE;
}

int CheckSlotAndName(int number, const char *device, char *why, size_t size) {
    char reason[128];
    if (number < 1 || number > ADQ32_PORT_COUNT) {
        snprintf(why, size, "COM%d: no such port; the library drives COM1 to COM%d", number, ADQ32_PORT_COUNT);
        return 0;
    }
    if (!CheckDeviceName(device, reason, sizeof reason)) {
        snprintf(why, size, "%s", reason);
        return 0;
    }
    return 1;
}

int CheckPort(int number, char *why, size_t size) { return FindPortProblem(number, why, size) == PORT_OK; }

enum PortProblem FindDeviceAccess(const char *device, int number, struct PortAccess *access, char *why,
                                  size_t size) {
    struct PortAccess none;
    /* A caller that passes NULL gets a local struct, so the platform's code can write the fields
       without a test. */
    if (!access) access = &none;
    access->group[0] = '\0';
    access->holderPid = 0;
    if (size > 0) why[0] = '\0';
    return access->problem = FindDeviceProblem(device, number, access, why, size);
}

enum PortProblem ExplainSignOnFailure(int number, char *why, size_t size) {
    const enum PortProblem problem = FindPortProblem(number, why, size);
    /* The words are already in why. Only a port with nothing in its way leaves the silent unit as
       the reason. */
    if (problem != PORT_OK) return problem;
    char device[4096], head[4200];
    /* The smaller of the platform's limit and the buffer, so DevicePathFor is not told of more
       room than device has. */
    const size_t length = PortDevicePathMax < sizeof device ? PortDevicePathMax : sizeof device;
    snprintf(why, size,
             "%s: no answer from the unit.\n"
             "  Check that the unit is switched on and cabled to this port.",
             PortHeadline(number, DevicePathFor(number, device, length), head, sizeof head));
    return PORT_NO_ANSWER;
}
