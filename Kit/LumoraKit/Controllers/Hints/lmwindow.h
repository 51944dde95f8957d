#pragma once

// The kit's window: every touch that begins anywhere in it is reported to the registered callbacks before it is
// delivered, so a hint manager hears taps on any control while the control still gets them. Main thread only.

#include <memory>
#include <vector>

#include "platform/ui/window.h"

class LMWindow;

class LMWindowDelegate {
public:
    virtual ~LMWindowDelegate() = default;
    // The touches that began in one event, in window points.
    virtual void windowHandleTouches(LMWindow& window, const std::vector<platform::ui::Touch>& touches) = 0;
};

class LMWindow : public platform::ui::Window {
public:
    explicit LMWindow(platform::ui::Rect frame);

    // The kit's one window, made on first use with the screen's portrait bounds; cleanupDefaultWindow forgets it,
    // so that the next call makes a new one.
    static std::shared_ptr<LMWindow> defaultWindow();
    static void cleanupDefaultWindow();

    const std::vector<std::shared_ptr<LMWindowDelegate>>& callbacks() const { return m_callbacks; }
    // Registered callbacks are held until they unregister.
    void registerCallback(const std::shared_ptr<LMWindowDelegate>& callback);
    void unregisterCallback(const LMWindowDelegate* callback);

    // One event of one or more fingers: the fingers that begin are reported together, then every finger is
    // delivered as usual.
    struct TouchEvent {
        platform::ui::TouchPhase phase = platform::ui::TouchPhase::Began;
        platform::ui::Point windowPoint;
        double timestamp = 0;
        int finger = 0;
    };
    void sendEvent(const std::vector<TouchEvent>& touches);
    // A single finger (the display's pointer) is an event of its own.
    void sendTouch(platform::ui::TouchPhase phase, platform::ui::Point windowPoint, double timestamp = 0,
                   int finger = 0) override;

private:
    std::vector<std::shared_ptr<LMWindowDelegate>> m_callbacks;
};
