// z90log, and the servers it talks to, as child processes for the tests:
// standard output and error in files, waited for with a time limit.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "local_port.h"
#include "temp_dir.h"
#include "wall_clock.h"

namespace z90log::test {

using z90test::Accepts;
using z90test::FreeLocalPort;
using z90test::Now;
using z90test::Sleep;
using z90test::TempDir;
using z90test::WaitUntil;
using z90test::Lines;
using z90test::ReadText;

// A program run with standard input /dev/null and its output in files,
// with exit codes as a shell shows them.
class Process {
public:
    // Runs `program` with `args`; standard input /dev/null, standard output
    // and error appended to the two files, or, where `outFd` or `errFd` is
    // given, those descriptors (a pipe's write end, say); under `limit`
    // where one is given.
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& out,
            const std::string& err, int outFd = -1, int errFd = -1,
            std::optional<z90test::ChildOptions::Limit> limit = std::nullopt)
        : child_(Options(program, args, out, err, outFd, errFd, limit)) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return child_.started(); }
    pid_t pid() const { return child_.pid(); }
    void Signal(int sig) const { child_.Signal(sig); }
    // The exit status once it has ended; -1 while it runs.
    int Poll() {
        const auto status = child_.Poll();
        return status ? ChildProcess::ExitCode(*status) : -1;
    }
    // The exit status, -1 when the time ran out (the process is then
    // killed), 128 + the signal when it died of one.
    int Wait(double seconds) {
        if (!child_.started()) return -1;
        const bool ranOut = !child_.ended() && !child_.Wait(seconds);
        if (ranOut) {
            child_.Kill();
            return -1;
        }
        return Poll();
    }

private:
    using ChildProcess = z90test::ChildProcess;
    using Stream = z90test::Stream;
    static z90test::ChildOptions Options(const std::string& program, const std::vector<std::string>& args,
                                         const std::string& out, const std::string& err, int outFd, int errFd,
                                         std::optional<z90test::ChildOptions::Limit> limit) {
        z90test::ChildOptions o;
        o.argv = {program};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.in = Stream::Null();
        o.out = outFd >= 0 ? Stream::Descriptor(outFd) : Stream::File(out);
        o.err = errFd >= 0 ? Stream::Descriptor(errFd) : Stream::File(err);
        o.limit = limit;
        return o;
    }

    ChildProcess child_;
};

}  // namespace z90log::test
