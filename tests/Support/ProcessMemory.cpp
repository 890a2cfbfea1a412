#include "tests/Support/ProcessMemory.h"

#include <fstream>
#include <string>

namespace TolvanTest {

namespace {

// A "Name:   N kB" line of /proc/self/status, in bytes.
std::size_t statusValue(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}

} // namespace

std::size_t residentBytes() {
    return statusValue("VmRSS");
}

std::size_t peakResidentBytes() {
    return statusValue("VmHWM");
}

void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace TolvanTest
