/*
 * Runs timers, queued blocks and file descriptor handlers on the thread that owns each loop,
 * sleeping in epoll between them. Other threads add work under the loop's mutex and then write to
 * an eventfd, which ends the sleep. Each turn fires due timers, runs queued blocks, and then polls
 * or waits for descriptors. Loops also record whether they sleep and until which date, so that
 * settleAll can wait until the loops have no work due at a manual clock's time. Blocks and
 * handlers are called with the loop's mutex released, so they may call back into the loop.
 */
#include "platform/foundation/runloop.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/foundation/clock.h"

namespace platform {

namespace {

// Cached per thread, so the system call is made once for each.
pid_t currentThreadId() {
    thread_local const pid_t tid = gettid();
    return tid;
}

// Every live run loop, so that a manual clock can wake and wait for them.
std::mutex g_registryMutex;
// Weak, so being listed does not keep a loop alive after its thread has ended.
std::vector<std::weak_ptr<RunLoop>> g_registry;

// Returns strong pointers, so the loops stay valid after the registry lock is released.
std::vector<std::shared_ptr<RunLoop>> registeredLoops() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    std::vector<std::shared_ptr<RunLoop>> loops;
    loops.reserve(g_registry.size());
    for (auto& weak : g_registry)
        if (auto loop = weak.lock())
            loops.push_back(std::move(loop));
    return loops;
}

std::shared_ptr<RunLoop> makeRegisteredLoop(pid_t owner) {
    auto loop = std::make_shared<RunLoop>(owner);
    std::lock_guard<std::mutex> lock(g_registryMutex);
    // Dropping dead entries here keeps the list from growing as threads come and go.
    std::erase_if(g_registry, [](const std::weak_ptr<RunLoop>& weak) { return weak.expired(); });
    g_registry.push_back(loop);
    return loop;
}

// While a manual clock settles, loops report going to sleep and new performs here.
std::atomic<int> g_settling{0};
std::mutex g_settleMutex;
std::condition_variable g_settleCv;

// Counts performs sent and timers added or moved anywhere: a loop replaying its own timers stops when it changes.
std::atomic<std::uint64_t> g_activity{0};
// Changes after every settling, so that a replay grant is never used by a later one.
std::atomic<std::uint64_t> g_settleEpoch{1};

// The settler checks the loops while holding g_settleMutex and then waits, so taking it here keeps
// a notification from falling between check and wait. The settler also takes loop mutexes under
// it; call this with no loop mutex held, or the two orders can deadlock.
void notifySettler() {
    if (g_settling.load() == 0)
        return;
    std::lock_guard<std::mutex> lock(g_settleMutex);
    g_settleCv.notify_all();
}

int timeoutMilliseconds(double seconds) {
    // Written as a negation so that NaN gives 0 as well as zero and negative values.
    if (!(seconds > 0))
        return 0;
    // Keeps the conversion to int in range. A longer wait just wakes after an hour and is computed
    // again by the next turn.
    if (seconds > 3600)
        return 3600 * 1000;
    // Rounded up so that a short remainder still sleeps: 0.0004 s becomes 1 ms, where 0 would spin
    // until the date is reached.
    return static_cast<int>(std::ceil(seconds * 1000.0));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Timer

Timer::Timer(double interval, bool repeats, Block block, const void* target)
    : m_interval(std::max(0.0, interval)), m_repeats(repeats), m_target(target), m_block(std::move(block)) {
    // Counted from creation, not from the moment the timer is added to a loop.
    m_fireDate = Clock::currentTime() + m_interval;
}

std::shared_ptr<Timer> Timer::timerWithTimeInterval(double interval, bool repeats, Block block) {
    return std::make_shared<Timer>(interval, repeats, std::move(block), nullptr);
}

std::shared_ptr<Timer> Timer::scheduledTimerWithTimeInterval(double interval, bool repeats, Block block) {
    auto timer = timerWithTimeInterval(interval, repeats, std::move(block));
    // The calling thread's loop, so the timer fires only while that thread runs it.
    RunLoop::current()->addTimer(timer);
    return timer;
}

// Callers run a copy, so the block may invalidate its own timer without destroying the function
// being executed.
Timer::Block Timer::takeBlockCopy() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_block;
}

void Timer::fire() {
    if (!m_valid.load())
        return;
    // Copied before invalidate(), which empties m_block. A one-shot timer is therefore already
    // invalid while its block runs.
    Block block = takeBlockCopy();
    if (!m_repeats)
        invalidate();
    if (block)
        block(*this);
}

void Timer::invalidate() {
    // The timer stays in its loop's list, skipped as invalid, until the next fireDueTimers erases
    // it.
    Block released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_valid = false;
        released = std::move(m_block);
        m_block = nullptr;
    }
    // The block (and whatever it holds) goes outside the lock.
}

