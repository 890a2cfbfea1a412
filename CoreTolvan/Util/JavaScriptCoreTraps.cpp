#include "CoreTolvan/Util/JavaScriptCoreTraps.h"

#include <atomic>

#include <dlfcn.h>

// The engine of Debian 12 (WebKitGTK 2.50) asks a running script to stop by setting a trap bit
// from another thread (its watchdog's timer thread) and then, in a second step under the traps'
// lock, noting that a stop was requested; the script's thread takes the bit under that lock and
// clears the note in a later step of its own. Between one side's two steps the other can run
// (a second timer firing just as the script looks at its traps, most often on a loaded machine),
// and each side then finds the bit and the note disagreeing and aborts the process: on the timer
// thread in `requestThreadStopIfNeeded`, on the script's thread in `cancelThreadStopIfNeeded`.
// Later engines reconcile the two under the lock.
//
// The note matters only when the engine delivers stops by signalling the script's thread; with
// polled traps, which the program always uses, running code finds the bit itself and nothing reads
// the note. So, in an engine that has these two steps and with polled traps, the program answers
// both calls itself with nothing to do; otherwise they go to the engine's own. The definitions
// below take the engine's exported names, which its own calls reach through the dynamic linker.

namespace {

constexpr const char* requestName = "_ZN3JSC7VMTraps25requestThreadStopIfNeededEj";
constexpr const char* cancelName = "_ZN3JSC7VMTraps24cancelThreadStopIfNeededEv";

std::atomic<bool> trapsPolled{false};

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

// Only an engine whose request takes the event has the two racing steps.
bool answeredHere() {
    return trapsPolled.load(std::memory_order_acquire) && engineRequest() != nullptr;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void tolvanRequestThreadStop(void* traps, unsigned event)
    __asm__("_ZN3JSC7VMTraps25requestThreadStopIfNeededEj");
__attribute__((visibility("default"))) void tolvanCancelThreadStop(void* traps)
    __asm__("_ZN3JSC7VMTraps24cancelThreadStopIfNeededEv");

void tolvanRequestThreadStop(void* traps, unsigned event) {
    if (answeredHere()) return;
    if (const Request request = engineRequest()) request(traps, event);
}

void tolvanCancelThreadStop(void* traps) {
    if (answeredHere()) return;
    if (const Cancel cancel = engineCancel()) cancel(traps);
}

} // extern "C"

namespace CoreTolvan {

void JavaScriptCoreTraps::notePolled(bool polled) {
    // Resolved now, on the thread that sets the engine up, rather than first on the timer thread.
    engineRequest();
    engineCancel();
    trapsPolled.store(polled, std::memory_order_release);
}

} // namespace CoreTolvan
