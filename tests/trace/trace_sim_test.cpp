// A session through the library's exports with ADQ32_TRACE set, under
// z90sim --trace: the library's trace and the simulator's of the same
// session agree byte for byte and in every byte's meaning, times aside.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

extern char** environ;

namespace {

using z90test::ChildOptions;
using z90test::ChildProcess;
using z90test::Lines;
using z90test::ReadText;
using z90test::Stream;
using z90test::TempDir;

// Runs the session under z90sim, with ADQ32_TRACE set to `trace` (unset
// when empty); its standard error goes to dir/stderr. The exit status, or
// -1 when it did not end within 30 s.
int RunSession(const TempDir& dir, const std::string& trace) {
    ChildOptions o;
    o.argv = {Z90SIM_PATH, "--trace", dir.File("sim.trace"), "--", TRACE_SESSION_PATH};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ADQ32_", 6) == 0) o.dropEnv.emplace_back(*e, std::strcspn(*e, "="));
    if (!trace.empty()) o.setEnv.push_back("ADQ32_TRACE=" + trace);
    // The streams are appended to: each run starts them afresh.
    unlink(dir.File("stdout").c_str());
    unlink(dir.File("stderr").c_str());
    o.in = Stream::Null();
    o.out = Stream::File(dir.File("stdout"));
    o.err = Stream::File(dir.File("stderr"));
    ChildProcess session(o);
    if (!session.started()) return -1;
    const auto status = session.Wait(30);
    if (!status) {
        session.Kill();
        return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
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