void Timer::setFireDate(double date) {
    m_fireDate = date;
    g_activity.fetch_add(1);
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        loop = m_loop.lock();
    }
    if (loop) {
        {
            std::lock_guard<std::mutex> lock(loop->m_mutex);
            // isSettled compares m_wakeDate with the clock. If a loop sleeps until 50 and a timer
            // moves to 20, the lower date shows at time 30 that work is due, even before the loop
            // has woken. A later date leaves the value alone; the loop recomputes it when woken.
            loop->m_wakeDate = std::min(loop->m_wakeDate, date);
        }
        loop->wake();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// RunLoop: creation and thread binding

// Owns the run loop of a thread other than main and tells it when the thread ends.
struct ThreadRunLoopHolder {
    std::shared_ptr<RunLoop> loop;
    ~ThreadRunLoopHolder() {
        // Others may still hold the loop after its thread is gone, so it has to be told to refuse
        // further work.
        if (loop)
            loop->threadEnded();
    }
};

RunLoop::RunLoop(pid_t ownerThread) : m_owner(ownerThread) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_eventFd < 0)
        throw std::system_error(errno, std::generic_category(), "run loop");
    epoll_event event{};
    event.events = EPOLLIN;
    // The eventfd stays readable until handleEvents reads it, so a wake sent before the loop
    // sleeps is not lost.
    event.data.u64 = 0; // source ids start at 1
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_eventFd, &event) != 0)
        throw std::system_error(errno, std::generic_category(), "run loop");
}

RunLoop::~RunLoop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        abandonPendingLocked();
    }
    for (auto& timer : m_timers) {
        std::lock_guard<std::mutex> lock(timer->m_mutex);
        timer->m_loop.reset();
    }
    close(m_eventFd);
    close(m_epoll);
}

// On Linux the main thread's id equals the process id.
bool RunLoop::isMainThread() { return currentThreadId() == getpid(); }

std::shared_ptr<RunLoop> RunLoop::main() {
    // Never destroyed: detached threads may still send work to main while the process exits.
    static auto* loop = new std::shared_ptr<RunLoop>(makeRegisteredLoop(getpid()));
    return *loop;
}

std::shared_ptr<RunLoop> RunLoop::current() {
    if (isMainThread())
        return main();
    thread_local ThreadRunLoopHolder holder;
    if (!holder.loop)
        holder.loop = makeRegisteredLoop(currentThreadId());
    return holder.loop;
}

bool RunLoop::isCurrent() const { return m_owner == currentThreadId(); }

void RunLoop::threadEnded() {
    std::vector<std::shared_ptr<Timer>> timers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the same lock that empties the queue, so a later perform or addTimer sees it
        // and adds nothing.
        m_threadEnded = true;
        abandonPendingLocked();
        timers.swap(m_timers);
    }
    // Invalidated outside the lock, because freeing a block can run destructors that call this
    // loop.
    for (auto& timer : timers)
        timer->invalidate();
    notifySettler();
}

// ---------------------------------------------------------------------------------------------------------------
// Performs

struct RunLoop::WaitState {
    // Shared by the waiting caller and the queued entry. A null exception means the block returned
    // normally or was abandoned.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr exception;

    void finish(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        exception = std::move(e);
        cv.notify_all();
    }
};

// The caller holds m_mutex. Waiting threads are released without an exception, so their perform
// returns although the block did not run.
void RunLoop::abandonPendingLocked() {
    for (auto& pending : m_performs)
        if (pending.wait)
            pending.wait->finish(nullptr);
    m_performs.clear();
}

void RunLoop::wake() {
    const std::uint64_t one = 1;
    // A full counter still leaves the descriptor readable, which is all a wake needs.
    [[maybe_unused]] auto written = write(m_eventFd, &one, sizeof one);
}

