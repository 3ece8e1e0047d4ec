// The platform's side of the program's files, one file per platform
// (files_posix.cpp, files_win32.cpp): the settings file saved whole and the
// data file's appended lines. Text is handed over with "\n" line ends and
// written with the platform's own, as its text mode writes them: "\n" on
// POSIX systems, "\r\n" on Windows.
#pragma once

#include <string>

namespace z90 {

// Replaces the file at `path` whole with `text`: the text goes to a new
// file beside it, is flushed to the disk, and then takes the old file's
// place in one step. False on any failure, with the old file as it was.
bool SaveTextFileWhole(const std::string& path, const std::string& text);

}  // namespace z90
