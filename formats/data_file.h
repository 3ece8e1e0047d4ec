// The data file of a scan run: opened for appending, never emptied, one
// line per whole scan. Each line goes to the operating system in one write
// as soon as its scan is complete, so a run that is killed leaves only whole
// lines, and every line that was shown. A line the system takes only part of
// (a full disk) is cut off again, so the file never ends inside a line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace z90 {

// Room for the typed file name.
inline constexpr std::size_t kDataFileNameMax = 11;

// One field of a data line: the reading in millivolts, "%9.3lf  ".
void AppendDataField(std::string& line, double millivolts);

// Where data lines go: a file opened for appending, or a stand-in. Each call
// answers as its system call does: -1 with errno set on failure.
class DataSink {
public:
    virtual ~DataSink() = default;
    // Appends up to `size` bytes; how many were taken.
    virtual long Write(const char* data, std::size_t size) = 0;
    // The length of the file, where the next append begins.
    virtual int64_t Length() = 0;
    // Cuts the file back to `length` bytes.
    virtual int Truncate(int64_t length) = 0;
};

// Writes `text`, as it stands, through `sink`: whole, or not at all. A
// write the system refuses or takes only in part is cut back to where the
// line began, so the file never ends inside a line; false (errno set) then.
bool WriteWholeLine(DataSink& sink, const std::string& text);

// POSIX: `path` opened for appending, created with `mode` (less the umask)
// when new, without waiting on a FIFO or a device: anything but a regular
// file gives -1, with errno EISDIR for a folder and EINVAL for the rest
// (ENXIO from the open itself for a FIFO nobody reads).
int OpenForAppending(const std::string& path, unsigned mode);

// POSIX: a sink that appends to `fd`, which stays the caller's to close.
std::unique_ptr<DataSink> DescriptorSink(int fd);

class DataFile {
public:
    DataFile() = default;
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    ~DataFile() { Close(); }

    // Opens (creating it if need be) for appending, without waiting on a
    // FIFO or a device: anything but a regular file is refused. false when
    // it fails; errno tells why.
    bool Open(const std::string& name);
    // Writes through `sink` instead of a file.
    void Attach(std::unique_ptr<DataSink> sink) { sink_ = std::move(sink); }
    bool IsOpen() const { return sink_ != nullptr; }
    // Writes the whole line, or nothing: false (errno set) when the system
    // refused it or took only part of it, and then the file is cut back to
    // where the line began.
    bool WriteLine(const std::string& line);
    void Close() { sink_.reset(); }

private:
    std::unique_ptr<DataSink> sink_;
};

}  // namespace z90
