// What this process holds and has used, for the checks that a call leaves no
// descriptor behind and sleeps while it waits.
#pragma once

#include <dirent.h>
#include <sys/resource.h>

namespace adq::test {

// Entries of /proc/self/fd: compare two counts, not a count with a number.
inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Processor time, user and system, in seconds.
inline double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

}  // namespace adq::test
