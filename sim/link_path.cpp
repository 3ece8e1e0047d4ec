/*
 * Puts a symbolic link to a pseudo-terminal in place without taking over one that is still served.
 * MakeLink first sorts out what is at the path: nothing, something foreign, or a link to a
 * pseudo-terminal. In the last case, if the terminal still exists, ServingSimulator searches /proc
 * for another z90sim that holds its master side. Doubt counts as in use: when a process cannot be
 * inspected, the link stays.
 */
#include "link_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace z90sim {

namespace {

constexpr const char kPtsFolder[] = "/dev/pts/";

// N of "/dev/pts/N"; -1 for any other path.
long PtyIndex(const std::string& path) {
    const size_t prefix = sizeof kPtsFolder - 1;
    // At most nine digits are taken, so the sum below fits even a 32-bit long. "/dev/pts/12" gives
    // 12; "/dev/pts/" alone gives -1.
    if (path.compare(0, prefix, kPtsFolder) != 0 || path.size() == prefix || path.size() > prefix + 9) return -1;
    long n = 0;
    for (size_t i = prefix; i < path.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(path[i]))) return -1;
        n = n * 10 + (path[i] - '0');
    }
    return n;
}

// A file that cannot be opened gives "", so a process that ends during the search simply fails to
// match.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool AllDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// Whether process `pid` holds the master of pseudo-terminal `index`: a
// descriptor on the multiplexer whose fdinfo names that index. -1 when its
// descriptors cannot be looked at.
int HoldsMaster(const std::string& pid, long index) {
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* d = opendir(fdDir.c_str());
    // ENOENT means the process ended after /proc was listed, so it holds nothing. Other errors,
    // such as a lack of permission, leave the question open.
    if (!d) return errno == ENOENT ? 0 : -1;
    int found = 0;
    while (const dirent* e = readdir(d)) {
        if (!AllDigits(e->d_name)) continue;
        char to[256];
        const ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), to, sizeof to - 1);
        if (n <= 0) continue;
        // readlink does not terminate what it writes; the byte held back in the call above leaves
        // room for this.
        to[n] = '\0';
        const size_t len = static_cast<size_t>(n);
        // Compares the ending only, which fits both "/dev/ptmx" and "/dev/pts/ptmx".
        if (len < 4 || std::strcmp(to + len - 4, "ptmx") != 0) continue;
        const std::string info = ReadText("/proc/" + pid + "/fdinfo/" + e->d_name);
        const size_t at = info.find("tty-index:");
        // The 10 skips "tty-index:" itself, and strtol skips the white space before the number.
        if (at != std::string::npos && std::strtol(info.c_str() + at + 10, nullptr, 10) == index) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

long ServingSimulator(const std::string& slave) {
    const long index = PtyIndex(slave);
    if (index < 0) return 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    const std::string self = std::to_string(getpid());
    long result = 0;
    while (const dirent* e = readdir(proc)) {
        // This process must be passed over: its own new pseudo-terminal may have been given the
        // very number that a stale link still names.
        if (!AllDigits(e->d_name) || self == e->d_name) continue;
        const std::string pid = e->d_name;
        // The kernel ends the name in comm with a newline, so the comparison includes it.
        if (ReadText("/proc/" + pid + "/comm") != "z90sim\n") continue;
        const int holds = HoldsMaster(pid, index);
        if (holds > 0) {
            result = std::atol(pid.c_str());
            break;
        }
        // The search goes on, because a later process may still prove to be the holder; -1 stands
        // only if none does.
        if (holds < 0) result = -1;
    }
    closedir(proc);
    return result;
}

bool MakeLink(const std::string& link, const std::string& slave, std::string& error) {
    struct stat st{};
    // lstat looks at the link itself, so a dangling link counts as existing here. If lstat fails
    // for another reason than a missing path, symlink is still tried and its error is the one
    // reported.
    if (lstat(link.c_str(), &st) != 0) {
        if (symlink(slave.c_str(), link.c_str()) == 0) return true;
        error = "cannot create link '" + link + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        error = "'" + link + "' exists and is not a symbolic link; not replacing it";
        return false;
    }
    char to[512];
    const ssize_t n = readlink(link.c_str(), to, sizeof to - 1);
    const std::string target = n > 0 ? std::string(to, static_cast<size_t>(n)) : "";
    if (PtyIndex(target) < 0) {
        error = "'" + link + "' is a symbolic link to '" + target + "', not to a pseudo-terminal; not replacing it";
        return false;
    }
    // A pseudo-terminal that is gone leaves the link dangling; one that is
    // there may be another simulator's, or a terminal that reused the number.
    struct stat tty{};
    // stat follows the link, unlike lstat above. When it fails, the search for a server is skipped
    // and the link is replaced.
    if (stat(link.c_str(), &tty) == 0) {
        if (!S_ISCHR(tty.st_mode)) {
            error = "'" + link + "' leads to '" + target + "', which is not a terminal; not replacing it";
            return false;
        }
        const long pid = ServingSimulator(target);
        if (pid > 0) {
            error = "'" + link + "' leads to " + target + ", which z90sim (process " + std::to_string(pid) +
                    ") serves; not replacing it";
            return false;
        }
        if (pid < 0) {
            error = "'" + link + "' leads to " + target +
                    ", and whether a z90sim serves it cannot be told; not replacing it";
            return false;
        }
    }
    // The stale link is swapped for the new one in one step.
    const std::string fresh = link + ".z90sim-" + std::to_string(getpid());
    // Clears a leftover from an earlier process with the same id, which would make symlink fail.
    // The temporary name lies beside the link, so rename stays within one file system and the path
    // is never missing in between.
    unlink(fresh.c_str());
    if (symlink(slave.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0) {
        error = "cannot replace link '" + link + "': " + std::strerror(errno);
        // Comes after the message is built, since unlink may change errno.
        unlink(fresh.c_str());
        return false;
    }
    return true;
}

}  // namespace z90sim
