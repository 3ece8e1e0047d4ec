"""Why a serial port cannot be opened, in words.

SignOn reports only success or failure. These helpers open the port the way
the library does and name the reason a user can act on.
"""

import errno
import fcntl
import grp
import os
import pwd


def device_path_for(com):
    """The device behind COM<com>: $ADQ32_COM<com> when set, else /dev/ttyS<com-1>."""
    return os.environ.get("ADQ32_COM%d" % com) or "/dev/ttyS%d" % (com - 1)


def _permission_words(com, device):
    group = "dialout"
    try:
        gid = os.stat(device).st_gid
        if gid != 0:
            group = grp.getgrgid(gid).gr_name
        user = pwd.getpwuid(os.getuid()).pw_name
        if gid not in os.getgroups() and user in grp.getgrgid(gid).gr_mem:
            return ("COM%d (%s): permission denied. You are in the group '%s' but this "
                    "session started before that: log out and in again." % (com, device, group))
    except (OSError, KeyError):
        pass
    return ("COM%d (%s): permission denied. Join the group that owns serial ports and "
            "log in again:  sudo usermod -aG %s \"$USER\"" % (com, device, group))


def check_port(com):
    """None when COM<com> can be opened for sign-on, else a sentence saying why not."""
    if not 1 <= com <= 16:
        return "COM%d: no such port; the library drives COM1 to COM16." % com
    device = device_path_for(com)
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.ENOENT:
            return ("COM%d (%s): no such device. Plug the adapter in, or point the library "
                    "at your port, e.g.  export ADQ32_COM%d=/dev/ttyUSB0" % (com, device, com))
        if e.errno in (errno.ENXIO, errno.ENODEV):
            return ("COM%d (%s): no such device: the device file exists but no port answers "
                    "behind it." % (com, device))
        if e.errno in (errno.EACCES, errno.EPERM):
            return _permission_words(com, device)
        if e.errno == errno.EBUSY:
            return "COM%d (%s): in use by another program; close it and try again." % (com, device)
        return "COM%d (%s): cannot open: %s." % (com, device, e.strerror)
    try:
        if not os.isatty(fd):
            return ("COM%d (%s): not a terminal, so not a serial port; set ADQ32_COM%d to a "
                    "serial device." % (com, device, com))
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return "COM%d (%s): in use by another program; close it and try again." % (com, device)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return None
    finally:
        os.close(fd)
