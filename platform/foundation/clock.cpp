#include "platform/foundation/clock.h"

#include <algorithm>
#include <chrono>

#include "platform/foundation/runloop.h"

namespace platform {

namespace {

// Never destroyed: threads that outlive main (operations still running when
// the process exits) go on reading the clock while static objects are torn down.
std::mutex& clockMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<Clock>& installedClock() {
    static auto* clock = new std::shared_ptr<Clock>;
    return *clock;
}

std::shared_ptr<Clock> systemClock() {
    static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *clock;
}

} // namespace

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<Clock> Clock::current() {
    {
        std::lock_guard<std::mutex> lock(clockMutex());
        if (installedClock())
            return installedClock();
    }
    return systemClock();
}

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
    {
        std::lock_guard<std::mutex> lock(clockMutex());
        installedClock() = std::move(clock);
    }
    // Sleeping run loops computed their waits from the old clock.
    RunLoop::wakeAll();
}

double Clock::currentTime() { return current()->now(); }

SystemClock::SystemClock()
    : m_wallAtStart(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()),
      m_steadyAtStart(steadySeconds()) {}

double SystemClock::now() const { return m_wallAtStart + (steadySeconds() - m_steadyAtStart); }

ManualClock::ManualClock(double start) : m_now(start) {}

double ManualClock::now() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

void ManualClock::set(double date) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now = std::max(m_now, date);
}

void ManualClock::advance(double seconds) { advanceTo(now() + seconds); }

void ManualClock::advanceTo(double date) {
    std::lock_guard<std::mutex> advanceLock(m_advanceMutex);
    for (;;) {
        // Whatever is due at the present time runs before time moves on.
        const double present = now();
        RunLoop::settleAll(present, date);
        if (date <= present)
            return;
        set(std::min(RunLoop::earliestTimerDateAfter(present), date));
    }
}

} // namespace platform
