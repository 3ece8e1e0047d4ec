/*
 * port_check.c - why a serial port cannot be opened, in words (POSIX).
 */
#ifndef _DEFAULT_SOURCE
#define _DEFAULT_SOURCE /* flock, readlink, getgrgid_r and friends under -std=c11 */
#endif

#include "port_check.h"
#include "port_check_common.h"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const size_t PortDevicePathMax = PATH_MAX;

void NotSerialHint(const char *slot, char *out, size_t size) { snprintf(out, size, "  Set %s to a serial device.", slot); }

int NameDevice(int number, const char *device, char *why, size_t size) {
    char name[32];
    if (size > 0) why[0] = '\0';
    if (!CheckSlotAndName(number, device, why, size)) return 0;
    /* DeviceVariableFor fills name while the arguments are evaluated, so the message below can
       print it. The final 1 replaces a value that is already set, such as one exported in the
       shell. */
    if (setenv(DeviceVariableFor(number, name, sizeof name), device, 1) != 0) {
        snprintf(why, size, "cannot set %s: %s", name, strerror(errno));
        return 0;
    }
    return 1;
}

/* The first other process that has `device` open, as " (pid N, NAME)", and
 * its pid; empty and 0 when none is visible (other users' processes are
 * hidden from non-root). */
static long FindHolder(const char *device, char *out, size_t size) {
    /* An empty out is both the answer for no holder and the condition that keeps the outer loop
       going, so it is set before the first return. */
    out[0] = '\0';
    long found = 0;
    char target[PATH_MAX];
    /* The links under /proc/PID/fd show resolved paths. A device given through a symlink, as under
       /dev/serial/by-id, would not match them in the strcmp below unless it is resolved first. */
    if (!realpath(device, target)) return 0;
    DIR *proc = opendir("/proc");
    if (!proc) return 0;
    const long self = (long)getpid();
    struct dirent *entry;
    while ((entry = readdir(proc)) != NULL && out[0] == '\0') {
        char *end;
        const long pid = strtol(entry->d_name, &end, 10);
        /* Process directories are all digits: 1234 passes, while "self" stops strtol at its first
           letter. This process is skipped because FindPortProblem still has the device open itself
           when it asks who holds the lock. */
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        char fdDir[64];
        snprintf(fdDir, sizeof fdDir, "/proc/%ld/fd", pid);
        DIR *fds = opendir(fdDir);
        if (!fds) continue;
        struct dirent *fd;
        while ((fd = readdir(fds)) != NULL) {
            char link[PATH_MAX + 80], dest[PATH_MAX];
            snprintf(link, sizeof link, "%s/%s", fdDir, fd->d_name);
            /* readlink adds no NUL, so one byte is kept free for it. The entries "." and ".." are
               not links, fail here and are passed over. */
            const ssize_t n = readlink(link, dest, sizeof dest - 1);
            if (n <= 0) continue;
            dest[n] = '\0';
            if (strcmp(dest, target) != 0) continue;
            char comm[64] = "?";
            char commPath[64];
            snprintf(commPath, sizeof commPath, "/proc/%ld/comm", pid);
            FILE *f = fopen(commPath, "r");
            if (f) {
                if (fgets(comm, sizeof comm, f)) comm[strcspn(comm, "\n")] = '\0';
                fclose(f);
            }
            snprintf(out, size, " (pid %ld, %s)", pid, comm);
            found = pid;
            /* Leaves only the inner loop, so that both directories still get closed; the outer
               loop then ends because out is no longer empty. */
            break;
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

/* Pid of a live UUCP-style lock ("LCK..ttyS0") that terminal programs such as
 * minicom leave in /run/lock or /var/lock; 0 when there is none. */
static long FindLockFileOwner(const char *device) {
    /* The lock is named after the last part of the path: /dev/ttyS0 gives LCK..ttyS0. */
    const char *base = strrchr(device, '/');
    base = base ? base + 1 : device;
    static const char *const dirs[] = {"/run/lock", "/var/lock"};
    for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
        char lock[PATH_MAX + 32];
        snprintf(lock, sizeof lock, "%s/LCK..%s", dirs[i], base);
        FILE *f = fopen(lock, "r");
        if (!f) continue;
        char text[32] = "";
        const size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        long pid = 0;
        /* A file as long as an int can hold either form, so the first two bytes decide. "123" and
           a newline starts with printable digits and is read as text; pid 1234 as a little-endian
           int is D2 04 00 00, where 04 is a control byte. */
        if (n == sizeof(int) && (text[0] < ' ' || text[1] < ' ')) {
            int binary; /* the old binary form: one native int */
            memcpy(&binary, text, sizeof binary);
            pid = binary;
        } else {
            text[n] = '\0';
            /* strtol skips leading blanks, so a pid padded to a fixed width reads the same as a
               bare one. */
            pid = strtol(text, NULL, 10);
        }
        /* Signal 0 is not delivered and only tests that the process exists; EPERM means that it
           does but belongs to another user. A lock left behind by a dead process is passed over
           and the next directory is tried. */
        if (pid > 0 && pid != (long)getpid() && (kill((pid_t)pid, 0) == 0 || errno == EPERM)) return pid;
    }
    return 0;
}

/* Whether the calling user is listed in group `gid`, though this process
 * (started before the user was added) does not carry it yet. */
static int InGroupButNotYetActive(gid_t gid) {
    gid_t groups[256];
    const int count = getgroups(sizeof groups / sizeof groups[0], groups);
    for (int i = 0; i < count; ++i)
        if (groups[i] == gid) return 0;
    /* The user and group databases show a new membership at once, while the process's own set,
       tested above, does not change with them. */
    const struct passwd *me = getpwuid(getuid());
    const struct group *g = getgrgid(gid);
    if (!me || !g) return 0;
    for (char *const *member = g->gr_mem; *member; ++member)
        if (strcmp(*member, me->pw_name) == 0) return 1;
    return 0;
}

static enum PortProblem DescribeNoSuchDevice(const char *device, int number, char *why, size_t size) {
    char head[PATH_MAX + 32], slot[32];
    /* Each helper fills its own local buffer and returns it, so both can stand as arguments of one
       snprintf; sharing a buffer would let one text overwrite the other. */
    snprintf(why, size,
             "%s: no such device.\n"
             "  Plug the adapter in, or name the port:  export %s=/dev/ttyUSB0",
             PortHeadline(number, device, head, sizeof head), SlotVariable(number, slot, sizeof slot));
    return PORT_NO_SUCH_DEVICE;
}

/* Permission denied, with the group to join; `joinGroup` (may be NULL)
 * receives its name. */
static enum PortProblem DescribePermission(const char *device, int number, char *joinGroup, size_t groupSize,
                                           char *why, size_t size) {
    struct stat st;
    char head[PATH_MAX + 32];
    PortHeadline(number, device, head, sizeof head);
    /* The name used when stat fails, when the gid has no entry, or when the device belongs to
       group 0, so that the hint does not propose joining root's group. */
    const char *group = "dialout";
    gid_t gid = 0;
    int known = 0;
    if (stat(device, &st) == 0) {
        gid = st.st_gid;
        known = 1;
        const struct group *g = getgrgid(st.st_gid);
        if (g && g->gr_gid != 0) group = g->gr_name;
    }
    /* FindDeviceProblem passes access->group here, which gives a listing the group's name without
       taking the sentence apart. */
    if (joinGroup && groupSize > 0) snprintf(joinGroup, groupSize, "%s", group);
    /* Without a stat result gid is still 0, a real group's number, so membership is only looked up
       when the gid was read. */
    if (known && InGroupButNotYetActive(gid)) {
        snprintf(why, size,
                 "%s: permission denied.\n"
                 "  You joined '%s' after this session started: log out and in again.",
                 head, group);
    } else {
        snprintf(why, size,
                 "%s: permission denied.\n"
                 "  Join the %s group, then log in again:  sudo usermod -aG %s \"$USER\"",
                 head, group, group);
    }
    return PORT_PERMISSION_DENIED;
}

/* The library's network port: its scheme and its limits (device_path.h). */
static const char kScheme[] = NET_SCHEME;

/* Milliseconds on a clock that setting the system time does not move. Only the difference between
   two calls has a meaning, and the deadlines below are built on that. */
static long long NowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Host and port of "rfc2217://HOST:PORT" (IPv6 in brackets); 0 when it is
 * not one. */
static int SplitAddress(const char *device, char *host, size_t hostSize, char *port, size_t portSize) {
    /* Relies on the caller having matched the scheme; on a shorter string this would point past
       its end. */
    const char *rest = device + strlen(kScheme);
    const char *colon;
    size_t hostLength;
    if (*rest == '[') {
        const char *close = strchr(rest, ']');
        if (!close || close[1] != ':') return 0;
        /* Past the bracket, "[::1]:2217" gives the host "::1", 3 bytes long, and the port "2217". */
        ++rest;
        hostLength = (size_t)(close - rest);
        colon = close + 1;
    } else {
        colon = strrchr(rest, ':');
        /* Without brackets a second colon is refused, because in "::1:2217" nothing marks where
           the address ends. */
        if (!colon || memchr(rest, ':', (size_t)(colon - rest))) return 0;
        hostLength = (size_t)(colon - rest);
    }
    const char *digits = colon + 1;
    const size_t n = strlen(digits);
    /* At most five digits reach atol, so it cannot overflow; the range test then drops 0 and
       65536. The host must be shorter than its buffer to leave room for the NUL. */
    if (hostLength == 0 || hostLength >= hostSize || n == 0 || n > 5 || n >= portSize ||
        strspn(digits, "0123456789") != n || atol(digits) < 1 || atol(digits) > 65535)
        return 0;
    memcpy(host, rest, hostLength);
    host[hostLength] = '\0';
    memcpy(port, digits, n + 1);
    return 1;
}

/* 1 when the server at `fd` says DO COM-PORT (IAC DO 44) within the limit,
 * having been offered it. */
static int SpeaksComPort(int fd) {
    static const unsigned char offer[] = {TELNET_IAC, TELNET_WILL, TELNET_COM_PORT};
    /* MSG_NOSIGNAL makes a send to a server that has hung up fail with an error, where a SIGPIPE
       would by default end the program. */
    if (send(fd, offer, sizeof offer, MSG_NOSIGNAL) != (ssize_t)sizeof offer) return 0;
    /* One deadline covers the whole exchange. Each turn waits only for what is left of it, so
       neither signals nor a server that keeps sending a banner can stretch the limit. */
    const long long until = NowMs() + NET_NEGOTIATE_MS;
    unsigned char seen[3] = {0, 0, 0};
    for (;;) {
        const long long left = until - NowMs();
        if (left <= 0) return 0;
        struct pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        unsigned char buf[512];
        const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        /* 0 is the server closing the connection, a negative value an error; both count as not
           speaking the option. */
        if (got <= 0) return 0;
        for (ssize_t i = 0; i < got; ++i) {
            /* The last three bytes are kept across reads, so the answer is found even when 255 253
               ends one read and 44 begins the next. Replies about other options slide through and
               are ignored. */
            seen[0] = seen[1];
            seen[1] = seen[2];
            seen[2] = buf[i];
            if (seen[0] == TELNET_IAC && seen[1] == TELNET_DO && seen[2] == TELNET_COM_PORT) return 1;
        }
    }
}

/* What stands in the way of a port on the network, in the words of each
 * step: the address, the name, the connection, the option. */
static enum PortProblem FindNetworkPortProblem(int number, const char *device, char *why, size_t size) {
    char host[256], port[8], head[PATH_MAX + 32], slot[32];
    PortHeadline(number, device, head, sizeof head);
    if (!SplitAddress(device, host, sizeof host, port, sizeof port)) {
        snprintf(why, size,
                 "%s: not a network address.\n"
                 "  Write it rfc2217://HOST:PORT, e.g.  export %s=rfc2217://192.0.2.7:2217",
                 head, SlotVariable(number, slot, sizeof slot));
        return PORT_BAD_ADDRESS;
    }
    struct addrinfo hints, *found = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    /* SplitAddress lets only digits through as the port, so no service name needs looking up.
       AI_ADDRCONFIG leaves out address families that this machine has no address for. */
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    if (getaddrinfo(host, port, &hints, &found) != 0) {
        snprintf(why, size, "%s: host %s unknown.\n  Check the name, or give the server's address.", head, host);
        return PORT_HOST_UNKNOWN;
    }
    /* err keeps the outcome of the last connection tried, and the message is chosen from it. All
       addresses share one deadline: if the first uses 2900 of the 3000 ms, the second has 100. */
    int err = ETIMEDOUT, fd = -1;
    const long long until = NowMs() + NET_CONNECT_MS;
    for (const struct addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        /* Non-blocking, so that connect returns at once with EINPROGRESS and the poll below sets
           the limit, not the system's own, much longer one. */
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        err = errno;
        if (err == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int r;
            do {
                const long long left = until - NowMs();
                r = left > 0 ? poll(&p, 1, (int)left) : 0;
            } while (r < 0 && errno == EINTR);
            socklen_t len = sizeof err;
            /* A poll result above 0 says that the attempt has ended, not that it succeeded.
               SO_ERROR puts the outcome in err: 0 when connected, else the reason. */
            if (r <= 0) err = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err == 0) break;
        }
        close(fd);
        /* The loop goes on only while fd is negative; left as it was, the closed descriptor would
           pass for a connection. */
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        if (err == ECONNREFUSED) {
            snprintf(why, size,
                     "%s: connection refused.\n"
                     "  Check that the server (ser2net) runs and listens on port %s of %s.",
                     head, port, host);
            return PORT_CONNECTION_REFUSED;
        }
        if (err == ETIMEDOUT) {
            snprintf(why, size,
                     "%s: no answer from %s within %d s.\n"
                     "  Check the address, the network and any firewall between.",
                     head, host, NET_CONNECT_MS / 1000);
            return PORT_NETWORK_TIMEOUT;
        }
        snprintf(why, size, "%s: cannot connect: %s.", head, strerror(err));
        return PORT_CANNOT_OPEN;
    }
    const int speaks = SpeaksComPort(fd);
    close(fd);
    if (!speaks) {
        snprintf(why, size,
                 "%s: not an RFC 2217 server.\n"
                 "  Serve the port with telnet and RFC 2217, e.g.  accepter: telnet(rfc2217),tcp,%s",
                 head, port);
        return PORT_NOT_RFC2217;
    }
    return PORT_OK;
}

/* Stops at the first obstacle. A local device stays open through the terminal and lock tests and
   is closed before the answer is returned, so this check does not itself hold the port when
   sign-on follows. */
enum PortProblem FindPortProblem(int number, char *why, size_t size) {
    char device[PATH_MAX], head[PATH_MAX + 32], slot[32];
    char holder[128] = "";
    if (size > 0) why[0] = '\0';
    if (number < 1 || number > ADQ32_PORT_COUNT) return DescribeNoSuchPort(number, why, size);
    DevicePathFor(number, device, sizeof device);
    if (strncmp(device, kScheme, strlen(kScheme)) == 0) return FindNetworkPortProblem(number, device, why, size);
    /* As the library opens it: no controlling terminal, no wait for carrier. */
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        switch (err) {
        case ENOENT:
            return DescribeNoSuchDevice(device, number, why, size);
        case ENXIO:
        case ENODEV:
            snprintf(why, size,
                     "%s: no such device behind the device file.\n"
                     "  Check the adapter, or set %s to the right device.",
                     PortHeadline(number, device, head, sizeof head), SlotVariable(number, slot, sizeof slot));
            return PORT_NO_SUCH_DEVICE;
        case EACCES:
        case EPERM:
            return DescribePermission(device, number, NULL, 0, why, size);
        case EBUSY:
            /* A terminal that another program has set to exclusive use answers EBUSY, for example.
               When no holder is visible, holder stays empty and the sentence still reads
               correctly. */
            FindHolder(device, holder, sizeof holder);
            return DescribeInUse(device, number, holder, why, size);
        default:
            snprintf(why, size, "%s: cannot open: %s.", PortHeadline(number, device, head, sizeof head),
                     strerror(err));
            return PORT_CANNOT_OPEN;
        }
    }
    enum PortProblem problem = PORT_OK;
    /* Tested before the lock, since an ordinary file can be locked too and would then pass for a
       free port. */
    if (!isatty(fd)) {
        problem = DescribeNotATerminal(device, number, why, size);
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) FindHolder(device, holder, sizeof holder);
        problem = DescribeInUse(device, number, holder, why, size);
    } else {
        /* The lock was taken only to learn that it was free. Lock files are still looked at,
           because a program that leaves one need not hold an flock. */
        flock(fd, LOCK_UN);
        const long owner = FindLockFileOwner(device);
        if (owner) {
            snprintf(holder, sizeof holder, " (pid %ld holds its lock file)", owner);
            problem = DescribeInUse(device, number, holder, why, size);
        }
    }
    close(fd);
    return problem;
}

