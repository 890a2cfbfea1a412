#pragma once

#include <chrono>

namespace Quorvel {

// A point in time as the flow model records it (Flow::Date).
using FlowDate = std::chrono::system_clock::time_point;

} // namespace Quorvel
