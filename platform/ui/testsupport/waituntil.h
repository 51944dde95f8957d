#pragma once

// The screens' tests wait for what they check with this.

#include <functional>

#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/window.h"

namespace platform::ui::testing {

// Turns the toolkit until done() holds, for at most seconds of real time, that many times longer in a sanitizer
// build (which runs everything that much slower): a bound on waiting for work to finish, never a figure a test
// checks. Whether done() held.
inline bool waitUntil(const std::function<bool()>& done, double seconds) {
    return Toolkit::pumpUntil(done, seconds * platform::testing::kSanitizerSlowdown);
}

} // namespace platform::ui::testing
