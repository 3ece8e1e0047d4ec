// The tracing port in front of a fake line: what ADQ32_TRACE opens and
// writes, and that unset it opens and writes nothing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fake_line.h"
#include "process_usage.h"
#include "temp_dir.h"
#include "trace.h"

namespace adq {
namespace {

using test::FakeLine;
using test::OpenDescriptors;
using z90test::ReadText;
using z90test::TempDir;

// A clock that stands still makes every line start with 0.000000, so the tests can look for whole
// lines.
int64_t FixedMicros() { return 0; }

// One exchange through the port: open, a wake-up and its answer, close.
void Exchange(TracingPort& port, FakeLine& line) {
    // The script is set up anew in each exchange, before the write it answers. An ASSERT that
    // fails below leaves only this function, and the calling test goes on.
    line.Expect({0x00}).Reply({0x03});
    const Handle h = port.Open(1);
    ASSERT_NE(h, kNoPort);
    ASSERT_TRUE(port.Setup(h, 9600, 1024, 1024));
    ASSERT_TRUE(port.Write(h, 0x00));
    line.Advance(10);
    uint8_t reply[2] = {};
    // Two bytes are asked for and one is there, so the read has to return the short count.
    ASSERT_EQ(port.ReadSome(h, reply, 2), 1);
    port.Close(h);
}

struct TraceSetting : ::testing::Test {
    TempDir dir{"adq32-trace-port"};
    // Runs after a failed test too, so that no setting reaches the next one.
    void TearDown() override { unsetenv("ADQ32_TRACE"); }
    bool DirEmpty() const { return std::filesystem::is_empty(dir.path()); }
};

TEST_F(TraceSetting, UnsetOpensNothing) {
    unsetenv("ADQ32_TRACE");
    // In the scratch folder, so that a trace under some default name shows.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    FakeLine line;
    // Counted with the fake line already made, so the comparison shows only what the port opens.
    const int before = OpenDescriptors();
    {
        TracingPort port(line, FixedMicros);
        Exchange(port, line);
        // Checked while the port still exists, since a file it held would be closed with it.
        EXPECT_EQ(OpenDescriptors(), before);
    }
    std::filesystem::current_path(cwd);
    // The port is gone by now, so a file written as late as its destructor would show as well.
    EXPECT_TRUE(DirEmpty());
}

TEST_F(TraceSetting, FileIsOpenedOnceAtTheFirstOpenAndAppendedTo) {
    const std::string path = dir.File("line.trace");
    // The old text shows whether the file is appended to or cut to nothing.
    z90test::WriteText(path, "earlier run\n");
    setenv("ADQ32_TRACE", path.c_str(), 1);
    FakeLine line;
    const int before = OpenDescriptors();
    {
        TracingPort port(line, FixedMicros);
        EXPECT_EQ(OpenDescriptors(), before);  // not before the port is opened
        Exchange(port, line);
        EXPECT_EQ(OpenDescriptors(), before + 1);
        Exchange(port, line);
        // Closing the line leaves the trace file open, and the second open uses it again.
        EXPECT_EQ(OpenDescriptors(), before + 1);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    // Read only after the port is destroyed and its descriptor is closed.
    const std::string text = ReadText(path);
    EXPECT_EQ(text.rfind("earlier run\n# adq32 trace of the line\n", 0), 0u) << text;
    EXPECT_NE(text.find("    0.000000  host>unit 00  (host line at 9600 baud)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    0.000000  unit>host 03  wake-up answer\n"), std::string::npos) << text;
}

TEST_F(TraceSetting, DashWritesToStandardError) {
    setenv("ADQ32_TRACE", "-", 1);
    FakeLine line;
    ::testing::internal::CaptureStderr();
    {
        TracingPort port(line, FixedMicros);
        Exchange(port, line);
    }
    // Fetched after the port's scope ends, so that output from its destructor is included.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("    0.000000  unit>host 03  wake-up answer\n"), std::string::npos) << err;
    EXPECT_NE(err.find("    0.000000             host closed the port\n"), std::string::npos) << err;
}

TEST_F(TraceSetting, UnwritablePathIsSaidOnceAndTheLineStillWorks) {
    // The missing folder makes the open fail for every user, root included.
    const std::string path = dir.File("no-such-folder/line.trace");
    setenv("ADQ32_TRACE", path.c_str(), 1);
    FakeLine line;
    ::testing::internal::CaptureStderr();
    {
        TracingPort port(line, FixedMicros);
        Exchange(port, line);
        Exchange(port, line);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The whole output is compared, so a second message from the second exchange would fail here.
    EXPECT_EQ(err, "adq32: cannot open the trace file '" + path +
                       "' (ADQ32_TRACE): No such file or directory; no trace is written\n");
    // One wake-up byte from each exchange reached the line.
    EXPECT_EQ(line.Written(), "00 00");
}

}  // namespace
}  // namespace adq
