// A session through the library's exports with ADQ32_TRACE set, under
// z90sim --trace: the library's trace and the simulator's of the same
// session agree byte for byte and in every byte's meaning, times aside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace {

using z90test::ReadText;
using z90test::TempDir;

// Runs the session under z90sim, with ADQ32_TRACE set to `trace` (unset
// when empty); its standard error goes to dir/stderr. The exit status, or
// -1 when it did not end within 30 s.
int RunSession(const TempDir& dir, const std::string& trace) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ADQ32_", 6) != 0) env.emplace_back(*e);
    if (!trace.empty()) env.push_back("ADQ32_TRACE=" + trace);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {Z90SIM_PATH, "--trace", dir.File("sim.trace"), "--", TRACE_SESSION_PATH};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, dir.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// A trace's lines after the time column.
std::vector<std::string> Untimed(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : Lines(text))
        if (l.size() > 14 && l[0] != '#') out.push_back(l.substr(14));
    return out;
}

std::vector<std::string> Direction(const std::vector<std::string>& lines, const std::string& direction) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(direction, 0) == 0) out.push_back(l);
    return out;
}

// The frames each side saw, in the words up to the first ';' (the unit adds
// its own state after it).
std::vector<std::string> Frames(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        const size_t at = l.find("frame ");
        if (l.rfind("     ", 0) == 0 && at != std::string::npos) out.push_back(l.substr(at, l.find(';') - at));
    }
    return out;
}

class TraceSim : public ::testing::TestWithParam<const char*> {};

TEST_P(TraceSim, LibraryTraceEqualsTheSimulators) {
    TempDir dir("adq32-trace");
    const bool toStderr = std::string(GetParam()) == "-";
    const std::string libPath = toStderr ? dir.File("stderr") : dir.File("lib.trace");
    ASSERT_EQ(RunSession(dir, toStderr ? "-" : libPath), 0) << ReadText(dir.File("stderr"));

    const auto lib = Untimed(ReadText(libPath));
    const auto sim = Untimed(ReadText(dir.File("sim.trace")));
    EXPECT_EQ(Direction(lib, "host>unit"), Direction(sim, "host>unit"));
    // The close sends a stop and leaves: its echo comes after the host's
    // last byte and is never read.
    auto simUnit = Direction(sim, "unit>host");
    size_t lastHost = 0;
    for (size_t i = 0; i < sim.size(); ++i)
        if (sim[i].rfind("host>unit", 0) == 0) lastHost = i;
    size_t unitBeforeLastHost = 0;
    for (size_t i = 0; i < lastHost; ++i)
        if (sim[i].rfind("unit>host", 0) == 0) ++unitBeforeLastHost;
    simUnit.resize(unitBeforeLastHost);
    const auto libUnit = Direction(lib, "unit>host");
    EXPECT_EQ(libUnit, simUnit);
    EXPECT_EQ(Frames(lib), Frames(sim));

    // The session had each part: a guard against two empty traces.
    std::string all;
    for (const auto& l : libUnit) all += l + "\n";
    for (const char* part : {"wake-up answer", "read-back C", "full-scale calibration on ch6/0",
                             "reading ch1/0 = ", "echo start normal scan", "scan start", "scan reading ch5/0",
                             "scan end", "echo stop"})
        EXPECT_NE(all.find(part), std::string::npos) << part;
}

INSTANTIATE_TEST_SUITE_P(To, TraceSim, ::testing::Values("file", "-"),
                         [](const auto& info) { return std::string(info.index == 0 ? "File" : "StandardError"); });

// Unset, the library opens no trace and writes nothing anywhere.
TEST(TraceSimOff, NothingWritten) {
    TempDir dir("adq32-trace");
    ASSERT_EQ(RunSession(dir, ""), 0) << ReadText(dir.File("stderr"));
    EXPECT_EQ(ReadText(dir.File("stderr")), "");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sim.trace", "stderr", "stdout"}));
}

}  // namespace
