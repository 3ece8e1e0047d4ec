// What a path names, for refusing anything but a regular file as the
// output or the settings file with words that say what it is.
#pragma once

#include <sys/types.h>

#include <string>

namespace z90log {

// "a FIFO", "a folder", "a character device", "a block device", "a socket"
// or "a symbolic link"; nullptr for a regular file.
const char* KindOfMode(mode_t mode);

// Why `path` could not be read or appended to: what it is when it is there
// but not a regular file ("a FIFO, not a regular file"), otherwise the
// words for `error` (ENOENT when 0). Never opens the path.
std::string WhyNotAFile(const std::string& path, int error);

}  // namespace z90log
