// z90log's output: a regular file opened for appending, or standard output.
// Each line goes to the system in one write; a write that fails part-way is
// cut back, so the file only ever holds whole lines. A FIFO, a device or a
// folder is refused, never waited on, and no wait for a reader of standard
// output outlasts a stop request.
#pragma once

#include <memory>
#include <string>

#include "data_file.h"

namespace z90log {

class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { Close(); }

    // "-" is standard output. Anything else must be a regular file, made
    // 0640 (less the umask) when new. false when it cannot be opened, with
    // the reason in error() (and errno set). `header`, when not empty, is
    // written first if the file is empty (a new file, or standard output).
    bool Open(const std::string& path, const std::string& header);
    // Opens the same path again, as after a rotation; the old descriptor
    // stays in use when the new open fails.
    bool Reopen();
    // Writes the whole line or, cutting back what part of it went out,
    // nothing; false (errno set) then. Waiting for a reader to make room ends
    // at a stop request with ECANCELED and the line not written.
    bool WriteLine(const std::string& line);
    // Makes the lines written so far durable (fsync) where that applies.
    void Flush();
    void Close();
    const std::string& path() const { return path_; }
    // Why the last Open or Reopen failed.
    const std::string& error() const { return error_; }

private:
    int OpenFile(bool& empty);
    int OpenStandardOutput();
    bool WriteHeader();
    bool WriteAll(const std::string& data);

    std::string path_, header_, error_;
    int fd_ = -1;
    std::unique_ptr<z90::DataSink> sink_;  // fd_'s, for the lines of a regular file
    bool regular_ = false;  // a file that can be cut back, and never waits
    bool waits_ = false;    // a descriptor without O_NONBLOCK that may block
    bool nextWaits_ = false;
};

}  // namespace z90log
