#pragma once

// What we use of JavaScriptCore beyond its public header. Debian's library exports these functions
// but does not ship their headers (JSContextRefPrivate.h and the like); the declarations below match
// it, and configuring checks that they link (cmake/Dependencies.cmake).

#include <JavaScriptCore/JavaScript.h>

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
}
