#pragma once

// A fixed set of worker threads that run the tasks of one call at a time.
// The calling thread takes tasks too, so a pool of one thread starts none.
// Which worker runs a task is left to chance: a task's result must depend on
// the task alone (each worker index names scratch space of its own), and the
// caller combines the results in task order, so that any number of threads
// gives what one gives.

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "vision/visualtracking/common/thread.h"

namespace orvanta::vision {

class WorkerPool {
public:
    // Task (task index, worker index below threads()).
    using Task = std::function<void(unsigned, unsigned)>;

    // At least one thread; 0 is taken for 1.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned threads() const { return m_threads; }

    // Runs task(0 .. count - 1) and returns when all have ended. The first
    // exception a task throws is rethrown here once every worker has stopped
    // taking tasks; the tasks not yet started then do not run. Not re-entrant.
    void run(unsigned count, const Task& task);

private:
    // Takes tasks of the current call until none is left.
    void work(unsigned worker);
    void helperLoop(unsigned worker);

    const unsigned m_threads;
    Mutex m_mutex;
    Condition m_wake;
    Condition m_idle;
    const Task* m_task = nullptr; // under m_mutex
    unsigned m_count = 0;
    unsigned m_next = 0;
    unsigned m_busy = 0;          // helpers inside the current call
    unsigned long m_generation = 0;
    bool m_stopping = false;
    std::exception_ptr m_failure;
    std::vector<std::unique_ptr<Thread>> m_helpers;
};

} // namespace orvanta::vision
