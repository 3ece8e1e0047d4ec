#include "data_file.h"

#include <cerrno>
#include <cstdio>

#include "text_files.h"

namespace z90 {

void AppendDataField(std::string& line, double millivolts) {
    const int n = std::snprintf(nullptr, 0, "%9.3lf  ", millivolts);
    if (n <= 0) return;
    const std::size_t at = line.size();
    line.resize(at + static_cast<std::size_t>(n) + 1);
    std::snprintf(line.data() + at, static_cast<std::size_t>(n) + 1, "%9.3lf  ", millivolts);
    line.resize(at + static_cast<std::size_t>(n));
}

bool WriteWholeLine(DataSink& sink, const std::string& text) {
    // The file is appended to, so the line begins at its present length.
    const int64_t start = sink.Length();
    if (start < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const long n = sink.Write(text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // Refused, or taken in part only (a full disk in mid-line): cut the
        // part that went in, so the file still ends with a whole line.
        const int error = n == 0 ? EIO : errno;
        if (done > 0) sink.Truncate(start);
        errno = error;
        return false;
    }
    return true;
}

bool DataFile::WriteLine(const std::string& line) {
    if (!sink_) {
        errno = EBADF;
        return false;
    }
    return WriteWholeLine(*sink_, PlatformText(line));
}

}  // namespace z90
