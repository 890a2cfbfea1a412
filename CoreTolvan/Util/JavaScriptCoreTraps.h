#pragma once

namespace CoreTolvan {

// How a stop reaches a running script in the engine: see JavaScriptCoreTraps.cpp for the engine's
// race that this mends.
namespace JavaScriptCoreTraps {

// Says whether the engine polls its traps; called once its options are set, before the first
// context is made.
void notePolled(bool polled);

} // namespace JavaScriptCoreTraps
} // namespace CoreTolvan
