/*
 * Puts a path's file type into words, so that a refused path can be reported by what it is rather
 * than by an error number.
 */
#include "file_kind.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace z90log {

const char* KindOfMode(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return nullptr;
        case S_IFIFO: return "a FIFO";
        case S_IFDIR: return "a folder";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFSOCK: return "a socket";
        case S_IFLNK: return "a symbolic link";
        default: return "an unknown kind of file";
    }
}

std::string WhyNotAFile(const std::string& path, int error) {
    struct stat st{};
    // stat follows symbolic links: a link to a folder gives "a folder", and a dangling link falls
    // through to the error's words.
    if (::stat(path.c_str(), &st) == 0) {
        if (const char* kind = KindOfMode(st.st_mode)) return std::string(kind) + ", not a regular file";
    }
    return std::strerror(error ? error : ENOENT);
}

}  // namespace z90log
