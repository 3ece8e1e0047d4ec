// z90sim as a child process serving its pseudo-terminal through a symbolic
// link, for the tests and benchmarks that drive a simulated unit: started,
// waited for until the link exists, stopped with SIGTERM.
//
// Tests may run several of them from threads at once (child_process.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace adq::test {

class SimProcess {
public:
    // Runs `program` with `options` and then --link `link`, and waits up to
    // about 5 s for the link to appear. With a `logPath`, the simulator's
    // input is /dev/null and its output is appended to that file; otherwise
    // it shares this process's.
    SimProcess(const std::string& program, const std::vector<std::string>& options, const std::string& link,
               const std::string& logPath = "");
    ~SimProcess() { Stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Running and serving the link.
    bool ready() const;
    // SIGTERM, then up to 10 s for the end (the simulator removes its
    // link), then SIGKILL.
    void Stop();
    const std::string& link() const { return link_; }

private:
    std::string link_;
    std::unique_ptr<z90test::ChildProcess> process_;
};

// A SimProcess serving "com1" in a fresh folder /tmp/<dirPrefix>-XXXXXX, or
// `link` when one is given, with ADQ32_COM1 naming the link: the library's
// port 0 is the simulated unit. The folder goes with it.
class Com1Simulator {
public:
    Com1Simulator(const std::string& program, const std::vector<std::string>& options, const std::string& dirPrefix,
                  const std::string& link = "");
    ~Com1Simulator();
    Com1Simulator(const Com1Simulator&) = delete;
    Com1Simulator& operator=(const Com1Simulator&) = delete;

    bool ready() const { return process_ && process_->ready(); }
    void Stop() { process_.reset(); }
    const std::string& link() const { return link_; }
    // Keeps the folder when a later simulator takes over the same link.
    std::string TakeDir();

private:
    std::string dir_, link_;
    std::unique_ptr<SimProcess> process_;
};

}  // namespace adq::test
