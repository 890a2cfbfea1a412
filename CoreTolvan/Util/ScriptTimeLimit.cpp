#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include "CoreTolvan/Util/JSContextGroupTimeLimit.h"

#include <jsc/jsc.h>

#include <atomic>
#include <mutex>

#include <time.h>

namespace CoreTolvan {

namespace {

std::atomic<double> limitSeconds{ScriptTimeLimit::defaultSeconds};
std::atomic<int> interruptions{0};

// How much CPU time a script runs between two looks at its budget: the most it overruns the
// limit, and how soon an interruption reaches it.
constexpr double checkPeriod = 0.05;

double threadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

double ScriptTimeLimit::seconds() {
    return limitSeconds.load(std::memory_order_relaxed);
}

void ScriptTimeLimit::setSeconds(double seconds) {
    limitSeconds.store(seconds, std::memory_order_relaxed);
}

void ScriptTimeLimit::prepareEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        // By default the engine reaches running code by signalling its thread, and a loop its
        // optimizing compiler made with nothing in its body has no place where that can land: from
        // the third call or so, an endless loop is never stopped. Polling checks at every loop
        // head and call instead. Options are fixed once the first context exists (setting one
        // later writes to protected memory), so this must come first.
        jsc_options_set_boolean("usePollingTraps", TRUE);
    });
}

ScriptTimeLimit::ScriptTimeLimit(JSContextGroupRef group) : group_(group) {
    arm();
}

void ScriptTimeLimit::arm() {
    JSContextGroupSetExecutionTimeLimit(group_, checkPeriod, shouldTerminate, this);
}

bool ScriptTimeLimit::begin(Interruptible interruptible) {
    interruptible_ = interruptible == Interruptible::yes;
    interrupted_ = false;
    budget_ = seconds();
    started_ = threadCPUSeconds();
    if (interruptible_ && interruptions.load(std::memory_order_acquire) > 0) {
        interrupted_ = true;
        return false;
    }
    return true;
}

// Called by the engine on the script's own thread, within the sequence, every check period of
// CPU time that one entry into the group runs.
bool ScriptTimeLimit::shouldTerminate(JSContextRef, void* context) {
    auto& limit = *static_cast<ScriptTimeLimit*>(context);
    if (limit.interruptible_ && interruptions.load(std::memory_order_acquire) > 0) {
        limit.interrupted_ = true;
        return true;
    }
    if (threadCPUSeconds() - limit.started_ >= limit.budget_) return true;
    // The engine takes its timer for running when a callback declines and never looks again:
    // the next look is set here.
    limit.arm();
    return false;
}

ScriptTimeLimit::Interruption::Interruption() {
    interruptions.fetch_add(1, std::memory_order_acq_rel);
}

ScriptTimeLimit::Interruption::~Interruption() {
    interruptions.fetch_sub(1, std::memory_order_acq_rel);
}

} // namespace CoreTolvan
