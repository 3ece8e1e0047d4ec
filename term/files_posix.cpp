// The program's files on POSIX systems: the settings file replaced by
// rename(2), the data file appended with O_APPEND.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "data_file.h"
#include "text_files.h"

namespace z90 {

namespace {

// One write may take only part of the data, so the loop goes on from the first byte not yet taken;
// a call interrupted by a signal is repeated.
bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// "a.cfg" gives ".", "/a.cfg" gives "/" and "/x/a.cfg" gives "/x".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A file that exists keeps its permission bits; a new one gets 0666 less the umask, so 022 gives
// 0644.
mode_t NewFileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    // The umask can be read only by setting it, so the second call puts it back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool SaveTextFileWhole(const std::string& path, const std::string& content) {
    const std::string dir = DirectoryOf(path);
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file sits in the target's own directory because rename cannot cross file
    // systems.
    std::string temp = dir + "/." + name + ".XXXXXX";
    const mode_t mode = NewFileMode(path);
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    // mkstemp creates the file with mode 0600, hence the fchmod. The data is synced before the
    // rename, so the final name does not come to point at unwritten content.
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
    // The close stands first so that it runs even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place here, so a failed directory sync does not turn the result
    // into false.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool DataFile::Open(const std::string& name) {
    Close();
    int fd;
    do {
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    handle_ = fd;
    return true;
}

bool DataFile::WriteLine(const std::string& line) {
    if (handle_ == kNone) {
        errno = EBADF;
        return false;
    }
    const int fd = static_cast<int>(handle_);
    // O_APPEND places the line at the end; a partial write (a full disk in
    // mid-line) is finished if the system takes the rest, else reported.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A return of zero sets no errno, so one is supplied for the caller.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void DataFile::Close() {
    if (handle_ != kNone) {
        ::close(static_cast<int>(handle_));
        handle_ = kNone;
    }
}

}  // namespace z90
