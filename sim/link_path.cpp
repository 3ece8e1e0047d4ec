#include "link_path.h"

#include <dirent.h>
#include <pwd.h>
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

// Whether process `pid` runs as `uid`, by any of the ids in its status,
// which every user may read.
bool RunsAs(const std::string& pid, uid_t uid) {
    const std::string status = ReadText("/proc/" + pid + "/status");
    const size_t at = status.find("\nUid:");
    if (at == std::string::npos) return true;  // unknown: keep it in question
    std::istringstream ids(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
    long id;
    while (ids >> id)
        if (static_cast<uid_t>(id) == uid) return true;
    return false;
}

std::string UserName(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw ? pw->pw_name : "uid " + std::to_string(uid);
}

}  // namespace

Serving ServingSimulator(const std::string& slave, bool ownerTells) {
    Serving none;
    const long index = PtyIndex(slave);
    struct stat tty{};
    if (index < 0 || stat(slave.c_str(), &tty) != 0) return none;
    DIR* proc = opendir("/proc");
    if (!proc) return {Serving::kUnknown, 0, ""};
    const uid_t me = geteuid();
    // Another user's processes may be hidden (hidepid); a pseudo-terminal of
    // another user is then judged only when one of theirs shows.
    bool othersVisible = me == 0 || tty.st_uid == me;
    const std::string self = std::to_string(getpid());
    Serving result;
    while (const dirent* e = readdir(proc)) {
        if (!AllDigits(e->d_name) || self == e->d_name) continue;
        const std::string pid = e->d_name;
        struct stat folder{};
        if (!othersVisible && stat(("/proc/" + pid).c_str(), &folder) == 0 && folder.st_uid != me)
            othersVisible = true;
        if (ReadText("/proc/" + pid + "/comm") != "z90sim\n") continue;
        // A z90sim opens its own pseudo-terminal, which the kernel gives to
        // the user it runs as: one of another user cannot hold this one.
        if (ownerTells && !RunsAs(pid, tty.st_uid)) continue;
        const int holds = HoldsMaster(pid, index);
        if (holds > 0) {
            result = {Serving::kSimulator, std::atol(pid.c_str()), UserName(tty.st_uid)};
            break;
        }
        if (holds < 0) result = {Serving::kUnknown, std::atol(pid.c_str()), UserName(tty.st_uid)};
    }
    closedir(proc);
    if (result.state == Serving::kNone && !othersVisible) return {Serving::kUnknown, 0, UserName(tty.st_uid)};
    return result;
}

bool MakeLink(const std::string& link, const std::string& slave, std::string& error) {
    struct stat st{};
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
    if (stat(link.c_str(), &tty) == 0) {
        if (!S_ISCHR(tty.st_mode)) {
            error = "'" + link + "' leads to '" + target + "', which is not a terminal; not replacing it";
            return false;
        }
        // Whether the kernel hands a pseudo-terminal to the user who opens
        // it, as it does unless /dev/pts is mounted with a fixed owner.
        struct stat own{};
        const bool ownerTells = stat(slave.c_str(), &own) == 0 && own.st_uid == geteuid();
        const Serving serving = ServingSimulator(target, ownerTells);
        const std::string leads = "'" + link + "' leads to " + target;
        if (serving.state == Serving::kSimulator) {
            error = leads + ", which z90sim (process " + std::to_string(serving.pid) + ") serves; not replacing it";
            return false;
        }
        if (serving.state == Serving::kUnknown) {
            if (serving.pid > 0)
                error = leads + " of user " + serving.user + ", who runs z90sim (process " +
                        std::to_string(serving.pid) + "): whether that serves it only " +
                        (serving.user == "root" ? "root" : serving.user + " or root") + " can tell; not replacing it";
            else if (!serving.user.empty())
                error = leads + " of user " + serving.user +
                        ", whose processes are hidden from this user; not replacing it";
            else
                error = leads + ", and whether a z90sim serves it cannot be told; not replacing it";
            return false;
        }
    }
    // The stale link is swapped for the new one in one step.
    const std::string fresh = link + ".z90sim-" + std::to_string(getpid());
    unlink(fresh.c_str());
    if (symlink(slave.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0) {
        error = "cannot replace link '" + link + "': " + std::strerror(errno);
        unlink(fresh.c_str());
        return false;
    }
    return true;
}

}  // namespace z90sim
