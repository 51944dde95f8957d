/*
 * Hands the tasks of one call to the caller and the helper threads through a shared counter under
 * one mutex. A call publishes its task and raises the generation, which wakes the helpers; the
 * caller works as well, then waits until no helper is busy before it returns or rethrows.
 */
#include "vision/visualtracking/common/workerpool.h"

#include <string>

namespace orvanta::vision {

WorkerPool::WorkerPool(unsigned threads) : m_threads(threads == 0 ? 1 : threads) {
    // Index 0 belongs to the calling thread, so 5 threads means helpers 1 to 4.
    for (unsigned w = 1; w < m_threads; ++w)
        m_helpers.push_back(std::make_unique<Thread>([this, w] { helperLoop(w); }));
}

WorkerPool::~WorkerPool() {
    {
        ScopedLock lock(m_mutex);
        m_stopping = true;
        m_wake.broadcast();
    }
    for (auto& helper : m_helpers)
        helper->join();
}

void WorkerPool::work(unsigned worker) {
    for (;;) {
        unsigned task;
        const Task* run;
        {
            ScopedLock lock(m_mutex);
            if (m_next >= m_count || m_failure)
                return;
            task = m_next++;
            run = m_task;
        }
        try {
            (*run)(task, worker);
        } catch (...) {
            ScopedLock lock(m_mutex);
            if (!m_failure)
                m_failure = std::current_exception();
        }
    }
}

void WorkerPool::helperLoop(unsigned worker) {
    setCurrentThreadName("WorkerPool " + std::to_string(worker));
    unsigned long seen = 0;
    for (;;) {
        {
            ScopedLock lock(m_mutex);
            // Comparing generations lets a helper that was still busy at the broadcast notice the
            // new call, and keeps it from entering the same call twice.
            while (!m_stopping && m_generation == seen)
                m_wake.wait(lock);
            if (m_stopping)
                return;
            seen = m_generation;
            ++m_busy;
        }
        work(worker);
        ScopedLock lock(m_mutex);
        if (--m_busy == 0)
            m_idle.broadcast();
    }
}

void WorkerPool::run(unsigned count, const Task& task) {
    if (count == 0)
        return;
    if (m_helpers.empty() || count == 1) {
        for (unsigned t = 0; t < count; ++t)
            task(t, 0);
        return;
    }
    {
        ScopedLock lock(m_mutex);
        m_task = &task;
        m_count = count;
        m_next = 0;
        m_failure = nullptr;
        ++m_generation;
        m_wake.broadcast();
    }
    work(0);
    std::exception_ptr failure;
    {
        ScopedLock lock(m_mutex);
        // Helpers that woke late find no task left and leave at once.
        while (m_busy > 0)
            m_idle.wait(lock);
        m_task = nullptr;
        // After a failure m_next may still be below the old count. Zeroing the count keeps a late
        // helper from taking a task through the null pointer once m_failure is cleared.
        m_count = 0;
        failure = m_failure;
        m_failure = nullptr;
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace orvanta::vision
