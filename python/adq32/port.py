"""Why a serial port cannot be opened, or why a sign-on failed, in words.

SignOn reports only success or failure. These helpers open the port the way
the library does and name the reason a user can act on. They give the same
words as the C helpers that the examples, z90term and z90log use
(portcheck/port_check.c): a headline "COM<n> (<device>): <reason>." and, for
most reasons, a hint on a second line indented by two blanks.
"""

import errno
import os
import select
import socket
import time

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
PORT_BAD_ADDRESS = 8
PORT_HOST_UNKNOWN = 9
PORT_CONNECTION_REFUSED = 10
PORT_NETWORK_TIMEOUT = 11
PORT_NOT_RFC2217 = 12

# The device a COM slot stands for, as portcheck/device_path.c has it.
DEVICE_PATH_MAX = 4096  # with the final NUL


def device_variable_for(com):
    """ADQ32_COM<com>, the variable that names COM<com>'s device."""
    return "ADQ32_COM%d" % com


def device_path_for(com):
    """The device behind COM<com>: $ADQ32_COM<com> when set and not empty, else /dev/ttyS<com-1>."""
    return os.environ.get(device_variable_for(com)) or "/dev/ttyS%d" % (com - 1)


def check_device_name(device):
    """None when device can name a port's device, else the reason it cannot."""
    if not isinstance(device, str) or device == "":
        return "no device named"
    if len(os.fsencode(device)) >= DEVICE_PATH_MAX:
        return "a device name is at most %d bytes" % (DEVICE_PATH_MAX - 1)
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in device):
        return "a device name holds no control characters"
    if device.startswith("-"):
        return "a device name does not start with '-'"
    return None


def name_device(com, device):
    """Points COM<com> at device (a path or rfc2217://HOST:PORT) for this
    process and the library: sets ADQ32_COM<com>, so call it before the
    sign-on. ValueError with the reason for a bad slot or name."""
    if isinstance(com, bool) or not isinstance(com, int) or not 1 <= com <= PORT_COUNT:
        raise ValueError("COM%s: no such port; the library drives COM1 to COM%d" % (com, PORT_COUNT))
    why = check_device_name(device)
    if why:
        raise ValueError(why)
    os.environ[device_variable_for(com)] = device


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


# The limits of the library's network port: the connection, then the
# server's DO COM-PORT.
NET_CONNECT_S = 3.0
NET_NEGOTIATE_S = 2.0
SCHEME = "rfc2217://"


def _split_address(device):
    """(host, port) of rfc2217://HOST:PORT (IPv6 in brackets), else None."""
    rest = device[len(SCHEME):]
    if rest.startswith("["):
        close = rest.find("]")
        if close < 0 or rest[close + 1:close + 2] != ":":
            return None
        host, digits = rest[1:close], rest[close + 2:]
    else:
        host, colon, digits = rest.rpartition(":")
        if not colon or ":" in host:
            return None
    if (not host or len(host.encode()) >= 256 or not 1 <= len(digits) <= 5
            or not all(c in "0123456789" for c in digits) or not 1 <= int(digits) <= 65535):
        return None
    return host, digits


def _speaks_com_port(sock):
    """True when the server says DO COM-PORT (IAC DO 44) within the limit, once offered it."""
    try:
        sock.sendall(bytes([255, 251, 44]))
    except OSError:
        return False
    until = time.monotonic() + NET_NEGOTIATE_S
    seen = b""
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return False
        readable, _, _ = select.select([sock], [], [], left)
        if not readable:
            return False
        try:
            got = sock.recv(512)
        except OSError:
            return False
        if not got:
            return False
        seen = seen[-2:] + got
        if bytes([255, 253, 44]) in seen:
            return True


def _network_port_problem(com, device):
    """What stands in the way of a port on the network, in the words of each step."""
    address = _split_address(device)
    if address is None:
        return PORT_BAD_ADDRESS, ("COM%d (%s): not a network address.\n"
                                  "  Write it rfc2217://HOST:PORT, e.g.  export ADQ32_COM%d=rfc2217://192.0.2.7:2217"
                                  % (com, device, com))
    host, port = address
    try:
        found = socket.getaddrinfo(host, int(port), socket.AF_UNSPEC, socket.SOCK_STREAM, 0,
                                   socket.AI_NUMERICSERV | socket.AI_ADDRCONFIG)
    except (socket.gaierror, UnicodeError):
        return PORT_HOST_UNKNOWN, ("COM%d (%s): host %s unknown.\n  Check the name, or give the server's address."
                                   % (com, device, host))
    err = errno.ETIMEDOUT
    sock = None
    until = time.monotonic() + NET_CONNECT_S
    for family, kind, proto, _, where in found:
        try:
            candidate = socket.socket(family, kind, proto)
        except OSError:
            continue
        candidate.setblocking(False)
        err = candidate.connect_ex(where)
        if err == errno.EINPROGRESS:
            left = until - time.monotonic()
            _, writable, _ = select.select([], [candidate], [], max(left, 0))
            err = candidate.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) if writable else errno.ETIMEDOUT
        if err == 0:
            sock = candidate
            break
        candidate.close()
    if sock is None:
        if err == errno.ECONNREFUSED:
            return PORT_CONNECTION_REFUSED, ("COM%d (%s): connection refused.\n"
                                             "  Check that the server (ser2net) runs and listens on port %s of %s."
                                             % (com, device, port, host))
        if err == errno.ETIMEDOUT:
            return PORT_NETWORK_TIMEOUT, ("COM%d (%s): no answer from %s within %d s.\n"
                                          "  Check the address, the network and any firewall between."
                                          % (com, device, host, NET_CONNECT_S))
        return PORT_CANNOT_OPEN, "COM%d (%s): cannot connect: %s." % (com, device, os.strerror(err))
    with sock:
        speaks = _speaks_com_port(sock)
    if not speaks:
        return PORT_NOT_RFC2217, ("COM%d (%s): not an RFC 2217 server.\n"
                                  "  Serve the port with telnet and RFC 2217, e.g.  accepter: telnet(rfc2217),tcp,%s"
                                  % (com, device, port))
    return PORT_OK, ""


def find_port_problem(com):
    """(problem, words): (PORT_OK, "") when COM<com> can be opened for sign-on."""
    if not 1 <= com <= PORT_COUNT:
        return PORT_NO_SUCH_PORT, "COM%d: no such port; the library drives COM1 to COM%d." % (com, PORT_COUNT)
    device = device_path_for(com)
    if device.startswith(SCHEME):
        return _network_port_problem(com, device)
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
