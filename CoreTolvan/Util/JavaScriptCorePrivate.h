#pragma once

// What we use of JavaScriptCore beyond its public header. Debian's library exports these functions
// but does not ship their headers (JSContextRefPrivate.h and the like); the declarations below match
// it, and configuring checks that they link (cmake/Dependencies.cmake).

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>

extern "C" {

// The watchdog. The limit counts the CPU time of each entry into a context of the group: a call
// from the native side, and each promise job the engine runs when the last lock on the group is
// let go. A script that runs out is terminated with the uncatchable exception "JavaScript
// execution terminated."; the context stays usable. Without a callback the engine terminates at
// once; a callback can answer false to let the script run on, but then it must set the limit
// again itself, or the engine never looks at that entry again.
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);

JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback, void* context);
JS_EXPORT void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);

// A full collection of the group's heap, now, on the calling thread (JSGarbageCollect only hints
// that one would be welcome).
JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

// An object of the group's heap figures; its "heapSize" is what the heap holds, the memory of
// array buffers and long texts included (all of it live just after a full collection).
JS_EXPORT JSObjectRef JSGetMemoryUsageStatistics(JSContextRef ctx);
}

// Three of the engine's own C++ entry points, exported for its embedders. A context group is the
// engine's virtual machine itself (the C API casts one to the other), so `vm` below is the group.
namespace JSC {

class VM {
public:
    // Runs the queued promise jobs until none is left or one is terminated, which drops the rest.
    // Called with the lock held, from a native function that a script called, the jobs run inside
    // that call: the watchdog weighs them with it, where each would otherwise be an entry of its
    // own when the last lock is let go.
    void drainMicrotasks();

private:
    VM() = delete;
};

// Holds the group's lock while it lives (a recursive lock, held by one thread at a time). The
// engine runs the queued promise jobs when the last lock on the group is let go, and not while a
// native callback runs (the engine lets go of every lock around one without running them).
class JSLockHolder {
public:
    explicit JSLockHolder(VM* vm);
    ~JSLockHolder();
    JSLockHolder(const JSLockHolder&) = delete;
    JSLockHolder& operator=(const JSLockHolder&) = delete;

private:
    void* vm_; // the engine's own reference, as its header lays it out
};

inline VM* virtualMachine(JSContextGroupRef group) {
    return reinterpret_cast<VM*>(const_cast<OpaqueJSContextGroup*>(group));
}

// How the engine keeps a text value, from the word after its cell's header: a text made by `+`
// or `concat` stays a rope of its pieces until something needs its characters, and then takes
// its whole length at once (one byte a character when every piece has one); a substring shares
// its base's characters. A text's reference is its cell. Read only from a text value.
struct TextCell {
    bool rope;
    bool substring;
    bool eightBit;
};

inline TextCell textCell(JSValueRef text) {
    const std::uintptr_t fiber = reinterpret_cast<const std::uintptr_t*>(text)[1];
    return {(fiber & 0x1) != 0, (fiber & 0x2) != 0, (fiber & 0x4) != 0};
}

// How the engine keeps an object, from its cell's header: the kind of cell, and how its indexed
// elements are stored (an array keeps a shape of its own per kind of element while it has only
// plain data; an accessor at an index, its own or a prototype's, moves it to a slower storage).
// An object's reference is its cell. Read only from an object value; what the bytes mean is
// looked at once against values of known kinds before it is relied on.
struct ObjectCell {
    std::uint8_t indexing;
    std::uint8_t type;
};

inline ObjectCell objectCell(JSValueRef object) {
    const auto* header = reinterpret_cast<const std::uint8_t*>(object);
    return {header[4], header[5]};
}

} // namespace JSC

namespace WTF {
// Hands the pages the engine's allocator holds free back to the system at once (its scavenger
// does it only in its own time).
void releaseFastMallocFreeMemory();
} // namespace WTF
