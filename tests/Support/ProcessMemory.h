#pragma once

#include <cstddef>

namespace TolvanTest {

// The resident memory of this process now, in bytes (0 when the system does not tell).
std::size_t residentBytes();
// The highest resident memory since the process began or since the last reset.
std::size_t peakResidentBytes();
// Starts a new peak from the current resident memory.
void resetPeakResident();

} // namespace TolvanTest
