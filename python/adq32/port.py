"""Why a serial port cannot be opened, or why a sign-on failed, in words.

SignOn reports only success or failure. These helpers open the port the way
the library does and name the reason a user can act on. They give the same
words as the C helpers that the examples, z90term and z90log use
(portcheck/port_check.c): a headline "COM<n> (<device>): <reason>." and, for
most reasons, a hint on a second line indented by two blanks.
"""

import errno
import os

if os.name != "nt":
    import fcntl
    import grp
    import pwd

from .block import PORT_COUNT

# The reasons, with the numbers of enum PortProblem in port_check.h.
PORT_OK = 0
PORT_NO_SUCH_PORT = 1
PORT_NO_SUCH_DEVICE = 2
PORT_PERMISSION_DENIED = 3
PORT_IN_USE = 4
PORT_NOT_A_TERMINAL = 5
PORT_CANNOT_OPEN = 6
PORT_NO_ANSWER = 7


def device_path_for(com):
    """The device behind COM<com>: $ADQ32_COM<com> when set, else /dev/ttyS<com-1>."""
    return os.environ.get("ADQ32_COM%d" % com) or "/dev/ttyS%d" % (com - 1)


def _find_holder(device):
    """' (pid N, NAME)' of the first other process that has device open, else ''."""
    if not os.path.exists(device):
        return ""
    target = os.path.realpath(device)
    me = os.getpid()
    try:
        entries = os.listdir("/proc")
    except OSError:
        return ""
    for entry in entries:
        if not entry.isdigit() or int(entry) == me:
            continue
        fd_dir = "/proc/%s/fd" % entry
        try:
            fds = os.listdir(fd_dir)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(os.path.join(fd_dir, fd)) != target:
                    continue
            except OSError:
                continue
            comm = "?"
            try:
                with open("/proc/%s/comm" % entry) as f:
                    comm = f.readline().rstrip("\n") or "?"
            except OSError:
                pass
            return " (pid %d, %s)" % (int(entry), comm)
    return ""


def _lock_file_owner(device):
    """Pid of a live lock file LCK..<name> in /run/lock or /var/lock, else 0."""
    base = os.path.basename(device)
    for folder in ("/run/lock", "/var/lock"):
        try:
            with open(os.path.join(folder, "LCK.." + base), "rb") as f:
                text = f.read(31)
        except OSError:
            continue
        if len(text) == 4 and (text[0] < 32 or text[0] > 127 or text[1] < 32 or text[1] > 127):
            pid = int.from_bytes(text, "little", signed=True)  # the old binary form
        else:
            digits = text.decode("ascii", "replace").strip().split("\n")[0].strip()
            sign = -1 if digits.startswith("-") else 1
            digits = digits.lstrip("+-")
            end = 0
            while end < len(digits) and digits[end].isdigit():
                end += 1
            pid = sign * int(digits[:end]) if end else 0
        if pid <= 0 or pid == os.getpid():
            continue
        try:
            os.kill(pid, 0)
        except PermissionError:
            return pid
        except OSError:
            continue
        return pid
    return 0


def _permission_words(com, device):
    group = "dialout"
    try:
        gid = os.stat(device).st_gid
        try:
            entry = grp.getgrgid(gid)
            if entry.gr_gid != 0:
                group = entry.gr_name
            user = pwd.getpwuid(os.getuid()).pw_name
            if gid not in os.getgroups() and user in entry.gr_mem:
                return ("COM%d (%s): permission denied.\n"
                        "  You joined '%s' after this session started: log out and in again."
                        % (com, device, group))
        except KeyError:
            pass
    except OSError:
        pass
    return ("COM%d (%s): permission denied.\n"
            "  Join the %s group, then log in again:  sudo usermod -aG %s \"$USER\""
            % (com, device, group, group))


def _in_use_words(com, device, holder):
    return "COM%d (%s): in use by another program%s.\n  Close it and try again." % (com, device, holder)


def find_port_problem(com):
    """(problem, words): (PORT_OK, "") when COM<com> can be opened for sign-on."""
    if not 1 <= com <= PORT_COUNT:
        return PORT_NO_SUCH_PORT, "COM%d: no such port; the library drives COM1 to COM%d." % (com, PORT_COUNT)
    device = device_path_for(com)
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.ENOENT:
            return PORT_NO_SUCH_DEVICE, (
                "COM%d (%s): no such device.\n"
                "  Plug the adapter in, or name the port:  export ADQ32_COM%d=/dev/ttyUSB0" % (com, device, com))
        if e.errno in (errno.ENXIO, errno.ENODEV):
            return PORT_NO_SUCH_DEVICE, (
                "COM%d (%s): no such device behind the device file.\n"
                "  Check the adapter, or set ADQ32_COM%d to the right device." % (com, device, com))
        if e.errno in (errno.EACCES, errno.EPERM):
            return PORT_PERMISSION_DENIED, _permission_words(com, device)
        if e.errno == errno.EBUSY:
            return PORT_IN_USE, _in_use_words(com, device, _find_holder(device))
        return PORT_CANNOT_OPEN, "COM%d (%s): cannot open: %s." % (com, device, os.strerror(e.errno))
    try:
        if not os.isatty(fd):
            return PORT_NOT_A_TERMINAL, ("COM%d (%s): not a terminal, so not a serial port.\n"
                                         "  Set ADQ32_COM%d to a serial device." % (com, device, com))
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return PORT_IN_USE, _in_use_words(com, device, _find_holder(device))
        except OSError:
            return PORT_IN_USE, _in_use_words(com, device, "")
        fcntl.flock(fd, fcntl.LOCK_UN)
        owner = _lock_file_owner(device)
        if owner:
            return PORT_IN_USE, _in_use_words(com, device, " (pid %d holds its lock file)" % owner)
        return PORT_OK, ""
    finally:
        os.close(fd)


def check_port(com):
    """None when COM<com> can be opened for sign-on, else the words saying why not."""
    problem, words = find_port_problem(com)
    return None if problem == PORT_OK else words


def explain_sign_on_failure(com):
    """(problem, words) for a SignOn on COM<com> that just failed: the port's
    problem when it has one, else PORT_NO_ANSWER."""
    problem, words = find_port_problem(com)
    if problem != PORT_OK:
        return problem, words
    return PORT_NO_ANSWER, ("COM%d (%s): no answer from the unit.\n"
                            "  Check that the unit is switched on and cabled to this port."
                            % (com, device_path_for(com)))


if os.name == "nt":  # the same reasons from Windows' errors
    from .port_windows import device_path_for, find_port_problem  # noqa: F811,E402
