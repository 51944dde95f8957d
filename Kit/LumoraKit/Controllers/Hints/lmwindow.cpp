#include "Kit/LumoraKit/Controllers/Hints/lmwindow.h"

#include <algorithm>

#include "Kit/LumoraKit/Controls/darkener.h"
#include "platform/foundation/clock.h"

using namespace platform::ui;

namespace {
std::shared_ptr<LMWindow>& defaultWindowSlot() {
    static std::shared_ptr<LMWindow> window;
    return window;
}
} // namespace

LMWindow::LMWindow(Rect frame) : Window(frame) {}

std::shared_ptr<LMWindow> LMWindow::defaultWindow() {
    auto& window = defaultWindowSlot();
    if (!window)
        window = std::make_shared<LMWindow>(UIScreenLandscape::boundsPortrait(Screen::main()));
    return window;
}

void LMWindow::cleanupDefaultWindow() { defaultWindowSlot().reset(); }

void LMWindow::registerCallback(const std::shared_ptr<LMWindowDelegate>& callback) {
    if (callback)
        m_callbacks.push_back(callback);
}

void LMWindow::unregisterCallback(const LMWindowDelegate* callback) {
    // One registration goes per call, as an array removes one object.
    auto it = std::find_if(m_callbacks.begin(), m_callbacks.end(), [&](const auto& c) { return c.get() == callback; });
    if (it != m_callbacks.end())
        m_callbacks.erase(it);
}

void LMWindow::sendEvent(const std::vector<TouchEvent>& touches) {
    // A finger goes to what was under it when it began, whatever the callbacks change (a help button they enable
    // again does not get the tap that closed the hints).
    layoutIfNeeded();
    std::vector<Touch> began;
    std::vector<std::shared_ptr<View>> hits(touches.size());
    for (std::size_t i = 0; i < touches.size(); ++i) {
        const TouchEvent& t = touches[i];
        if (t.phase != TouchPhase::Began)
            continue;
        hits[i] = hitTest(t.windowPoint);
        Touch touch;
        touch.windowLocation = touch.previousWindowLocation = t.windowPoint;
        touch.timestamp = t.timestamp != 0 ? t.timestamp : platform::Clock::currentTime();
        touch.identifier = t.finger;
        began.push_back(touch);
    }
    if (!began.empty()) {
        // A callback may unregister itself (or another) while it handles the touches.
        const auto callbacks = m_callbacks;
        for (const auto& callback : callbacks)
            callback->windowHandleTouches(*this, began);
    }
    for (std::size_t i = 0; i < touches.size(); ++i) {
        const TouchEvent& t = touches[i];
        deliverTouch(t.phase, t.windowPoint, t.timestamp, t.finger, t.phase == TouchPhase::Began ? &hits[i] : nullptr);
    }
}

void LMWindow::sendTouch(TouchPhase phase, Point windowPoint, double timestamp, int finger) {
    sendEvent({{phase, windowPoint, timestamp, finger}});
}
