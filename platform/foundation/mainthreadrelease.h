#pragma once

#include <memory>
#include <utility>

#include "platform/foundation/runloop.h"

namespace platform {

// Lets go of a reference to an object of the main thread's (a screen, a view) from any thread. When it is the last
// one, the object is destroyed on the main thread, never on a worker that took it for a moment to call it while the
// main thread let it go.
template <typename T> void releaseOnMainThread(std::shared_ptr<T> object) {
    if (!object || RunLoop::isMainThread())
        return;
    RunLoop::main()->perform([held = std::move(object)]() mutable { held.reset(); }, false);
}

} // namespace platform