void RunLoop::perform(std::function<void()> block, bool waitUntilDone) {
    // Waiting for one's own loop would deadlock, so the block runs at once, ahead of those already
    // queued.
    if (waitUntilDone && isCurrent()) {
        block();
        return;
    }
    std::shared_ptr<WaitState> wait = waitUntilDone ? std::make_shared<WaitState>() : nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_threadEnded)
            return;
        m_performs.push_back({std::move(block), wait});
        // A loop with new work must not pass for asleep while it has yet to wake.
        m_sleeping = false;
    }
    g_activity.fetch_add(1);
    wake();
    notifySettler();
    if (!wait)
        return;
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->cv.wait(lock, [&] { return wait->done; });
    // An exception from the block is carried to the thread that asked for it, not thrown through
    // the loop.
    if (wait->exception)
        std::rethrow_exception(wait->exception);
}

bool RunLoop::runPendingPerforms() {
    size_t count;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        count = m_performs.size();
    }
    // Only what was there when this pass began, so a stream of new performs cannot starve the timers.
    for (size_t i = 0; i < count; ++i) {
        PendingPerform pending;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A block may run this loop itself and take the remaining entries, leaving fewer than
            // were counted.
            if (m_performs.empty())
                return i > 0;
            pending = std::move(m_performs.front());
            m_performs.pop_front();
        }
        // With nobody waiting, an exception leaves through the run call of this loop.
        if (!pending.wait) {
            pending.block();
            continue;
        }
        std::exception_ptr exception;
        try {
            pending.block();
        } catch (...) {
            exception = std::current_exception();
        }
        pending.wait->finish(std::move(exception));
    }
    return count > 0;
}

void RunLoop::performAfterDelay(double delay, std::function<void()> block, const void* target) {
    // The target is only a tag compared by cancelPerformRequestsWithTarget; it is neither owned
    // nor dereferenced here.
    auto timer = std::make_shared<Timer>(
        delay, false, [block = std::move(block)](Timer&) { block(); }, target);
    addTimer(timer);
}

void RunLoop::cancelPerformRequestsWithTarget(const void* target) {
    std::vector<std::shared_ptr<Timer>> cancelled;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Untargeted timers carry null, so a null target is made to match nothing instead of
        // cancelling them all.
        for (auto& timer : m_timers)
            if (timer->m_target == target && target != nullptr)
                cancelled.push_back(timer);
    }
    for (auto& timer : cancelled)
        timer->invalidate();
}

void performOnMainThread(std::function<void()> block, bool waitUntilDone) {
    RunLoop::main()->perform(std::move(block), waitUntilDone);
}

// An exception that escapes the block on this thread ends the process.
void performInBackground(std::function<void()> block) { std::thread(std::move(block)).detach(); }

void performAfterDelay(const void* target, double delay, std::function<void()> block) {
    RunLoop::current()->performAfterDelay(delay, std::move(block), target);
}

void cancelPreviousPerformRequestsWithTarget(const void* target) {
    // Reaches only the calling thread's loop, so cancel on the thread that made the request.
    RunLoop::current()->cancelPerformRequestsWithTarget(target);
}

void dispatchAfter(double delay, std::function<void()> block) {
    RunLoop::main()->performAfterDelay(delay, std::move(block));
}

// ---------------------------------------------------------------------------------------------------------------
// Timers and sources

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer) {
    if (!timer || !timer->isValid())
        return;
    {
        // The timer is claimed under its own lock first, so two loops cannot both take it; adding
        // it again to the same live loop also does nothing.
        std::lock_guard<std::mutex> timerLock(timer->m_mutex);
        if (timer->m_loop.lock())
            return; // a timer lives on one run loop
        timer->m_loop = weak_from_this();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_threadEnded)
            return;
        // Settles the order of timers with equal fire dates: the one added first fires first.
        timer->m_sequence = m_nextTimerSequence++;
        m_timers.push_back(timer);
        m_wakeDate = std::min(m_wakeDate, timer->fireDate());
    }
    g_activity.fetch_add(1);
    wake();
    notifySettler();
}

