/*
 * Keeps one descriptor open for appending and puts lines on it whole. Open and Reopen both take
 * their descriptor from OpenFile, which also tells them whether the header is due, and they note
 * in regular_ whether the target is a regular file. That flag decides whether WriteLine can cut a
 * failed line back and whether Flush syncs.
 */
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace z90log {

int Output::OpenFile(bool& empty) {
    empty = true;
    if (path_ == "-") {
        // A duplicate, so that Close can close fd_ and leave the process's own standard output
        // open. dup does not carry the close-on-exec flag over, hence the fcntl.
        const int fd = ::dup(STDOUT_FILENO);
        if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    int fd;
    do {
        fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) empty = st.st_size == 0;
    return fd;
}

bool Output::Open(const std::string& path, const std::string& header) {
    Close();
    path_ = path;
    header_ = header;
    bool empty = true;
    fd_ = OpenFile(empty);
    if (fd_ < 0) return false;
    struct stat st{};
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    if (empty && !header_.empty()) return WriteLine(header_);
    return true;
}

bool Output::Reopen() {
    if (path_.empty() || path_ == "-") return true;
    bool empty = true;
    const int fd = OpenFile(empty);
    if (fd < 0) return false;
    Close();
    fd_ = fd;
    struct stat st{};
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    if (empty && !header_.empty()) return WriteLine(header_);
    return true;
}

bool Output::WriteAll(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // No error is set for a write of 0 bytes, and trying again could loop for ever, so it
        // counts as EIO.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool Output::WriteLine(const std::string& line) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    // The end of the file before the line: where a failed write is cut back
    // to. Appends come only from here, so nothing else moves it meanwhile.
    off_t before = -1;
    if (regular_) {
        struct stat st{};
        if (::fstat(fd_, &st) == 0) before = st.st_size;
    }
    if (WriteAll(line)) return true;
    const int error = errno;
    // With 120 bytes in the file and 30 of a 50-byte line written, before is 120 and the cut drops
    // those 30. errno was saved first because ftruncate may change it.
    if (before >= 0) {
        while (::ftruncate(fd_, before) != 0 && errno == EINTR) {
        }
    }
    errno = error;
    return false;
}

void Output::Flush() {
    if (fd_ >= 0 && regular_) ::fsync(fd_);
}

void Output::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace z90log
