/*
 * port_check.h - why a serial port cannot be opened, in words.
 *
 * SignOn only answers 0 when it fails; it does not say whether the port is
 * missing, forbidden or busy. Before signing on, the examples open the port
 * the way the library will and turn the error into a sentence a user can act
 * on.
 */
#ifndef PORT_CHECK_H
#define PORT_CHECK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The device that COM<number> stands for: the value of the environment
 * variable ADQ32_COM<number> when it is set, else /dev/ttyS<number - 1>;
 * on Windows \\.\COM<number>. */
const char *DevicePathFor(int number, char *path, size_t size);

/* 1 when COM<number> can be opened for sign-on. Otherwise 0, and `why` holds
 * one or two lines naming the device and the reason: no such device,
 * permission denied (with the hint to join the dialout group), in use by
 * another program, or not a terminal (port_check.c; port_check_win32.c on
 * Windows says no such port, in use, or not a serial port). */
int CheckPort(int number, char *why, size_t size);

#ifdef __cplusplus
}
#endif

#endif