double RunLoop::earliestTimerDateLocked() const {
    double earliest = kDistantFuture;
    for (auto& timer : m_timers)
        if (timer->isValid())
            earliest = std::min(earliest, timer->fireDate());
    return earliest;
}

bool RunLoop::fireDueTimers() {
    // Read once for the whole pass. Timers added by a callout are not in the list collected below
    // and wait for a later pass.
    const double now = Clock::currentTime();
    struct Due {
        double date;
        std::uint64_t sequence;
        std::shared_ptr<Timer> timer;
    };
    std::vector<Due> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase_if(m_timers, [](const std::shared_ptr<Timer>& t) { return !t->isValid(); });
        for (auto& timer : m_timers) {
            const double date = timer->fireDate();
            if (date <= now)
                due.push_back({date, timer->m_sequence, timer});
        }
    }
    // Dates as they were read: another thread may move a timer meanwhile.
    std::sort(due.begin(), due.end(),
              [](const Due& a, const Due& b) { return a.date != b.date ? a.date < b.date : a.sequence < b.sequence; });
    bool fired = false;
    for (auto& [ignored, sequence, timer] : due) {
        const double date = timer->fireDate();
        if (!timer->isValid() || date > now)
            continue; // invalidated or moved by an earlier callout
        if (timer->m_repeats && timer->m_interval > 0) {
            // The next date on the timer's own schedule after now; dates already passed are skipped.
            const double periods = std::floor((now - date) / timer->m_interval) + 1;
            // With interval 10, date 100 and now 125, floor(2.5) + 1 = 3 periods give 130,
            // skipping 110 and 120. Set before the block runs, so the block may still choose
            // another date, and without setFireDate, so that a replay is not ended by its own
            // timers.
            timer->m_fireDate = date + periods * timer->m_interval;
        }
        Timer::Block block = timer->takeBlockCopy();
        // A repeating timer with interval 0 fires once like a one-shot; its date would otherwise
        // stay due forever.
        if (!timer->m_repeats || !(timer->m_interval > 0))
            timer->invalidate();
        if (block) {
            block(*timer);
            fired = true;
        }
    }
    return fired;
}

RunLoop::SourceId RunLoop::addFileDescriptor(int fd, std::uint32_t events, std::function<void(std::uint32_t)> handler) {
    auto source = std::make_shared<Source>();
    source->fd = fd;
    source->handler = std::move(handler);
    // Held over both steps, so an event that arrives at once waits for the lookup in handleEvents
    // until the source is in the map. The descriptor is still the caller's to close.
    std::lock_guard<std::mutex> lock(m_mutex);
    const SourceId id = m_nextSourceId++;
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    // 0 is a usable failure value because the ids given out start at 1.
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        return 0;
    m_sources.emplace(id, std::move(source));
    return id;
}

void RunLoop::removeSource(SourceId id) {
    std::shared_ptr<Source> source;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_sources.find(id);
        if (it == m_sources.end())
            return;
        source = std::move(it->second);
        m_sources.erase(it);
        // Stops a handler that handleEvents has already looked up but not yet called. The source
        // itself is freed after the lock is released.
        source->alive = false;
        // Uses the descriptor number, so remove the source before closing the descriptor.
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, source->fd, nullptr);
    }
}

bool RunLoop::handleEvents(int timeoutMs) {
    epoll_event events[32];
    int count = epoll_wait(m_epoll, events, 32, timeoutMs);
    if (count < 0)
        return false; // EINTR: the caller loops
    bool handled = false;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == 0) {
            std::uint64_t value;
            // Resets the counter, so many wakes cost one turn. A wake alone does not count as
            // handled work.
            [[maybe_unused]] auto ignored = read(m_eventFd, &value, sizeof value);
            continue;
        }
        // The strong reference keeps the handler alive when it removes its own source.
        std::shared_ptr<Source> source;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_sources.find(events[i].data.u64);
            if (it != m_sources.end())
                source = it->second;
        }
        if (source && source->alive.load()) {
            source->handler(events[i].events);
            handled = true;
        }
    }
    return handled;
}

// ---------------------------------------------------------------------------------------------------------------
// Running

