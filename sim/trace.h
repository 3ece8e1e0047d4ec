// The trace of z90sim: one line per byte on the line and per note of the
// unit, with the time it happened, to a file or to standard error.
#pragma once

#include <cstdio>
#include <string>

#include "options.h"

namespace z90sim {

class TraceWriter {
public:
    // Opens `path` ("-" for standard error, "" for no trace).
    explicit TraceWriter(const std::string& path);
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    bool on() const { return file_ != nullptr; }
    // A trace was asked for and its file cannot be written.
    bool failed() const { return failed_; }

    // The header: the pseudo-terminal and the unit's settings.
    void Announce(const char* slave, const Options& options);
    // A byte in `direction` ("host>unit", "unit>host"), or a note (byte < 0).
    void Line(double t, const char* direction, int byte, const std::string& note);
    void Note(double t, const std::string& note) { Line(t, "      ", -1, note); }

private:
    FILE* file_ = nullptr;
    bool failed_ = false;
};

}  // namespace z90sim
