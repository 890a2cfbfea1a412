#pragma once

#include <chrono>

namespace TolvanTest {

// How long a test waits for what it expects to happen (an answer, a line, an event, a state). The
// wait ends as soon as it happens, so the bound only has to outlast a machine whose every core is
// busy, as CI machines are; a test that checks that something does not happen names its own.
inline constexpr std::chrono::seconds eventTimeout{120};

} // namespace TolvanTest
