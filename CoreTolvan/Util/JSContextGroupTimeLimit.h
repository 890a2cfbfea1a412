#pragma once

// JavaScriptCore's watchdog. Debian's library exports these functions but does not ship their
// header (JSContextRefPrivate.h); the declarations below match it, and configuring checks that
// they link (cmake/Dependencies.cmake).
//
// The limit counts the CPU time of each entry into a context of the group from the native
// side. A script that runs out is terminated with the uncatchable exception "JavaScript
// execution terminated."; the context stays usable. Without a callback the engine terminates
// at once; a callback can answer false to let the script run on, but then it must set the limit
// again itself, or the engine never looks at that entry again.

#include <JavaScriptCore/JavaScript.h>

extern "C" {

typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);

JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback, void* context);
JS_EXPORT void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);
}
