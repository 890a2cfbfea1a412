#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include "CoreTolvan/Util/JSContextGroupTimeLimit.h"

#include <atomic>

namespace CoreTolvan {

namespace {
std::atomic<double> limitSeconds{ScriptTimeLimit::defaultSeconds};
}

double ScriptTimeLimit::seconds() {
    return limitSeconds.load(std::memory_order_relaxed);
}

void ScriptTimeLimit::setSeconds(double seconds) {
    limitSeconds.store(seconds, std::memory_order_relaxed);
}

void ScriptTimeLimit::apply(JSContextGroupRef group, double& applied) {
    const double current = seconds();
    if (current == applied) return;
    JSContextGroupSetExecutionTimeLimit(group, current, nullptr, nullptr);
    applied = current;
}

} // namespace CoreTolvan
