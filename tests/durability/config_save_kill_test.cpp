// A process that saves the settings file over and over, alternating two
// settings, SIGKILLed at random moments: the file must always be one of the
// two whole files, never a torn, empty or missing one, and the temporary
// files that kills leave are removed by the saves that follow.
//
// CONFIG_KILLS sets the number of kills (default 200), DURABILITY_SEED the
// seed of the moments (default 1). Which file a kill leaves depends on where
// the save had got to, so the split between the two varies from run to run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "config.h"
#include "processes.h"

namespace {

using namespace z90test;

int EnvInt(const char* name, int otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : otherwise;
}

DeviceBlock DefaultSettings(int16_t* localAverageCount) {
    DeviceBlock b{};
    z90::StoreDefaultConfiguration(&b, localAverageCount);
    return b;
}

// Other values in every line, and longer text, so that a mix of the two or
// a cut file cannot pass for either.
DeviceBlock OtherSettings(int16_t* localAverageCount) {
    DeviceBlock b{};
    b.OutQueueSize = 4096;
    b.InQueueSize = 65536;
    b.BaudCode = 5;
    b.Port = 15;
    b.ScanInterval = 1234.5678;
    b.PointsPerScan = 96;
    b.RemoteAveraging = 200000;
    b.ScanType = 2;
    for (int i = 0; i < 6; ++i) b.ScanCodes[i] = static_cast<int16_t>(15 + i * 16);
    b.SingleChannelCode = 95;
    b.Channel = 5;
    b.SubChannel = 15;
    b.WordLength = 2;
    b.Polarity = 0;
    b.Filter = 1;
    b.Gain = 128;
    b.SampleRate = 19531.25f;
    b.ModeRate = 111;
    b.ModeFlags = 222;
    b.ModeGain = 133;
    *localAverageCount = 3000;
    return b;
}

// Files beside the settings file: the temporary files of saves.
int TemporaryFiles(const std::string& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename() != "z90term.cfg";
    return n;
}

int CountLines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(ConfigurationSaveDurability, KillWhileSavingLeavesTheOldOrTheNewFile) {
    const int kills = std::max(1, EnvInt("CONFIG_KILLS", 200));
    std::mt19937 rng(static_cast<uint32_t>(EnvInt("DURABILITY_SEED", 1)));
    TempDir dir("z90-cfgkill");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.File("z90term.cfg");

    int16_t countA = 0, countB = 0;
    const DeviceBlock a = DefaultSettings(&countA);
    const DeviceBlock b = OtherSettings(&countB);
    ASSERT_EQ(z90::WriteConfiguration(&b, countB, path), 1);
    const std::string textB = ReadText(path);
    ASSERT_EQ(z90::WriteConfiguration(&a, countA, path), 1);
    const std::string textA = ReadText(path);
    ASSERT_EQ(CountLines(textA), 26);
    ASSERT_EQ(CountLines(textB), 26);
    ASSERT_NE(textA.size(), textB.size());

    int made = 0, sawA = 0, sawB = 0, torn = 0, leftovers = 0, mostAtOnce = 0;
    for (int k = 0; k < kills; ++k) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                z90::WriteConfiguration(&b, countB, path);
                z90::WriteConfiguration(&a, countA, path);
            }
        }
        // Mostly within the first saves, sometimes well into the loop.
        const double delay = k % 4 == 0 ? std::uniform_real_distribution<double>(0.0, 0.02)(rng)
                                        : std::uniform_real_distribution<double>(0.0, 0.002)(rng);
        Sleep(delay);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended by itself";
        ++made;

        const std::string now = ReadText(path);
        if (now == textA) {
            ++sawA;
        } else if (now == textB) {
            ++sawB;
        } else {
            ++torn;
            ADD_FAILURE() << "kill " << k << " after " << delay << " s left " << now.size() << " bytes, "
                          << CountLines(now) << " lines:\n" << now;
            break;
        }
        // A save cut short leaves its temporary file beside the settings;
        // it is never taken for them, and the next save removes it.
        const int present = TemporaryFiles(dir.path());
        if (present > 0) ++leftovers;
        mostAtOnce = std::max(mostAtOnce, present);
    }
    ASSERT_EQ(z90::WriteConfiguration(&a, countA, path), 1);
    EXPECT_EQ(TemporaryFiles(dir.path()), 0) << "a save left earlier saves' temporary files behind";
    // What the program reads back is one of the two settings as well.
    DeviceBlock read{};
    int16_t readCount = 0;
    ASSERT_EQ(z90::ReadConfiguration(&read, &readCount, path), 1);
    EXPECT_TRUE(readCount == countA || readCount == countB);
    std::printf("settings file durability: %d kills while saving: %d left the one file, %d the other, "
                "%d torn; after %d kills a temporary file was there, never more than %d at once, and none "
                "after the last save\n",
                made, sawA, sawB, torn, leftovers, mostAtOnce);
    EXPECT_GT(sawA, 0);
    EXPECT_GT(sawB, 0);
}

}  // namespace
