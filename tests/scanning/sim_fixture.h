// A z90sim process serving COM1 through a symbolic link to its
// pseudo-terminal, for tests that drive the library's real exports.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "adq32.h"

namespace adq::test {

class Simulator {
public:
    // Starts z90sim with `options` and points ADQ32_COM1 at it.
    explicit Simulator(const std::vector<std::string>& options) {
        char dirTemplate[] = "/tmp/adq32-scan-XXXXXX";
        const char* dir = mkdtemp(dirTemplate);
        if (!dir) return;
        dir_ = dir;
        link_ = dir_ + "/com1";
        std::vector<std::string> args = {Z90SIM_PATH};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--link");
        args.push_back(link_);
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The link appears once the simulator serves the line.
        for (int i = 0; i < 500 && !Ready(); ++i) {
            const timespec tenMs{0, 10'000'000};
            nanosleep(&tenMs, nullptr);
        }
        setenv("ADQ32_COM1", link_.c_str(), 1);
    }
    ~Simulator() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool Ready() const {
        struct stat st;
        return pid_ > 0 && lstat(link_.c_str(), &st) == 0;
    }

private:
    pid_t pid_ = -1;
    std::string dir_, link_;
};

// The console program's settings, at the fastest conversion rate, with an
// empty scan list.
inline DeviceBlock FastBlock() {
    DeviceBlock b{};
    b.Port = 0;
    b.BaudCode = 0;
    b.OutQueueSize = 4096;
    b.InQueueSize = 4096;
    b.SampleRate = 19531.25f;
    b.Gain = 1;
    b.StandBy = 0;
    b.WordLength = 3;
    b.Polarity = 0;
    b.RemoteAveraging = 1;
    b.Filter = ADQ32_FILTER_400HZ;
    b.ScanInterval = 1.0;
    b.ScanType = ADQ32_SCAN_NORMAL;
    for (auto& code : b.ScanCodes) code = 16;
    b.CounterPreset = -1;
    return b;
}

// One point (control code 0) on each of channels 0 to 5.
inline void SixPointScanList(DeviceBlock& b) {
    for (auto& code : b.ScanCodes) code = 0;
    b.PointsPerScan = 6;
}

// Takes the readings of one collected scan of `points` readings (plus the two
// calibration readings of a self-calibration scan) in millivolts, and checks
// and removes its end byte.
inline std::vector<double> TakeScan(DeviceBlock& b, int32_t* buffer, int points) {
    std::vector<double> mv;
    const int readings = points + (b.ScanType == ADQ32_SCAN_SELFCAL ? 2 : 0);
    for (int i = 0; i < readings; ++i) {
        Gconv(&b, buffer);
        mv.push_back(b.Millivolts);
    }
    if (b.ScanType != ADQ32_SCAN_SINGLE) {
        EXPECT_EQ(buffer[0], ADQ32_SCAN_END);
        RemoveFromBuffer(1, buffer);
    }
    return mv;
}

}  // namespace adq::test
