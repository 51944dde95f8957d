#pragma once

// A timer in step with the screen's refresh: it calls its target every frameInterval refreshes of a screen that
// refreshes refreshRate times a second (60 by default), on the run loop it was added to, with the time of the
// refresh. Time is platform::Clock's, so a manual clock replays the refreshes in order without waiting.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/foundation/runloop.h"

namespace platform::ui {

class DisplayLink {
public:
    using Target = std::function<void(DisplayLink&)>;
    static constexpr double kDefaultRefreshRate = 60;

    explicit DisplayLink(Target target, double refreshRate = kDefaultRefreshRate);
    ~DisplayLink();
    DisplayLink(const DisplayLink&) = delete;
    DisplayLink& operator=(const DisplayLink&) = delete;

    // Refreshes between two calls; 1 or more (a smaller value is taken as 1). Takes effect at the next call.
    int frameInterval() const;
    void setFrameInterval(int interval);
    // A paused link keeps its schedule but calls nobody.
    bool isPaused() const;
    void setPaused(bool paused);
    // Starts calling the target on runLoop (one run loop at a time; adding again moves it).
    void addToRunLoop(const std::shared_ptr<RunLoop>& runLoop);
    // Stops for good; safe from any thread and from the target.
    void invalidate();
    bool isValid() const;
    // The time of the refresh being handled, and the time between two refreshes.
    double timestamp() const;
    double duration() const { return 1.0 / m_refreshRate; }

private:
    void tick(Timer& timer);
    void schedule();

    Target m_target;
    const double m_refreshRate;
    mutable std::mutex m_mutex;
    int m_frameInterval = 1;
    bool m_paused = false;
    bool m_valid = true;
    double m_timestamp = 0;
    std::shared_ptr<RunLoop> m_runLoop;
    std::shared_ptr<Timer> m_timer;
};

} // namespace platform::ui