bool RunLoop::iterate(double limitDate, double realDeadline) {
    bool handled = fireDueTimers();
    handled = runPendingPerforms() || handled;
    handled = replayOwnTimers() || handled;

    // Stays 0 when this turn already did something, so descriptors are polled without delaying the
    // next turn.
    int timeoutMs = 0;
    bool sleeping = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // perform queues under this same mutex and wakes afterwards: its entry is either seen here
        // or its wake makes epoll_wait return.
        if (!handled && !m_stopRequested && m_performs.empty()) {
            auto clock = Clock::current();
            const double nextDate = std::min(earliestTimerDateLocked(), limitDate);
            double wait = realDeadline - steadySeconds();
            // A manual clock does not advance with real time, so only the real deadline bounds the
            // sleep then. Otherwise the nearer limit wins: a deadline 5 s away and a timer due in
            // 0.2 s give 200 ms.
            if (!clock->isManual())
                wait = std::min(wait, nextDate - clock->now());
            timeoutMs = std::isinf(wait) ? -1 : timeoutMilliseconds(wait);
            if (timeoutMs != 0) {
                m_sleeping = true;
                // Includes limitDate, so a loop whose run should end at the clock's new time does
                // not count as settled.
                m_wakeDate = nextDate;
                sleeping = true;
            }
        }
    }
    if (sleeping)
        notifySettler();
    handled = handleEvents(timeoutMs) || handled;
    if (sleeping) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sleeping = false;
    }
    return handled;
}

// Counts a run call of this loop, for stop() and the clock, however the call ends.
struct RunLoop::RunScope {
    RunLoop& loop;
    explicit RunScope(RunLoop& l) : loop(l) {
        std::lock_guard<std::mutex> lock(loop.m_mutex);
        ++loop.m_runDepth;
    }
    ~RunScope() {
        {
            std::lock_guard<std::mutex> lock(loop.m_mutex);
            // A request left over when the outermost run ends must not stop the next one.
            if (--loop.m_runDepth == 0)
                loop.m_stopRequested = false;
        }
        notifySettler();
    }
    // Takes a pending stop request.
    bool stopRequested() {
        std::lock_guard<std::mutex> lock(loop.m_mutex);
        // Taking the request ends one run only: with nested runs the inner one stops and the outer
        // goes on.
        return std::exchange(loop.m_stopRequested, false);
    }
};

void RunLoop::runBounded(double limitDate, double realDeadline) {
    RunScope scope(*this);
    for (bool first = true; !scope.stopRequested(); first = false) {
        // Skipped on the first turn, so a limit already in the past still lets due work run once.
        if (!first && (Clock::currentTime() >= limitDate || steadySeconds() >= realDeadline))
            break;
        iterate(limitDate, realDeadline);
    }
}

void RunLoop::run() { runBounded(kDistantFuture, kDistantFuture); }

void RunLoop::runUntilDate(double limitDate) {
    const double length = limitDate - Clock::currentTime();
    // The length is also measured in real time, so the run ends even if a manual clock stands
    // still. At clock 100 with limit 103 it lasts at most about 3 real seconds, plus the time
    // callouts take.
    runBounded(limitDate, std::isinf(length) ? kDistantFuture : steadySeconds() + std::max(0.0, length));
}

bool RunLoop::runOnce(double maxWaitSeconds) {
    const double realDeadline = steadySeconds() + std::max(0.0, maxWaitSeconds);
    RunScope scope(*this);
    bool handled = false;
    // A turn can end with nothing handled, after a bare wake or an interrupted wait, so it is
    // repeated until the deadline.
    do {
        handled = iterate(kDistantFuture, realDeadline);
    } while (!handled && steadySeconds() < realDeadline);
    return handled;
}

void RunLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With no run in progress the request is dropped, not saved for a later run.
        if (m_runDepth == 0)
            return;
        m_stopRequested = true;
    }
    wake();
}

// ---------------------------------------------------------------------------------------------------------------
// Manual clock support

void RunLoop::wakeAll() {
    for (auto& loop : registeredLoops())
        loop->wake();
}

double RunLoop::earliestTimerDateAfter(double now, const RunLoop* leftOut) {
    double earliest = kDistantFuture;
    for (auto& loop : registeredLoops()) {
        if (loop.get() == leftOut)
            continue;
        std::lock_guard<std::mutex> lock(loop->m_mutex);
        for (auto& timer : loop->m_timers) {
            const double date = timer->fireDate();
            if (timer->isValid() && date > now)
                earliest = std::min(earliest, date);
        }
    }
    return earliest;
}

