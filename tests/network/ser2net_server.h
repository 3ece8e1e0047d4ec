// Debian's ser2net as a child process, serving one serial device as a telnet
// COM-PORT server on a free port of 127.0.0.1, with a configuration file of
// the test's own. For the tests and the benchmark that reach z90sim across
// the network.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "local_port.h"
#include "temp_dir.h"
#include "wall_clock.h"

namespace z90test {

inline const char* kSer2net = "/usr/sbin/ser2net";

inline bool HaveSer2net() { return access(kSer2net, X_OK) == 0; }

class Ser2net {
public:
    // Serves `device` (at 300 baud until a client sets the line) with the
    // telnet COM-PORT accepter; with `plain`, a bare TCP accepter instead.
    Ser2net(const TempDir& dir, const std::string& device, bool plain = false) {
        port_ = FreeLocalPort();
        config_ = dir.File("ser2net.yaml");
        // chardelay off: the far side passes each byte on as it comes rather
        // than gathering them for up to 20 ms.
        WriteText(config_, std::string("connection: &unit\n") +
                               "    accepter: " + (plain ? "tcp" : "telnet(rfc2217),tcp") + ",127.0.0.1," +
                               std::to_string(port_) + "\n" + "    connector: serialdev," + device +
                               ",300n81,local\n" + "    options:\n" + "        chardelay: false\n");
        const std::string log = dir.File("ser2net.log");
        const std::string pidFile = dir.File("ser2net.pid");
        ChildOptions o;
        o.argv = {kSer2net, "-n", "-d", "-u", "-P", pidFile, "-c", config_};
        o.in = Stream::Null();
        o.out = Stream::File(log);
        o.err = Stream::AsStdout();
        process_ = std::make_unique<ChildProcess>(o);
        // Up when it accepts; the probe's connection closes at once.
        ready_ = process_->started() && WaitUntil([&] { return Accepts(port_); }, 5.0);
        if (ready_) Sleep(0.05);
    }
    ~Ser2net() { Stop(SIGTERM); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    bool ready() const { return ready_; }
    std::string address() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // Ends it with `signal` and reaps it, SIGKILL after 5 s.
    void Stop(int signal) { process_->Stop(signal, 5.0); }

private:
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    bool ready_ = false;
    std::string config_;
};

}  // namespace z90test