/* Expects access to be cleared already, as FindDeviceAccess does, and writes a field only when it
   has a group or a pid to report. */
enum PortProblem FindDeviceProblem(const char *device, int number, struct PortAccess *access, char *why,
                                   size_t size) {
    char head[PATH_MAX + 32], holder[128] = "";
    PortHeadline(number, device, head, sizeof head);
    struct stat st;
    if (stat(device, &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return DescribeNoSuchDevice(device, number, why, size);
        /* Here a directory on the way to the device is closed to the user. The stat in
           DescribePermission then fails as well, so the hint names dialout. */
        if (err == EACCES)
            return DescribePermission(device, number, access->group, sizeof access->group, why, size);
        snprintf(why, size, "%s: cannot open: %s.", head, strerror(err));
        return PORT_CANNOT_OPEN;
    }
    /* As the open would judge it: this process's own user and groups. */
    if (faccessat(AT_FDCWD, device, R_OK | W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM))
        return DescribePermission(device, number, access->group, sizeof access->group, why, size);
    /* Rules out files and directories from the mode alone; isatty would need an open descriptor. */
    if (!S_ISCHR(st.st_mode)) return DescribeNotATerminal(device, number, why, size);
    /* Any visible process with the device open counts as the holder, whether or not it locked it;
       FindPortProblem goes by the lock. The lock file is read only when no such process is found. */
    long pid = FindHolder(device, holder, sizeof holder);
    if (!pid && (pid = FindLockFileOwner(device)) != 0)
        snprintf(holder, sizeof holder, " (pid %ld holds its lock file)", pid);
    if (pid) {
        access->holderPid = pid;
        return DescribeInUse(device, number, holder, why, size);
    }
    return PORT_OK;
}
