/*
 * Runs a command as a child process and turns its end into an exit status. StartChild forks and
 * gives the command its port through an environment variable; ServeUntilChildEnds then alternates
 * between checking on that child and calling `serve`.
 */
#include "child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace z90sim {

pid_t StartChild(std::vector<std::string> command, const std::string& variable, const char* value) {
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "z90sim: fork: %s\n", std::strerror(errno));
        return -1;
    }
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        // An ignored signal stays ignored across execvp, so SIGPIPE, which z90sim ignores, needs
        // this explicit reset.
        signal(SIGPIPE, SIG_DFL);
        setenv(variable.c_str(), value, 1);
        std::vector<char*> args;
        for (auto& a : command) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr, "z90sim: cannot run '%s': %s\n", args[0], std::strerror(errno));
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
        // run and flush a second time.
        _exit(127);
    }
    return child;
}

int ServeUntilChildEnds(pid_t child, const volatile sig_atomic_t& stopSignal, const std::function<void()>& serve) {
    int status = 0;
    bool forwarded = false;
    for (;;) {
        // WNOHANG returns at once, so the waiting has to happen inside `serve`.
        const pid_t w = waitpid(child, &status, WNOHANG);
        if (w == child) break;
        if ((stopSignal == SIGTERM || stopSignal == SIGHUP) && !forwarded) {
            kill(child, stopSignal);
            forwarded = true;
        }
        serve();
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace z90sim
