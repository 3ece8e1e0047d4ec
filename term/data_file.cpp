#include "data_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace z90 {

void AppendDataField(std::string& line, double millivolts) {
    const int n = std::snprintf(nullptr, 0, "%9.3lf  ", millivolts);
    if (n <= 0) return;
    const std::size_t at = line.size();
    line.resize(at + static_cast<std::size_t>(n) + 1);
    std::snprintf(line.data() + at, static_cast<std::size_t>(n) + 1, "%9.3lf  ", millivolts);
    line.resize(at + static_cast<std::size_t>(n));
}

bool DataFile::Open(const std::string& name) {
    Close();
    do {
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    return fd_ >= 0;
}

bool DataFile::WriteLine(const std::string& line) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    // O_APPEND places the line at the end; a partial write (a full disk in
    // mid-line) is finished if the system takes the rest, else reported.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void DataFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace z90
