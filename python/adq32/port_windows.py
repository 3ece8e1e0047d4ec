"""Why a serial port cannot be opened, in words, on Windows: the words of
portcheck/port_check_win32.c. A port that another program holds answers
"access denied", and Windows does not say which program that is."""

import os

from .block import PORT_COUNT
from .port import (PORT_CANNOT_OPEN, PORT_IN_USE, PORT_NO_SUCH_DEVICE, PORT_NO_SUCH_PORT, PORT_OK, _in_use_words,
                   device_variable_for)


def device_path_for(com):
    """The device behind COM<com>: $ADQ32_COM<com> when set, else \\\\.\\COM<com>."""
    return os.environ.get(device_variable_for(com)) or "\\\\.\\COM%d" % com


def find_port_problem(com):
    """(problem, words): (PORT_OK, "") when COM<com> can be opened for sign-on."""
    if not 1 <= com <= PORT_COUNT:
        return PORT_NO_SUCH_PORT, "COM%d: no such port; the library drives COM1 to COM%d." % (com, PORT_COUNT)
    device = device_path_for(com)
    try:
        fd = os.open(device, os.O_RDWR | getattr(os, "O_BINARY", 0))
    except FileNotFoundError:
        return PORT_NO_SUCH_DEVICE, ("COM%d (%s): no such device.\n"
                                     "  Plug the adapter in, or check its COM number in the Device Manager."
                                     % (com, device))
    except PermissionError:
        return PORT_IN_USE, _in_use_words(com, device, "")
    except OSError as e:
        return PORT_CANNOT_OPEN, "COM%d (%s): cannot open: %s." % (com, device, e.strerror or e)
    os.close(fd)
    return PORT_OK, ""
