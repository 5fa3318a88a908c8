// Declarations of JavaScriptCore functions that the library exports but whose
// private header the Debian package does not ship: the execution time limit
// of a context group and a synchronous full collection. Owned by the script
// package; used only by vm.cpp. The functions follow the library's own rules:
// call them on a thread that holds the group for itself (vm.cpp's group lock).
#pragma once

#include <JavaScriptCore/JavaScript.h>

extern "C" {

// Called on the script's thread when the limit passes; true ends the script.
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);

// Bounds every outermost entry into the group's scripts to `limit` seconds.
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback,
                                                   void* context);
JS_EXPORT void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);

// Collects the whole heap of the context's group before returning.
JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

}  // extern "C"
