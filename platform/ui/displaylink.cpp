/*
 * Calls a target at a steady multiple of the refresh period by keeping one repeating timer on a
 * run loop. Adding the link to a loop or changing the interval replaces that timer through
 * schedule, and tick filters its firings before passing them on. The mutex guards the mutable
 * state and is released before the target runs.
 */
#include "platform/ui/displaylink.h"

#include <algorithm>

#include "platform/foundation/clock.h"

namespace platform::ui {

DisplayLink::DisplayLink(Target target, double refreshRate)
    : m_target(std::move(target)), m_refreshRate(refreshRate > 0 ? refreshRate : kDefaultRefreshRate) {}

DisplayLink::~DisplayLink() { invalidate(); }

int DisplayLink::frameInterval() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frameInterval;
}

void DisplayLink::setFrameInterval(int interval) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int wanted = std::max(1, interval);
        // An unchanged interval leaves the running timer alone, so its rhythm is not restarted.
        if (wanted == m_frameInterval)
            return;
        m_frameInterval = wanted;
    }
    // Called after the lock is released, because schedule takes the same non-recursive mutex.
    schedule();
}

bool DisplayLink::isPaused() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paused;
}

void DisplayLink::setPaused(bool paused) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paused = paused;
}

bool DisplayLink::isValid() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_valid;
}

double DisplayLink::timestamp() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timestamp;
}

void DisplayLink::addToRunLoop(const std::shared_ptr<RunLoop>& runLoop) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_valid)
            return;
        m_runLoop = runLoop;
    }
    schedule();
}

// A repeating timer on the run loop whose period is the frame interval's worth of refreshes.
void DisplayLink::schedule() {
    std::shared_ptr<Timer> old, timer;
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_valid || !m_runLoop)
            return;
        old = std::move(m_timer);
        // An interval of 2 at 60 refreshes a second gives a period of 2 / 60, about 0.033 seconds.
        timer = Timer::timerWithTimeInterval(m_frameInterval / m_refreshRate, true, [this](Timer& t) { tick(t); });
        m_timer = timer;
        loop = m_runLoop;
    }
    if (old)
        old->invalidate();
    loop->addTimer(timer);
}

void DisplayLink::tick(Timer& timer) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The pointer check drops a firing from a timer that schedule has since replaced.
        if (!m_valid || m_paused || &timer != m_timer.get())
            return;
        m_timestamp = Clock::currentTime();
    }
    // No lock is held here, so the target can call timestamp, setPaused or invalidate without
    // deadlock.
    m_target(*this);
}

void DisplayLink::invalidate() {
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_valid = false;
        timer = std::move(m_timer);
        m_runLoop.reset();
    }
    if (timer)
        timer->invalidate();
}

} // namespace platform::ui
