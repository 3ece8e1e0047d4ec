// z90log against a stream faster than the unit's own timing: z90sim with
// --scan-speed 100 --no-pacing sends six-point scans as fast as the
// pseudo-terminal takes them. z90log keeps the console's 1024-byte input
// queue. Nothing is lost on a pseudo-terminal, so any overflow it reports is
// a false one.
//
//   bin/log_overflow_bench [SCANS]     (default 3000)
//
// Verdict: every scan logged and no scan failed with an overflow (error
// code 3); exit status 1 otherwise.
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "log_process.h"
#include "sim_process.h"
#include "temp_dir.h"

namespace {

using z90log::test::Now;
using z90log::test::Process;
using z90log::test::Sleep;

size_t LinesWith(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    size_t n = 0;
    std::string line;
    while (std::getline(in, line))
        if (text.empty() || line.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const long scans = argc > 1 ? std::atol(argv[1]) : 3000;
    if (scans < 10) {
        std::fprintf(stderr, "usage: log_overflow_bench [SCANS >= 10]\n");
        return 2;
    }
    const z90test::TempDir scratch("z90log-overflow");
    if (scratch.path().empty()) return 1;
    const std::string dir = scratch.path(), link = dir + "/com1", out = dir + "/scans.csv", err = dir + "/z90log.err";
    adq::test::SimProcess sim(Z90SIM_PATH, {"--scan-speed", "100", "--no-pacing"}, link, dir + "/sim.log");
    if (!sim.ready()) {
        std::printf("z90sim did not start\n");
        return 1;
    }
    setenv("ADQ32_COM1", link.c_str(), 1);
    // The console's defaults: six points, 2 s (a scan each 20 ms at 100 times
    // the speed), the 1024-byte input queue.
    Process log(Z90LOG_PATH, {"--count", std::to_string(scans), "--output", out}, err, err);
    const double start = Now();
    // Wait kills a z90log that has not finished in two minutes.
    const int status = log.Wait(120);
    const double took = Now() - start;
    const size_t logged = LinesWith(out, "") > 0 ? LinesWith(out, "") - 1 : 0;  // less the header
    const size_t overflows = LinesWith(err, "error code 3 ");
    const size_t failures = LinesWith(err, "failed: error code");
    std::printf("z90log, %ld six-point scans from z90sim --scan-speed 100 --no-pacing, 1024-byte input queue:\n",
                scans);
    std::printf("    %zu scans logged in %.1f s, %zu failed scans, %zu of them overflows, exit %d\n", logged, took,
                failures, overflows, status);
    const bool ok = status == 0 && overflows == 0 && logged == static_cast<size_t>(scans);
    std::printf("    goal %-58s %s\n", "no false overflow, every scan logged", ok ? "met" : "NOT MET");
    if (!ok && failures) {
        std::ifstream in(err);
        std::string line;
        for (int i = 0; i < 5 && std::getline(in, line); ++i) std::printf("    z90log: %s\n", line.c_str());
    }
    return ok ? 0 : 1;
}
