#include "CoreTolvan/Util/JavaScriptCoreTraps.h"

#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/JavaScriptCorePrivate.h"
#include "CoreTolvan/Util/Log.h"

#include <jsc/jsc.h>

#include <atomic>
#include <string>

#include <dlfcn.h>

// The engine of Debian 12 (WebKitGTK 2.50) asks a running script to stop by setting a trap bit
// from another thread (its watchdog's timer thread) and then, in a second step under the traps'
// lock, noting that a stop was requested; the script's thread takes the bit under that lock and
// clears the note in a later step of its own. Between one side's two steps the other can run
// (a second timer firing just as the script looks at its traps, most often on a loaded machine),
// and each side then finds the bit and the note disagreeing and aborts the process: on the timer
// thread in `requestThreadStopIfNeeded`, on the script's thread in `cancelThreadStopIfNeeded`.
//
// In 2.50 the note and a wake-up of a thread blocked in Atomics.wait (which scripts cannot reach
// without shared memory) are all those two do with polled traps, which the program always uses:
// running code finds the bit itself. Later engines do more there (they lower the stack limit that
// function entries check, which is what stops a runaway tail call), and reconcile the two steps
// under the lock. So the program answers both calls itself, with nothing to do, only on a 2.50
// engine that polls; on any other the engine's own run. The definitions below take the engine's
// exported names, which its own calls reach through the dynamic linker, unless it was built to
// bind them within itself: a probe at the start finds out.

namespace {

constexpr const char* requestName = "_ZN3JSC7VMTraps25requestThreadStopIfNeededEj";
constexpr const char* cancelName = "_ZN3JSC7VMTraps24cancelThreadStopIfNeededEv";

// The engine versions whose two steps were read and found to race, and to do nothing else that
// polled traps need.
constexpr unsigned checkedMajor = 2;
constexpr unsigned checkedMinor = 50;

std::atomic<bool> standingIn{false};
// Requests that reached the definitions below.
std::atomic<unsigned> requestsSeen{0};

using Request = void (*)(void* traps, unsigned event);
using Cancel = void (*)(void* traps);

// The engine's own definitions, behind ours.
Request engineRequest() {
    static const Request request = reinterpret_cast<Request>(::dlsym(RTLD_NEXT, requestName));
    return request;
}

Cancel engineCancel() {
    static const Cancel cancel = reinterpret_cast<Cancel>(::dlsym(RTLD_NEXT, cancelName));
    return cancel;
}

bool answeredHere() {
    return standingIn.load(std::memory_order_acquire);
}

bool terminate(JSContextRef, void*) {
    return true;
}

// Whether a stop the engine's watchdog asks for reaches the definitions below: a loop in a group
// of its own, stopped at once.
bool requestsReachUs() {
    const unsigned before = requestsSeen.load(std::memory_order_acquire);
    JSContextGroupRef group = JSContextGroupCreate();
    JSGlobalContextRef context = JSGlobalContextCreateInGroup(group, nullptr);
    JSContextGroupSetExecutionTimeLimit(group, 0.001, terminate, nullptr);
    CoreTolvan::JSStringHolder loop("for (;;) {}");
    JSValueRef exception = nullptr;
    JSEvaluateScript(context, loop.get(), nullptr, nullptr, 1, &exception);
    JSContextGroupClearExecutionTimeLimit(group);
    JSGlobalContextRelease(context);
    JSContextGroupRelease(group);
    return requestsSeen.load(std::memory_order_acquire) != before;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void tolvanRequestThreadStop(void* traps, unsigned event)
    __asm__("_ZN3JSC7VMTraps25requestThreadStopIfNeededEj");
__attribute__((visibility("default"))) void tolvanCancelThreadStop(void* traps)
    __asm__("_ZN3JSC7VMTraps24cancelThreadStopIfNeededEv");

void tolvanRequestThreadStop(void* traps, unsigned event) {
    requestsSeen.fetch_add(1, std::memory_order_acq_rel);
    if (answeredHere()) return;
    if (const Request request = engineRequest()) request(traps, event);
}

void tolvanCancelThreadStop(void* traps) {
    if (answeredHere()) return;
    if (const Cancel cancel = engineCancel()) cancel(traps);
}

} // extern "C"

namespace CoreTolvan {

void JavaScriptCoreTraps::prepare(bool polled) {
    // Resolved now, on the thread that sets the engine up, rather than first on the timer thread.
    const bool hasSteps = engineRequest() && engineCancel();
    const unsigned major = jsc_get_major_version();
    const unsigned minor = jsc_get_minor_version();
    const std::string version = std::to_string(major) + "." + std::to_string(minor) + "." +
                                std::to_string(jsc_get_micro_version());
    const bool checked = major == checkedMajor && minor == checkedMinor;
    std::string why;
    if (!checked) {
        why = "the engine's own stop bookkeeping runs (the program stands in for it only on 2.50, where it races)";
    } else if (!polled) {
        why = "the engine's own stop bookkeeping runs";
    } else if (!hasSteps) {
        why = "the engine's own stop bookkeeping runs: it has no such steps to stand in for";
    } else if (!requestsReachUs()) {
        why = "the engine's own stop bookkeeping runs: the engine binds its calls within itself, and a stop "
              "crossing a script's handling of the last one may abort the program";
    }
    standingIn.store(why.empty(), std::memory_order_release);
    if (why.empty()) why = "the program answers the engine's racing stop bookkeeping itself";
    log("Script stops: JavaScriptCore %s with %s traps; %s", version.c_str(), polled ? "polled" : "signalled", why.c_str());
}

bool JavaScriptCoreTraps::standsIn() {
    return answeredHere();
}

} // namespace CoreTolvan
