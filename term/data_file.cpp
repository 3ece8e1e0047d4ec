#include "data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace z90 {

namespace {

// A descriptor opened with O_APPEND; closed with the sink.
class FileSink final : public DataSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() override { ::close(fd_); }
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
};

}  // namespace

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
    // O_NONBLOCK so that a FIFO without a reader fails at once instead of
    // waiting for one; what was opened must then be a regular file.
    int fd;
    do {
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    const bool read = ::fstat(fd, &st) == 0;
    if (!read || !S_ISREG(st.st_mode)) {
        const int error = !read ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    sink_ = std::make_unique<FileSink>(fd);
    return true;
}

bool DataFile::WriteLine(const std::string& line) {
    if (!sink_) {
        errno = EBADF;
        return false;
    }
    // The file is appended to, so the line begins at its present length.
    const int64_t start = sink_->Length();
    if (start < 0) return false;
    std::size_t done = 0;
    while (done < line.size()) {
        const long n = sink_->Write(line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // Refused, or taken in part only (a full disk in mid-line): cut the
        // part that went in, so the file still ends with a whole line.
        const int error = n == 0 ? EIO : errno;
        if (done > 0) sink_->Truncate(start);
        errno = error;
        return false;
    }
    return true;
}

}  // namespace z90
