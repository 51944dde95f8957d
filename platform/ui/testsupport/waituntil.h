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

// Whether a touch at p, in view's own coordinates, would reach view now: the window laid out first, as a touch lays
// it out before it looks for its view, the view is in the window and not covered by another view that takes touches.
// A test waits for this before it clicks, so that a layout or a fading cover still to come under load cannot take
// the click.
inline bool touchReaches(Window& window, const View& view, Point p) {
    window.layoutIfNeeded();
    if (view.window() != &window)
        return false;
    // A view that takes no touches of its own (a label, a disabled control) passes them to the nearest one above it
    // that does.
    const View* target = &view;
    while (target && !target->isUserInteractionEnabled())
        target = target->superview();
    const auto hit = window.hitTest(view.convertPointToView(p, &window));
    for (const View* v = hit.get(); v; v = v->superview())
        if (v == target)
            return true;
    return false;
}

} // namespace platform::ui::testing
