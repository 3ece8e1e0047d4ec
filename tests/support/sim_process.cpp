/*
 * Starts the simulator as a child with the link path as its last argument, then polls until the
 * link exists or the child ends. The COM1 wrapper chooses that path, publishes it in ADQ32_COM1,
 * and on teardown ends the child before removing its folder.
 */
#include "sim_process.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <utility>

#include "wall_clock.h"

namespace adq::test {

namespace {

bool LinkExists(const std::string& link) {
    struct stat st{};
    // lstat looks at the link itself, so one whose target is missing still counts.
    return lstat(link.c_str(), &st) == 0;
}

}  // namespace

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& options, const std::string& link,
                       const std::string& logPath)
    : link_(link) {
    z90test::ChildOptions o;
    o.argv = {program};
    o.argv.insert(o.argv.end(), options.begin(), options.end());
    o.argv.push_back("--link");
    o.argv.push_back(link);
    if (!logPath.empty()) {
        o.in = z90test::Stream::Null();
        o.out = z90test::Stream::File(logPath);
        o.err = z90test::Stream::AsStdout();
    }
    process_ = std::make_unique<z90test::ChildProcess>(o);

    // The link appears once the simulator serves the line.
    if (process_->started())
        z90test::WaitUntil([this] { return process_->Poll().has_value() || LinkExists(link_); }, 5.0);
}

bool SimProcess::ready() const { return process_->started() && !process_->ended() && LinkExists(link_); }

void SimProcess::Stop() { process_->Stop(SIGTERM, 10.0); }

Com1Simulator::Com1Simulator(const std::string& program, const std::vector<std::string>& options,
                             const std::string& dirPrefix, const std::string& link)
    : link_(link) {
    if (link_.empty()) {
        std::string dir = "/tmp/" + dirPrefix + "-XXXXXX";
        // mkdtemp fills in the name in place; if it fails, process_ stays null, ready() is false
        // and ADQ32_COM1 is left unchanged.
        if (!mkdtemp(dir.data())) return;
        dir_ = dir;
        link_ = dir_ + "/com1";
    }
    process_ = std::make_unique<SimProcess>(program, options, link_);
    setenv("ADQ32_COM1", link_.c_str(), 1);
}

Com1Simulator::~Com1Simulator() {
    Stop();
    // rmdir removes only an empty folder, so the link must be gone by now.
    if (!dir_.empty()) rmdir(dir_.c_str());
}

// Emptying dir_ makes the destructor skip rmdir; the caller now owns the folder.
std::string Com1Simulator::TakeDir() { return std::exchange(dir_, ""); }

}  // namespace adq::test
