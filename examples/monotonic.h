/*
 * monotonic.h - seconds on a clock that only goes forward, for the
 * examples' time stamps: monotonic_posix.c or monotonic_win32.c.
 */
#ifndef MONOTONIC_H
#define MONOTONIC_H

double MonotonicSeconds(void);

#endif
