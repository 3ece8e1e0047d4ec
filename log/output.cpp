#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_kind.h"
#include "signals.h"

namespace z90log {

namespace {

// Group-readable, not world-readable: the readings are the lab's.
constexpr mode_t kNewFileMode = 0640;

}  // namespace

int Output::OpenStandardOutput() {
    struct stat st{};
    if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
        // A pipe opened again through /proc is a description of its own, so
        // O_NONBLOCK on it leaves the one shared with the shell alone.
        const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat same{};
        if (fd >= 0 && ::fstat(fd, &same) == 0 && same.st_dev == st.st_dev && same.st_ino == st.st_ino) {
            nextWaits_ = false;
            return fd;
        }
        if (fd >= 0) ::close(fd);
    }
    // A terminal, a socket, a file: writes that may block are preceded by a
    // wait for room that a stop ends, and a blocked write returns on the
    // signal (no SA_RESTART).
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    nextWaits_ = flags >= 0 && !(flags & O_NONBLOCK) && !S_ISREG(st.st_mode);
    return fd;
}

int Output::OpenFile(bool& empty) {
    empty = true;
    if (path_ == "-") return OpenStandardOutput();
    const int fd = z90::OpenForAppending(path_, kNewFileMode);
    if (fd < 0) {
        const int error = errno;
        error_ = WhyNotAFile(path_, error);  // what it is, or ENXIO: a FIFO nobody reads
        errno = error;
        return -1;
    }
    struct stat st{};
    ::fstat(fd, &st);
    empty = st.st_size == 0;
    nextWaits_ = false;
    return fd;
}

bool Output::Open(const std::string& path, const std::string& header) {
    Close();
    path_ = path;
    header_ = header;
    bool empty = true;
    fd_ = OpenFile(empty);
    if (fd_ < 0) return false;
    sink_ = z90::DescriptorSink(fd_);
    struct stat st{};
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    waits_ = nextWaits_;
    return !empty || WriteHeader();
}

bool Output::Reopen() {
    if (path_.empty() || path_ == "-") return true;
    bool empty = true;
    const int fd = OpenFile(empty);
    if (fd < 0) return false;
    Close();
    fd_ = fd;
    sink_ = z90::DescriptorSink(fd_);
    struct stat st{};
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    waits_ = nextWaits_;
    return !empty || WriteHeader();
}

bool Output::WriteHeader() {
    if (header_.empty() || WriteLine(header_)) return true;
    const int error = errno;
    error_ = std::string("the header line not written: ") +
             (error == ECANCELED ? "stopped while waiting for the reader to make room" : std::strerror(error));
    errno = error;
    return false;
}

bool Output::WriteAll(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (waits_ && !WaitWritableUnlessStopped(fd_)) return false;
        const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        if (errno == EINTR && (regular_ || waits_)) continue;
        // A non-blocking pipe: a line of up to PIPE_BUF bytes (every line
        // z90log writes) goes whole or not at all, so a stop while waiting
        // for room drops it whole.
        if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !regular_) {
            if (!WaitWritableUnlessStopped(fd_)) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool Output::WriteLine(const std::string& line) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    // A file: whole or cut back to where the line began. Anything else (a
    // pipe, a terminal) takes each line whole in one write or not at all.
    if (regular_) return z90::WriteWholeLine(*sink_, line);
    return WriteAll(line);
}

void Output::Flush() {
    if (fd_ >= 0 && regular_) ::fsync(fd_);
}

void Output::Close() {
    if (fd_ >= 0) {
        sink_.reset();
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace z90log
