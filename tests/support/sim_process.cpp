/*
 * Runs the simulator as a child process and takes the appearance of its link as the sign that it
 * serves the line. Com1Simulator adds a temporary directory for the link when the caller names
 * none, and publishes the link's path in ADQ32_COM1 for code in this process.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace adq::test {

namespace {

bool LinkExists(const std::string& link) {
    struct stat st{};
    // lstat looks at the link itself, so one whose target is gone still counts.
    return lstat(link.c_str(), &st) == 0;
}

}  // namespace

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& options, const std::string& link,
                       const std::string& logPath)
    : link_(link) {
    // Built before the spawn: the child only execs.
    std::vector<std::string> args = {program};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--link");
    args.push_back(link);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without a log path the child shares the caller's standard streams.
    if (!logPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        // Must follow the opening of standard output, which it copies.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);

    // The link appears once the simulator serves the line.
    for (int i = 0; i < 500 && pid_ > 0 && !LinkExists(link_); ++i) {
        // At most 500 rounds, about five seconds; running out raises no error, and ready() then
        // tells.
        timespec tenMs{0, 10'000'000};
        nanosleep(&tenMs, nullptr);
    }
}

bool SimProcess::ready() const { return pid_ > 0 && LinkExists(link_); }

void SimProcess::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child; the reset after it makes a second Stop do nothing.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

Com1Simulator::Com1Simulator(const std::string& program, const std::vector<std::string>& options,
                             const std::string& dirPrefix, const std::string& link)
    : link_(link) {
    if (link_.empty()) {
        std::string dir = "/tmp/" + dirPrefix + "-XXXXXX";
        // mkdtemp fills in the X's in place, so `dir` then holds the real name.
        if (!mkdtemp(dir.data())) return;
        dir_ = dir;
        link_ = dir_ + "/com1";
    }
    process_ = std::make_unique<SimProcess>(program, options, link_);
    setenv("ADQ32_COM1", link_.c_str(), 1);
}

Com1Simulator::~Com1Simulator() {
    // Stopped first, since rmdir removes only an empty directory.
    Stop();
    if (!dir_.empty()) rmdir(dir_.c_str());
}

// Emptying `dir_` passes the directory to the caller, and the destructor then leaves it alone.
std::string Com1Simulator::TakeDir() { return std::exchange(dir_, ""); }

}  // namespace adq::test
