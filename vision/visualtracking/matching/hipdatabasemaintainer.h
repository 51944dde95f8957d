#pragma once

// The maintenance worker of a feature database: the only thread that changes
// the database. Every change is a task with a run step, executed at once, and
// a commit step, delayed until every reader ticket taken before the run has
// been returned; memory readers may still reach is freed only in commits.
//
// Lock order: the maintainer's mutex is never held while a task runs or
// commits, and never together with a database's model mutex.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "vision/visualtracking/common/thread.h"

namespace orvanta::vision::tracking {

class HIPDatabaseMaintenanceTask {
public:
    virtual ~HIPDatabaseMaintenanceTask() = default;
    virtual void run() = 0;
    // Must not throw.
    virtual void commit() = 0;

    void setFailure(const char* message) { m_failure = std::make_unique<std::string>(message); }

    Semaphore m_done;
    std::unique_ptr<std::string> m_failure;
};

class HIPDatabaseMaintenanceTaskFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the worker asks its database for when nothing is queued. Called on the
// worker thread with the maintainer's mutex held: it must not call back into
// the maintainer.
class HIPDatabaseMaintenanceIdleCallback {
public:
    virtual ~HIPDatabaseMaintenanceIdleCallback() = default;
    virtual std::shared_ptr<HIPDatabaseMaintenanceTask> getIdleTask(bool throttled, int& burstLimit) = 0;
};

class HIPDatabaseMaintainer {
public:
    // Starts the "DBMaintenance" worker at once.
    explicit HIPDatabaseMaintainer(HIPDatabaseMaintenanceIdleCallback* callback);
    // Stops and joins the worker; queued tasks are dropped unrun.
    ~HIPDatabaseMaintainer();
    HIPDatabaseMaintainer(const HIPDatabaseMaintainer&) = delete;
    HIPDatabaseMaintainer& operator=(const HIPDatabaseMaintainer&) = delete;

    // Queues the task. With wait 1, returns after its commit, or throws
    // HIPDatabaseMaintenanceTaskFailure right after a failed run.
    void runTask(const std::shared_ptr<HIPDatabaseMaintenanceTask>& task, int wait);

    int beginAccess();
    // A ticket that is not held is ignored.
    void endAccess(int ticket);

private:
    struct ThreadFunction {
        HIPDatabaseMaintainer* maintainer;
        void operator()() const { maintainer->workerLoop(); }
    };

    void workerLoop();
    // Runs the task with the mutex released; on success it waits for commit.
    void runStep(const std::shared_ptr<HIPDatabaseMaintenanceTask>& task, ScopedLock& lock);
    void waitForWork(ScopedLock& lock);

    std::deque<std::shared_ptr<HIPDatabaseMaintenanceTask>> m_pending;
    std::deque<std::shared_ptr<HIPDatabaseMaintenanceTask>> m_toCommit;
    unsigned m_numRun = 0;       // under m_mutex
    unsigned m_numCommitted = 0; // worker only
    std::map<int, unsigned> m_readers;
    int m_nextTicket = 0;
    Mutex m_mutex;
    Condition m_condition;
    bool m_workerWaiting = false;
    bool m_stop = false;
    HIPDatabaseMaintenanceIdleCallback* m_idleCallback;
    int m_idleState = 0;
    int m_idleCount = 0;
    std::chrono::steady_clock::time_point m_idleDeadline;
    std::unique_ptr<Thread> m_thread;
};

} // namespace orvanta::vision::tracking
