/*
 * Applies database changes on one worker thread in two steps: run makes the change, and commit
 * follows once no reader from before that run is left. Queued tasks run in order and commit in the
 * order they ran. A reader's ticket records how many runs had finished when it started, and the
 * worker compares the oldest ticket with the number of commits. With nothing else to do, the
 * worker asks a callback for idle work, in bursts with pauses between them.
 */
#include "vision/visualtracking/matching/hipdatabasemaintainer.h"

namespace orvanta::vision::tracking {

namespace {

enum IdleState { IdleFree = 0, IdlePaced = 1, IdlePaused = 2, IdleExhausted = 3 };

constexpr std::chrono::milliseconds kIdlePause(50);

} // namespace

HIPDatabaseMaintainer::HIPDatabaseMaintainer(HIPDatabaseMaintenanceIdleCallback* callback) : m_idleCallback(callback) {
    m_thread = std::make_unique<Thread>(ThreadFunction{this});
}

HIPDatabaseMaintainer::~HIPDatabaseMaintainer() {
    {
        ScopedLock lock(m_mutex);
        m_stop = true;
        if (m_workerWaiting)
            m_condition.signal();
    }
    m_thread->join();
    m_thread.reset();
}

void HIPDatabaseMaintainer::runTask(const std::shared_ptr<HIPDatabaseMaintenanceTask>& task, int wait) {
    {
        ScopedLock lock(m_mutex);
        m_pending.push_back(task);
        if (m_workerWaiting)
            m_condition.signal();
    }
    // Waiting starts after the lock is released, since the worker needs the mutex to take the
    // task. Only wait == 1 learns of a failure; other callers return once the task is queued.
    if (wait != 1)
        return;
    task->m_done.wait();
    if (task->m_failure)
        throw HIPDatabaseMaintenanceTaskFailure(*task->m_failure);
}

int HIPDatabaseMaintainer::beginAccess() {
    ScopedLock lock(m_mutex);
    const int ticket = m_nextTicket++;
    m_readers[ticket] = m_numRun;
    return ticket;
}

void HIPDatabaseMaintainer::endAccess(int ticket) {
    ScopedLock lock(m_mutex);
    m_readers.erase(ticket);
    if (m_workerWaiting)
        m_condition.signal();
}

void HIPDatabaseMaintainer::runStep(const std::shared_ptr<HIPDatabaseMaintenanceTask>& task, ScopedLock& lock) {
    lock.unlock();
    try {
        task->run();
    } catch (const std::exception& e) {
        // The failure is stored before the post, so a waiting caller sees it. A failed task is
        // neither counted as a run nor committed.
        task->setFailure(e.what());
        task->m_done.post();
        lock.lock();
        return;
    }
    // The run's writes are visible to every ticket taken from now on.
    storeBarrier();
    lock.lock();
    ++m_numRun;
    m_toCommit.push_back(task);
}

void HIPDatabaseMaintainer::waitForWork(ScopedLock& lock) {
    m_workerWaiting = true;
    m_condition.wait(lock);
    m_workerWaiting = false;
}

void HIPDatabaseMaintainer::workerLoop() {
    setCurrentThreadName("DBMaintenance");
    int burstLimit = 0;
    ScopedLock lock(m_mutex);
    while (!m_stop) {
        // Tickets are handed out in order and generations never decrease, so
        // the first held ticket is the oldest.
        const unsigned oldest = m_readers.empty() ? m_numRun : m_readers.begin()->second;
        // m_numRun - m_numCommitted equals the size of m_toCommit. Example: with one run
        // committed, a reader starts at 1 and a second task runs; 1 > 1 is false, so its commit
        // waits. A reader starting later holds 2 and does not block it.
        if (!m_toCommit.empty() && oldest > m_numCommitted) {
            std::shared_ptr<HIPDatabaseMaintenanceTask> task = m_toCommit.front();
            m_toCommit.pop_front();
            ++m_numCommitted;
            lock.unlock();
            task->commit();
            task->m_done.post();
            // Dropped before relocking, so that a last reference is not destroyed under the mutex.
            task.reset();
            lock.lock();
            if (m_idleState == IdleExhausted)
                m_idleState = IdleFree;
            continue;
        }
        if (!m_pending.empty()) {
            std::shared_ptr<HIPDatabaseMaintenanceTask> task = m_pending.front();
            m_pending.pop_front();
            runStep(task, lock);
            if (m_idleState == IdleExhausted)
                m_idleState = IdleFree;
            continue;
        }
        switch (m_idleState) {
        case IdleFree: {
            std::shared_ptr<HIPDatabaseMaintenanceTask> task =
                m_idleCallback ? m_idleCallback->getIdleTask(false, burstLimit) : nullptr;
            if (!task) {
                m_idleState = IdleExhausted;
                break;
            }
            runStep(task, lock);
            if (++m_idleCount >= burstLimit)
                m_idleState = IdlePaced;
            break;
        }
        case IdlePaced:
        case IdlePaused: {
            std::shared_ptr<HIPDatabaseMaintenanceTask> task =
                m_idleCallback ? m_idleCallback->getIdleTask(true, burstLimit) : nullptr;
            if (task) {
                runStep(task, lock);
                break;
            }
            // The deadline is set once on entering the pause, so a signal that wakes the worker
            // early does not lengthen it.
            if (m_idleState == IdlePaced) {
                m_idleDeadline = std::chrono::steady_clock::now() + kIdlePause;
                m_idleState = IdlePaused;
            }
            m_workerWaiting = true;
            const auto now = std::chrono::steady_clock::now();
            if (now < m_idleDeadline)
                m_condition.timedWait(lock, m_idleDeadline - now);
            m_workerWaiting = false;
            if (std::chrono::steady_clock::now() >= m_idleDeadline) {
                m_idleState = IdleFree;
                m_idleCount = 0;
            }
            break;
        }
        default:
            // The worker sleeps here until signalled. A later run or commit sets IdleFree again,
            // so the callback is asked anew.
            waitForWork(lock);
            break;
        }
    }
}

} // namespace orvanta::vision::tracking
