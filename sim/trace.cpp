/*
 * Writes a timestamped text trace of bytes and notes to a file or to standard error. The
 * constructor picks the destination; with an empty path or a failed open file_ stays null, and
 * Announce and Line then return without writing.
 */
#include "trace.h"

#include <cerrno>
#include <cstring>

namespace z90sim {

TraceWriter::TraceWriter(const std::string& path) {
    if (path.empty()) return;
    if (path == "-") {
        file_ = stderr;
    } else {
        file_ = std::fopen(path.c_str(), "w");
        if (!file_) {
            std::fprintf(stderr, "z90sim: cannot write trace file '%s': %s\n", path.c_str(), std::strerror(errno));
            failed_ = true;
            return;
        }
    }
    // Line buffering passes each line on at its newline, so a trace can be read while it grows.
    std::setvbuf(file_, nullptr, _IOLBF, 0);
}

TraceWriter::~TraceWriter() {
    // stderr is only borrowed, so just a stream from fopen is closed.
    if (file_ && file_ != stderr) std::fclose(file_);
}

void TraceWriter::Announce(const char* slave, const Options& o) {
    if (!file_) return;
    std::fprintf(file_, "# z90sim on %s: version %d, digital inputs 0x%02X, %s, seed %llu\n", slave, o.unit.version,
                 o.unit.digitalInputs, o.unit.pacing ? "paced" : "not paced",
                 static_cast<unsigned long long>(o.unit.seed));
    for (int c = 0; c < 8; ++c)
        std::fprintf(file_, "# channel %d code 0: %s\n", c, o.unit.inputs[c][0].Describe().c_str());
    std::fprintf(file_, "#     time  direction byte  meaning\n");
}

void TraceWriter::Line(double t, const char* direction, int byte, const std::string& note) {
    if (!file_) return;
    if (byte >= 0)
        std::fprintf(file_, "%12.6f  %s %02X  %s\n", t, direction, byte, note.c_str());
    else
        std::fprintf(file_, "%12.6f  %s     %s\n", t, direction, note.c_str());
}

}  // namespace z90sim
