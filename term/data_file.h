// The data file of a scan run: opened for appending, never emptied, one
// line per whole scan. Each line goes to the operating system in one write
// as soon as its scan is complete, so a run that is killed leaves only whole
// lines, and every line that was shown.
#pragma once

#include <cstdint>
#include <string>

namespace z90 {

// Room for the typed file name.
inline constexpr std::size_t kDataFileNameMax = 11;

// One field of a data line: the reading in millivolts, "%9.3lf  ".
void AppendDataField(std::string& line, double millivolts);

class DataFile {
public:
    DataFile() = default;
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    ~DataFile() { Close(); }

    // Opens (creating it if need be) for appending. false when it fails;
    // errno tells why. The platform's side is in files_posix.cpp and
    // files_win32.cpp.
    bool Open(const std::string& name);
    bool IsOpen() const { return handle_ != kNone; }
    // Writes the whole line ("\n" at its end becomes the platform's line
    // end); false (errno set) when the system refused it or took only part
    // of it.
    bool WriteLine(const std::string& line);
    void Close();

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE on Windows
};

}  // namespace z90