bool RunLoop::hasDueWork(double now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_performs.empty() || earliestTimerDateLocked() <= now;
}

bool RunLoop::isSettled(double now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_runDepth == 0 || m_threadEnded)
        return true; // nobody turns it now; its work waits for its next run
    // m_sleeping stays true for a moment after a wake, until the loop gets the mutex again. The
    // queue and the wake date reveal work that arrived in that time.
    return m_sleeping && m_performs.empty() && m_wakeDate > now;
}

bool RunLoop::replayOwnTimers() {
    auto clock = Clock::current();
    if (!clock->isManual())
        return false;
    // Relies on isManual() being true for ManualClock objects only.
    auto* manual = static_cast<ManualClock*>(clock.get());
    bool fired = false;
    for (;;) {
        double next;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // This value means that no replay has been granted.
            if (m_replayLimit == -kDistantFuture)
                return fired;
            next = earliestTimerDateLocked();
            // The grant ends with the settling that gave it, on activity anywhere, on a queued
            // block, or when the next timer lies past the limit.
            if (m_replayEpoch != g_settleEpoch.load() || m_replayActivity != g_activity.load() || !m_performs.empty() ||
                next > m_replayLimit) {
                m_replayLimit = -kDistantFuture;
                return fired;
            }
        }
        // The loop moves the clock itself. With limit 30 and a repeating timer at 15 with interval
        // 5, it fires at 15, 20, 25 and 30; then 35 is past the limit and the grant is cleared.
        manual->set(next);
        fired = fireDueTimers() || fired;
    }
}

void RunLoop::settleAll(double now, double limitDate) {
    // Makes notifySettler do its work. It is a counter, so settlings may overlap.
    g_settling.fetch_add(1);
    for (;;) {
        auto loops = registeredLoops();
        // Loops of this thread cannot be waited for: turn them here.
        bool ownWork = false;
        for (auto& loop : loops) {
            if (!loop->isCurrent())
                continue;
            // A real deadline of now makes the timeout 0, so these turns do not block the settling
            // thread.
            while (loop->hasDueWork(now))
                loop->iterate(now, steadySeconds());
        }
        std::shared_ptr<RunLoop> unsettled;
        int unsettledCount = 0;
        for (auto& loop : loops) {
            if (loop->isCurrent()) {
                ownWork = ownWork || loop->hasDueWork(now);
            } else if (!loop->isSettled(now)) {
                ++unsettledCount;
                unsettled = loop;
            }
        }
        if (unsettledCount == 0 && !ownWork)
            break;
        // With exactly one busy loop there is no other loop whose work could be overtaken. The
        // limit stops it at the first later timer of the others, so firing order across loops is
        // kept.
        if (unsettledCount == 1 && !ownWork && limitDate > now) {
            // Alone in having work: it may run on through its own timers without a hand-over per firing.
            const double limit = std::min(limitDate, earliestTimerDateAfter(now, unsettled.get()));
            std::lock_guard<std::mutex> lock(unsettled->m_mutex);
            unsettled->m_replayLimit = limit;
            // Taken at the time of the grant; a later perform or timer change makes the values
            // differ and ends the replay.
            unsettled->m_replayActivity = g_activity.load();
            unsettled->m_replayEpoch = g_settleEpoch.load();
        }
        for (auto& loop : loops)
            if (!loop->isCurrent() && !loop->isSettled(now))
                loop->wake();
        // The loops are checked again under the mutex notifySettler takes, so a change after this
        // check still ends the wait below.
        std::unique_lock<std::mutex> lock(g_settleMutex);
        bool settled = true;
        for (auto& loop : loops) {
            if (loop->isCurrent() ? loop->hasDueWork(now) : !loop->isSettled(now)) {
                settled = false;
                break;
            }
        }
        if (settled)
            break;
        // The short limit also catches changes that send no notification, such as a timer being
        // invalidated.
        g_settleCv.wait_for(lock, std::chrono::milliseconds(1));
    }
    // Voids a grant that was not used up before the next settling can begin.
    g_settleEpoch.fetch_add(1);
    g_settling.fetch_sub(1);
}

} // namespace platform
