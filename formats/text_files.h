// The platform's side of the program's files, one file per platform
// (files_posix.cpp, files_win32.cpp): the settings file read and saved
// whole, and the data file opened for appending (DataFile::Open).
#pragma once

#include <cstddef>
#include <string>

namespace z90 {

// `text`, written with "\n" line ends, with the platform's own instead, as
// its text mode writes them: as it is on POSIX systems, "\r\n" on Windows.
std::string PlatformText(const std::string& text);

// Reads at most `limit` bytes of the file; false when it cannot be opened or
// read, or is not a regular file. A FIFO or a device in its place counts as
// unreadable instead of being waited on.
bool ReadFileStart(const std::string& path, std::size_t limit, std::string* data);

// Replaces the file at `path` whole with `text` (given to PlatformText
// first): the text goes to a new file beside it, is flushed to the disk,
// and then takes the old file's place in one step. False on any failure,
// with the old file as it was.
bool SaveTextFileWhole(const std::string& path, const std::string& text);

}  // namespace z90
