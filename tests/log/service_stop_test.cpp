// The service's stop time-out against the longest ending z90log can have
// after SIGTERM with the settings it accepts, measured with the library's
// own stop and close on a virtual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "adq32.h"
#include "fake_line.h"
#include "scanning.h"
#include "unit_limits.h"
#include "settings.h"
#include "signon.h"

namespace adq {
namespace {

using test::FreshLink;

// TimeoutStopSec of the configured unit file, in whole seconds; -1 when the
// line is missing or not a plain count of seconds.
long TimeoutStopSec(const std::string& path) {
    std::ifstream in(path);
    const std::string key = "TimeoutStopSec=";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) != 0) continue;
        const std::string value = line.substr(key.size());
        char* end = nullptr;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        return !value.empty() && *end == '\0' ? seconds : -1;
    }
    return -1;
}

int64_t Elapsed(Link& link, const std::function<void()>& f) {
    const int64_t start = link.Ms();
    f();
    return link.Ms() - start;
}

TEST(ServiceStopTest, TimeoutStopSecCoversTheLongestStop) {
    const long configured = TimeoutStopSec(Z90LOG_SERVICE);
    ASSERT_GT(configured, 0) << Z90LOG_SERVICE;
    EXPECT_EQ(configured, z90log::kServiceStopSeconds);

    // The slowest rate and the most averaging z90log accepts, on a port that
    // takes no byte: the stop spends its frame's write retries, then waits
    // out its whole limit; the input selected after a stop and the close
    // spend theirs.
    auto&& [line, link] = FreshLink(FreshLink::kOpen);
    DeviceBlock b{};
    b.SampleRate = static_cast<float>(z90log::kSlowestSampleRate);
    b.RemoteAveraging = z90log::kMostRemoteAveraging;
    b.Gain = 1;
    b.WordLength = 3;
    b.BaudCode = 5;
    b.Filter = ADQ32_FILTER_4HZ;
    b.ScanType = ADQ32_SCAN_SELFCAL;
    BuildADMode(link, &b);
    ASSERT_GT(link.ReplyTimeout, 3278.0);
    line.writesFail = true;
    const int64_t stop = Elapsed(link, [&] { EXPECT_EQ(StopScanning(link, &b), 0); });
    EXPECT_GE(stop, static_cast<int64_t>(1500 * link.ReplyTimeout) - 1);
    const int64_t select = Elapsed(link, [&] { SetChanCode(link, &b); });
    const int64_t close = Elapsed(link, [&] { CloseDevice(link); });
    const int64_t longest = stop + select + close + static_cast<int64_t>(z90log::kMqttDrainSeconds * 1000);

    EXPECT_GE(configured * 1000, longest);
    // And no more than a couple of minutes to spare, so the figure follows
    // the limits.
    EXPECT_LE(configured * 1000, longest + 120000);
}

}  // namespace
}  // namespace adq
