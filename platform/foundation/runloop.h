#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>

namespace platform {

class RunLoop;

// A timer on a run loop: fires its block once or every interval seconds of the current clock. A repeating timer
// that comes due late fires once and resumes on its own schedule; missed firings are skipped.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Block = std::function<void(Timer&)>;

    // A timer first due interval seconds from now, not yet on a run loop (see RunLoop::addTimer).
    static std::shared_ptr<Timer> timerWithTimeInterval(double interval, bool repeats, Block block);
    // The same, scheduled on the current thread's run loop.
    static std::shared_ptr<Timer> scheduledTimerWithTimeInterval(double interval, bool repeats, Block block);

    // Runs the block now, on the calling thread; a one-shot timer is then invalid, a repeating one keeps its dates.
    void fire();
    // Stops the timer for good and releases its block. Safe from any thread and from the block itself.
    void invalidate();
    bool isValid() const { return m_valid.load(); }
    double fireDate() const { return m_fireDate.load(); }
    void setFireDate(double date);
    double timeInterval() const { return m_interval; }

    Timer(double interval, bool repeats, Block block, const void* target);

private:
    friend class RunLoop;

    Block takeBlockCopy();

    const double m_interval;
    const bool m_repeats;
    const void* const m_target; // the owner of a delayed perform, for cancelling by target
    std::atomic<double> m_fireDate{0.0};
    std::atomic<bool> m_valid{true};
    std::uint64_t m_sequence = 0; // ties between equal dates fire in scheduling order
    std::mutex m_mutex;           // guards m_block and m_loop
    Block m_block;
    std::weak_ptr<RunLoop> m_loop;
};

// A thread's event loop: performs sent from other threads, timers, delayed performs and file-descriptor sources,
// on epoll with an eventfd to wake it. Every thread gets one on first use; the main thread's is created with the
// process and turned by whoever runs the main thread (tests pump it).
//
// Lock order: a run loop's lock is the innermost; no callout runs under it.
class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    static constexpr double kDistantFuture = std::numeric_limits<double>::infinity();

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    static std::shared_ptr<RunLoop> current();
    static std::shared_ptr<RunLoop> main();
    static bool isMainThread();
    // Whether this is the calling thread's run loop.
    bool isCurrent() const;

    // Runs until stop().
    void run();
    // Runs until the current clock reaches limitDate or stop() is called. A slice also ends once its length has
    // passed in real time, so callers polling in short slices never hang on a manual clock.
    void runUntilDate(double limitDate);
    // Handles what is ready, waiting at most maxWaitSeconds of real time for something; returns whether anything
    // was handled. For pumping a loop in tests.
    bool runOnce(double maxWaitSeconds);
    // Makes the innermost run call of this loop return; does nothing when the loop is not running.
    void stop();

    // Runs block on this loop's thread. Waiting for a perform to the calling thread's own loop runs it in place; a
    // waiting perform to a loop whose thread has ended is dropped. An exception from a waited-for block is raised
    // again in the waiting thread.
    void perform(std::function<void()> block, bool waitUntilDone);
    // Runs block on this loop after delay seconds, tagged with target for cancelPerformRequestsWithTarget.
    void performAfterDelay(double delay, std::function<void()> block, const void* target = nullptr);
    // Cancels the delayed performs of target that have not run yet.
    void cancelPerformRequestsWithTarget(const void* target);

    // Calls handler with the epoll events whenever fd is ready. Remove the source before closing fd.
    using SourceId = std::uint64_t;
    SourceId addFileDescriptor(int fd, std::uint32_t events, std::function<void(std::uint32_t)> handler);
    void removeSource(SourceId id);

    void addTimer(const std::shared_ptr<Timer>& timer);

    // A descriptor that turns readable whenever this loop has a perform or a ready source waiting, so that another
    // event loop (GLib's on the main thread) can poll it and turn this loop with runOnce(0).
    int pollDescriptor() const { return m_epoll; }

    // For the clock: wake every loop; let every loop handle what is due at now (a loop alone in having work may
    // replay its own timers up to the next date of any other loop, at most to limitDate); the first timer date
    // after now, leaving out the timers of one loop.
    static void wakeAll();
    static void settleAll(double now, double limitDate);
    static double earliestTimerDateAfter(double now, const RunLoop* leftOut = nullptr);

    // Used by current() and main() only.
    explicit RunLoop(pid_t ownerThread);

private:
    struct WaitState;
    struct PendingPerform {
        std::function<void()> block;
        std::shared_ptr<WaitState> wait;
    };
    struct Source {
        int fd;
        std::function<void(std::uint32_t)> handler;
        std::atomic<bool> alive{true};
    };
    struct RunScope;
    friend class Timer;
    friend struct ThreadRunLoopHolder;

    void wake();
    void threadEnded();
    void runBounded(double limitDate, double realDeadline);
    bool iterate(double limitDate, double realDeadline);
    bool fireDueTimers();
    bool runPendingPerforms();
    bool handleEvents(int timeoutMs);
    double earliestTimerDateLocked() const;
    bool hasDueWork(double now);
    bool isSettled(double now);
    bool replayOwnTimers();
    void abandonPendingLocked();

    const pid_t m_owner;
    int m_epoll = -1;
    int m_eventFd = -1;

    mutable std::mutex m_mutex;
    std::deque<PendingPerform> m_performs;
    std::vector<std::shared_ptr<Timer>> m_timers;
    std::map<SourceId, std::shared_ptr<Source>> m_sources;
    SourceId m_nextSourceId = 1;
    std::uint64_t m_nextTimerSequence = 1;
    int m_runDepth = 0;
    bool m_stopRequested = false;
    bool m_sleeping = false;
    bool m_threadEnded = false;
    double m_wakeDate = kDistantFuture; // while sleeping: the clock date it waits for
    // Granted by a settling manual clock: this loop may move the clock through its own timer dates up to this date
    // as long as nothing happens elsewhere (no perform, no timer added or moved anywhere).
    double m_replayLimit = -kDistantFuture;
    std::uint64_t m_replayActivity = 0;
    std::uint64_t m_replayEpoch = 0;
};

// performSelectorOnMainThread: the main run loop's perform.
void performOnMainThread(std::function<void()> block, bool waitUntilDone);
// performSelectorInBackground: the block on a new detached thread (which has its own run loop).
void performInBackground(std::function<void()> block);
// performSelector:afterDelay: on the current thread's run loop, and its cancellation.
void performAfterDelay(const void* target, double delay, std::function<void()> block);
void cancelPreviousPerformRequestsWithTarget(const void* target);
// dispatch_after on the main queue.
void dispatchAfter(double delay, std::function<void()> block);
// Thread priorities have no effect here.
inline void setThreadPriority(double) {}

} // namespace platform
