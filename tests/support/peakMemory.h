#pragma once

// The peak resident memory of the test process around one piece of work, so a
// test can tell a bounded parse or decode from one that allocates for whatever
// its input declares.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace qvtest {

inline long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string name = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
    return -1;
}

// Growth of the process's peak resident memory while `work` runs, in MiB. A
// kernel that does not let the peak be reset fails the test: a bound that
// cannot be measured is no bound.
template <typename Work>
long PeakGrowthMiB(Work&& work) {
    auto peakKiB = [] { return StatusKiB("VmHWM"); };
    auto resident = [] { return StatusKiB("VmRSS"); };
    bool reset = false;
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        reset = clear.good();
    }
    const long before = resident();
    const bool usable = reset && before > 0 && peakKiB() - before < 4096;
    work();
    if (!usable) {
        ADD_FAILURE() << "the peak resident memory cannot be measured (/proc/self/clear_refs, VmHWM)";
        return -1;
    }
    return (peakKiB() - before) / 1024;
}

}  // namespace qvtest
