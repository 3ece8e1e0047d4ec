// The network's cost: sign-on time and polled readings per second through
// ser2net on 127.0.0.1 (telnet COM-PORT) against z90sim's pseudo-terminal
// reached directly, in rounds that take turns so that load meets both alike.
// Prints each figure's range over the rounds; exits 1 when ser2net is absent
// or a call fails.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "adq32.h"
#include "device_blocks.h"
#include "ser2net_server.h"
#include "sim_process.h"
#include "temp_dir.h"
#include "wall_clock.h"

namespace {

using namespace z90test;

struct Figures {
    std::vector<double> signOn, perSecond;
};

// One round on the device ADQ32_COM1 names: a sign-on, then `readings` polled
// readings.
bool Round(const std::string& device, int readings, Figures& f) {
    setenv("ADQ32_COM1", device.c_str(), 1);
    DeviceBlock b = adq::test::FastBlock();
    const double t0 = Now();
    if (SignOn(&b) != 1) return false;
    const double t1 = Now();
    for (int i = 0; i < readings; ++i)
        if (GetConversion(&b) != 1) return false;
    const double t2 = Now();
    CloseDevice();
    f.signOn.push_back(t1 - t0);
    f.perSecond.push_back(readings / (t2 - t1));
    return true;
}

void Print(const char* what, const char* unit, std::vector<double> direct, std::vector<double> net) {
    std::sort(direct.begin(), direct.end());
    std::sort(net.begin(), net.end());
    std::printf("  %-22s direct %8.2f-%-8.2f  network %8.2f-%-8.2f %s\n", what, direct.front(), direct.back(),
                net.front(), net.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int readings = 500;
    if (!HaveSer2net()) {
        std::fprintf(stderr, "network_bench: %s is not installed (Debian package ser2net)\n", kSer2net);
        return 1;
    }
    TempDir dir("adq32-netbench");
    // Paced, as a real line is: the unit's bytes take their time at the rate.
    adq::test::SimProcess sim(Z90SIM_PATH, {"--input", "0=dc,level=1234.5"}, dir.File("com1"), dir.File("sim.log"));
    Ser2net server(dir, sim.link());
    if (!sim.ready() || !server.ready()) {
        std::fprintf(stderr, "network_bench: z90sim or ser2net did not start\n");
        return 1;
    }
    Figures direct, net;
    for (int r = 0; r < rounds; ++r) {
        // ser2net lets the line go a moment after its client has gone.
        if (!Round(server.address(), readings, net)) {
            std::fprintf(stderr, "network_bench: a call through ser2net failed in round %d\n", r + 1);
            return 1;
        }
        Sleep(0.2);
        if (!Round(sim.link(), readings, direct)) {
            std::fprintf(stderr, "network_bench: a direct call failed in round %d\n", r + 1);
            return 1;
        }
    }
    std::printf("%d rounds of a sign-on at 9600 baud and %d polled readings, taking turns:\n", rounds, readings);
    Print("sign-on", "s", direct.signOn, net.signOn);
    Print("readings per second", "/s", direct.perSecond, net.perSecond);
    return 0;
}
