// The program's files on POSIX systems: the settings file read without
// waiting and replaced by rename(2), the data file appended with O_APPEND.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "data_file.h"
#include "text_files.h"

namespace z90 {

namespace {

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

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

mode_t NewFileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}


// The file a save replaces: `path`, or, where `path` is a symbolic link, the
// file it leads to (link by link, a relative target taken from the link's
// folder), so that the link stays and its target gets the settings. false
// (errno set) when that is neither a regular file nor a file yet to be made.
bool SaveTarget(const std::string& path, std::string* target) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            *target = p;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (!S_ISREG(st.st_mode)) {
                errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
                return false;
            }
            *target = p;
            return true;
        }
        char to[4096];
        const ssize_t n = ::readlink(p.c_str(), to, sizeof to);
        if (n <= 0 || static_cast<size_t>(n) == sizeof to) {
            if (n >= 0) errno = ENAMETOOLONG;
            return false;
        }
        const std::string next(to, static_cast<size_t>(n));
        p = next[0] == '/' ? next : DirectoryOf(p) + "/" + next;
    }
    errno = ELOOP;
    return false;
}

// A save writes "." + name + "." + six letters or digits (mkstemp's) beside
// the file, then renames it over the file.
bool IsTemporaryOf(const char* entry, const std::string& name) {
    const std::string_view e(entry);
    const size_t prefix = name.size() + 2;
    if (e.size() != prefix + 6 || e[0] != '.' || e.substr(1, name.size()) != name || e[prefix - 1] != '.')
        return false;
    for (const char c : e.substr(prefix))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Removes the temporary files of saves that were cut short (a kill, a crash,
// a power cut). A save holds a lock on its temporary file until the file is
// renamed, so one that is still going on keeps its file.
void RemoveStaleTemporaries(const std::string& dir, const std::string& name) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        if (!IsTemporaryOf(e->d_name, name)) continue;
        const std::string file = dir + "/" + e->d_name;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st, now;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(file.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            ::unlink(file.c_str());
        ::close(fd);
    }
    ::closedir(d);
}

// Makes and locks a new temporary file for a save; -1 when it cannot.
int NewLockedTemporary(std::string* temp, const std::string& pattern) {
    for (int tries = 0; tries < 5; ++tries) {
        *temp = pattern;
        const int fd = ::mkostemp(temp->data(), O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st;
        // Another save's clean-up may have taken it for stale before the
        // lock was held; then its name is gone and a new one is made.
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
        ::close(fd);
    }
    return -1;
}

// A descriptor opened with O_APPEND; closed with the sink.
class FileSink final : public DataSink {
public:
    FileSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FileSink() override {
        if (owned_) ::close(fd_);
    }
    long Write(const char* data, std::size_t size) override { return ::write(fd_, data, size); }
    int64_t Length() override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return -1;
        return st.st_size;
    }
    int Truncate(int64_t length) override {
        int r;
        do {
            r = ::ftruncate(fd_, static_cast<off_t>(length));
        } while (r != 0 && errno == EINTR);
        return r;
    }

private:
    int fd_;
    bool owned_;
};

}  // namespace

std::string PlatformText(const std::string& text) { return text; }

// Reads at most `limit` bytes of the file; false when it cannot be opened or
// read, or is not a regular file. It is opened without waiting, so that a
// FIFO or a device in its place counts as unreadable instead of hanging.
bool ReadFileStart(const std::string& path, size_t limit, std::string* data) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
              ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    data->assign(limit, '\0');
    size_t n = 0;
    while (ok && n < limit) {
        const ssize_t got = ::read(fd, data->data() + n, limit - n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }
    ::close(fd);
    data->resize(ok ? n : 0);
    return ok;
}

bool SaveTextFileWhole(const std::string& path, const std::string& content) {
    std::string target;
    if (!SaveTarget(path, &target)) return false;
    const std::string dir = DirectoryOf(target);
    const size_t slash = target.find_last_of('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    RemoveStaleTemporaries(dir, name);
    const mode_t mode = NewFileMode(target);
    std::string temp;
    const int fd = NewLockedTemporary(&temp, dir + "/." + name + ".XXXXXX");
    if (fd < 0) return false;
    // The lock is held until the rename, so the file is never taken for a
    // stale one while it is written.
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0 &&
              ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    ::close(fd);
    if (!ok) return false;
    // Make the rename itself durable.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

int OpenForAppending(const std::string& path, unsigned mode) {
    // O_NONBLOCK so that a FIFO without a reader fails at once instead of
    // waiting for one; what was opened must then be a regular file.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    const bool read = ::fstat(fd, &st) == 0;
    if (!read || !S_ISREG(st.st_mode)) {
        const int error = !read ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::unique_ptr<DataSink> DescriptorSink(int fd) { return std::make_unique<FileSink>(fd, false); }

bool DataFile::Open(const std::string& name) {
    Close();
    const int fd = OpenForAppending(name, 0666);
    if (fd < 0) return false;
    sink_ = std::make_unique<FileSink>(fd, true);
    return true;
}

}  // namespace z90
