#pragma once

#include <memory>
#include <mutex>

namespace platform {

// The time source of run loops, timers and dates: seconds since 1970 as a double. Tests install a manual clock so
// that long timers and time-outs replay without sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
    // A manual clock moves only when told to; run loops then never wait for it in real time.
    virtual bool isManual() const { return false; }

    // The clock everything reads; the system clock unless a test installed another.
    static std::shared_ptr<Clock> current();
    // Installs a clock (null restores the system clock).
    static void setCurrent(std::shared_ptr<Clock> clock);
    // current()->now().
    static double currentTime();
};

// Wall-clock time at start, advancing with the monotonic clock, so dates never run backwards.
class SystemClock : public Clock {
public:
    SystemClock();
    double now() const override;

private:
    double m_wallAtStart;
    double m_steadyAtStart;
};

// Time that moves only through advance(). Advancing walks through every timer date on the way and lets each run
// loop handle what came due before going further, so a day of timers replays in order with no sleeping.
class ManualClock : public Clock {
public:
    explicit ManualClock(double start = 1.0e9);
    double now() const override;
    bool isManual() const override { return true; }

    // Moves time forward by seconds (or to date), stopping at each timer date on the way. Run loops of the calling
    // thread are turned in place; those of other threads that are running are woken and waited for.
    void advance(double seconds);
    void advanceTo(double date);

private:
    friend class RunLoop; // a run loop replaying its own timers moves the time through their dates
    void set(double date);

    mutable std::mutex m_mutex;
    double m_now;
    std::mutex m_advanceMutex; // one advance at a time
};

// Seconds on the monotonic clock, for real-time bounds that no manual clock may stretch.
double steadySeconds();

} // namespace platform
