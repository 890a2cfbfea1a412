#pragma once

#include <JavaScriptCore/JavaScript.h>

namespace CoreTolvan {

// The bound on every entry into a user-facing script context (scripting rules, URL patterns),
// so that one endless script cannot hold the proxy queue. Five seconds leaves room for a
// library evaluated on first use and a large page parsed by it.
class ScriptTimeLimit {
public:
    static constexpr double defaultSeconds = 5;

    static double seconds();
    // Tests lower it; groups take the new value at their next entry.
    static void setSeconds(double seconds);

    // Gives the group the current bound unless `applied` (the value last given to this group)
    // already holds it. Call before entering a context of the group, with the context's lock.
    static void apply(JSContextGroupRef group, double& applied);
};

} // namespace CoreTolvan
