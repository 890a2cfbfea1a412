#pragma once

namespace CoreTolvan {

// How a stop reaches a running script in the engine: see JavaScriptCoreTraps.cpp for the engine's
// race that this mends.
namespace JavaScriptCoreTraps {

// Decides whether the program answers the engine's stop bookkeeping itself, and logs which is in
// effect; called once the engine's options are set (`polled`: whether it polls its traps), before
// the first context of the program's own is made.
void prepare(bool polled);

// Whether the program answers it.
bool standsIn();

} // namespace JavaScriptCoreTraps
} // namespace CoreTolvan
