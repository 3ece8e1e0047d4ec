// Unprivileged users for the cases about what a user other than root, or
// other than the one running a program, may do. The suite runs as root in
// CI: it makes the accounts it needs (system accounts with no home and no
// shell, kept for the next run) and drops to them in forked children. Run
// as anyone else it cannot switch users, and those cases skip.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"

namespace z90test {

// The accounts the suite uses: more than one, for "one user runs it,
// another looks at it".
constexpr const char kTestUserA[] = "z90test-a";
constexpr const char kTestUserB[] = "z90test-b";
constexpr const char kTestUserC[] = "z90test-c";

namespace detail {

inline bool LookUp(const std::string& name, TestUser& user) {
    const passwd* pw = getpwnam(name.c_str());
    if (!pw || pw->pw_uid == 0) return false;
    user = {pw->pw_uid, pw->pw_gid, name};
    return true;
}

// useradd, with its output kept off the test's; false unless it ran.
inline bool RunUserAdd(const std::string& name) {
    ChildOptions o;
    o.argv = {"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
              "--shell", "/usr/sbin/nologin", name};
    o.in = o.out = o.err = Stream::Null();
    ChildProcess useradd(o);
    return useradd.started() && useradd.Wait(30).has_value();
}

}  // namespace detail

// The unprivileged account `name`, made when it is missing. False, with
// the reason in `why`, when this process cannot switch to another user or
// the account cannot be made.
inline bool FindOrMakeUser(const std::string& name, TestUser& user, std::string& why) {
    if (geteuid() != 0) {
        why = "running as another user takes root, and this suite runs as uid " + std::to_string(geteuid());
        return false;
    }
    if (detail::LookUp(name, user)) return true;
    // Tests that run at the same time may race to make it: the loser finds
    // the winner's (useradd refuses, or the password file is locked a moment).
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!detail::RunUserAdd(name)) {
            why = "no unprivileged user '" + name + "', and /usr/sbin/useradd cannot run to make one";
            return false;
        }
        if (detail::LookUp(name, user)) return true;
        usleep(200 * 1000);
    }
    why = "no unprivileged user '" + name + "', and useradd did not make one";
    return false;
}

// Runs `body` in a forked child as `user`, with GoogleTest's assertions
// working there as here: their failures are printed by the child and fail
// the test here. The child is killed after `seconds`.
inline void RunAsUser(const TestUser& user, const std::function<void()>& body, unsigned seconds = 50) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(seconds);
        if (!BecomeUser(user)) {
            std::fprintf(stderr, "cannot become user %s\n", user.name.c_str());
            _exit(3);
        }
        body();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "as user " << user.name << ": "
        << (WIFSIGNALED(status) ? std::string("killed by ") + strsignal(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace z90test
