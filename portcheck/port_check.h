/*
 * port_check.h - why a serial port cannot be opened, or why a sign-on
 * failed, in words.
 *
 * SignOn only answers 0 when it fails; it does not say whether the port is
 * missing, forbidden or busy. The examples, z90term, z90log and the Python
 * package (python/adq32/port.py, which must give the same words) open the
 * port the way the library will and turn the error into a sentence a user
 * can act on.
 *
 * The words are one headline, "COM<n> (<device>): <reason>.", then, for most
 * reasons, one hint line indented by two blanks, each line short enough for
 * an 80-column screen with the usual device names. Callers print them as
 * they are; a screen program prints line by line.
 */
#ifndef PORT_CHECK_H
#define PORT_CHECK_H

#include <stddef.h>

#include "device_path.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The reasons, in the order they are looked for. */
enum PortProblem {
    PORT_OK = 0,                /* the port opens: nothing in the way */
    PORT_NO_SUCH_PORT = 1,      /* a number outside COM1..COM16 */
    PORT_NO_SUCH_DEVICE = 2,    /* no device file, or no port behind it */
    PORT_PERMISSION_DENIED = 3, /* with the hint to join the owning group */
    PORT_IN_USE = 4,            /* another program holds it; its pid when visible */
    PORT_NOT_A_TERMINAL = 5,    /* a file, a directory, /dev/null */
    PORT_CANNOT_OPEN = 6,       /* any other error of the open, in the system's words */
    PORT_NO_ANSWER = 7,         /* the port opens but the unit does not sign on */
    /* A port on the network (ADQ32_COM<n>=rfc2217://HOST:PORT): */
    PORT_BAD_ADDRESS = 8,       /* not of the form rfc2217://HOST:PORT */
    PORT_HOST_UNKNOWN = 9,      /* the name does not resolve */
    PORT_CONNECTION_REFUSED = 10, /* nothing listens there (no server running) */
    PORT_NETWORK_TIMEOUT = 11,  /* no answer to the connection within its limit */
    PORT_NOT_RFC2217 = 12       /* the server does not take the COM-PORT option */
};

/* Points COM<number> at `device` (a path, rfc2217://HOST:PORT, or COMxx on
 * Windows) for this process and the library it loads: sets
 * ADQ32_COM<number>, so call it before SignOn. 1 when done; 0 with the
 * reason in `why` for a number outside COM1..COM16 or a name the platform's
 * library does not take. */
int NameDevice(int number, const char *device, char *why, size_t size);

/* What stands in the way of opening COM<number> for sign-on: PORT_OK, with
 * `why` set to "", or one of the problems with `why` holding its words. */
enum PortProblem FindPortProblem(int number, char *why, size_t size);

/* 1 when COM<number> can be opened for sign-on. Otherwise 0, and `why` holds
 * the words of FindPortProblem. */
int CheckPort(int number, char *why, size_t size);

/* What a listing of ports knows about who may use a device. */
struct PortAccess {
    enum PortProblem problem;
    char group[64]; /* PORT_PERMISSION_DENIED: the group to join, else "" */
    long holderPid; /* PORT_IN_USE: the process that holds it when visible, else 0 */
};

/* What stands in the way of this user opening `device`. On Linux it is found
 * without opening the device: opening a serial port raises its modem lines,
 * which resets some boards, and a listing must leave every device it names
 * alone. Windows tells only by opening it (no byte is sent).
 * `number` is the COM slot that names the device, or 0 when none does (the
 * words then start with the device alone). `access` may be NULL. A port
 * held under a lock that no visible process or lock file shows still counts
 * as PORT_OK here; only the open of a sign-on learns that. */
enum PortProblem FindDeviceAccess(const char *device, int number, struct PortAccess *access, char *why,
                                  size_t size);

/* Why a SignOn on COM<number> that just failed did so: the port's problem
 * when it has one, else PORT_NO_ANSWER with its words. Call it after the
 * failed SignOn, which leaves the port closed. */
enum PortProblem ExplainSignOnFailure(int number, char *why, size_t size);

#ifdef __cplusplus
}
#endif

#endif
