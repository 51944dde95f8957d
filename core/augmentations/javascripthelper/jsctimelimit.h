#pragma once

// The engine's library exports a time limit on script execution per context group, but its public headers do not
// declare it. It is declared here, once; configuring the build checks that the library exports it, so a build
// without it cannot happen.

#include <JavaScriptCore/JavaScript.h>

extern "C" {
// Called when a script has run longer than the limit; true stops the script.
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback, void* context);
}
