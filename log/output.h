// z90log's output: a file opened for appending, or standard output. Each
// line goes to the system in one write; a write that fails part-way is cut
// back, so the file only ever holds whole lines.
#pragma once

#include <string>

namespace z90log {

class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { Close(); }

    // "-" is standard output. false (errno set) when the file cannot be
    // opened. `header`, when not empty, is written first if the file is
    // empty (a new file, or standard output).
    bool Open(const std::string& path, const std::string& header);
    // Opens the same path again, as after a rotation; the old descriptor
    // stays in use when the new open fails.
    bool Reopen();
    // Writes the whole line or, cutting back what part of it went out,
    // nothing; false (errno set) then.
    bool WriteLine(const std::string& line);
    // Makes the lines written so far durable (fsync) where that applies.
    void Flush();
    void Close();
    const std::string& path() const { return path_; }

private:
    int OpenFile(bool& empty);
    bool WriteAll(const std::string& data);

    std::string path_, header_;
    int fd_ = -1;
    bool regular_ = false;  // a file that can be cut back
};

}  // namespace z90log
