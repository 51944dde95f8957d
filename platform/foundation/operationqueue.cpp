#include "platform/foundation/operationqueue.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace platform {

// ---------------------------------------------------------------------------------------------------------------
// Operation

void Operation::start() {
    if (isFinished() || isExecuting())
        return;
    if (isCancelled()) {
        setFinished(true);
        return;
    }
    setExecuting(true);
    main();
    setExecuting(false);
    setFinished(true);
}

void Operation::setQueuePriority(int priority) {
    m_queuePriority = std::clamp(priority, kQueuePriorityVeryLow, kQueuePriorityVeryHigh);
}

void Operation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_completionBlock = std::move(block);
}

void Operation::setExecuting(bool executing) {
    if (m_executing.exchange(executing) != executing)
        didChangeValueForKey("isExecuting");
}

void Operation::setFinished(bool finished) {
    if (!finished || m_finished.exchange(true))
        return;
    didChangeValueForKey("isFinished");
    if (m_completionDone.exchange(true))
        return;
    std::function<void()> completion;
    std::function<void()> queueFinished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        completion = std::move(m_completionBlock);
        m_completionBlock = nullptr;
        queueFinished = std::move(m_queueFinished);
        m_queueFinished = nullptr;
    }
    if (completion)
        completion();
    // Last: a queue drained by its callers counts the operation until its completion block has run.
    if (queueFinished)
        queueFinished();
}

// ---------------------------------------------------------------------------------------------------------------
// OperationQueue

namespace {
// Set on a queue's worker thread: the queue it works for, and whether it already counts as looking for work.
thread_local const void* t_workerQueue = nullptr;
thread_local bool t_workerSearching = false;
} // namespace

struct OperationQueue::Core : std::enable_shared_from_this<OperationQueue::Core> {
    mutable std::mutex mutex;
    std::string name;
    int maxConcurrent = kDefaultMaxConcurrentOperationCount;
    bool suspended = false;
    std::vector<std::shared_ptr<Operation>> waiting;
    std::vector<std::shared_ptr<Operation>> running; // started, not finished
    int searchingWorkers = 0;                        // threads between operations
    std::uint64_t nextSequence = 1;

    int widthLocked() const {
        if (maxConcurrent > 0)
            return maxConcurrent;
        return 64; // the default leaves room for operations that wait on the network
    }

    // Starts as many worker threads as there are operations that may start now and no thread to take them.
    void pumpLocked() {
        if (suspended)
            return;
        const int free = widthLocked() - static_cast<int>(running.size());
        const int startable = std::min(free, static_cast<int>(waiting.size()));
        for (int i = searchingWorkers; i < startable; ++i) {
            ++searchingWorkers;
            try {
                std::thread([core = shared_from_this()] { core->workerLoop(); }).detach();
            } catch (const std::system_error& error) {
                // Out of threads: the waiting operations start when a running one finishes or another is added.
                --searchingWorkers;
                std::fprintf(stderr, "OperationQueue: cannot start a worker thread: %s\n", error.what());
                break;
            }
        }
    }

    std::shared_ptr<Operation> takeNext() {
        std::lock_guard<std::mutex> lock(mutex);
        if (suspended || waiting.empty() || static_cast<int>(running.size()) >= widthLocked()) {
            --searchingWorkers;
            return nullptr;
        }
        auto best = waiting.begin();
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            const int p = (*it)->queuePriority(), bestP = (*best)->queuePriority();
            if (p > bestP || (p == bestP && (*it)->m_sequence < (*best)->m_sequence))
                best = it;
        }
        auto operation = std::move(*best);
        waiting.erase(best);
        running.push_back(operation);
        --searchingWorkers;
        return operation;
    }

    void workerLoop() {
        t_workerQueue = this;
        while (auto operation = takeNext()) {
            t_workerSearching = false;
            bool raised = false;
            try {
                operation->start();
            } catch (const std::exception& error) {
                raised = true;
                std::fprintf(stderr, "OperationQueue: an operation ended with an exception: %s\n", error.what());
            } catch (...) {
                raised = true;
                std::fprintf(stderr, "OperationQueue: an operation ended with an exception\n");
            }
            // A non-concurrent operation is done when start returns, even if a subclass forgot to say so; one
            // that raised out of start is done whatever it is, as nothing of it runs on.
            if ((raised || !operation->isConcurrent()) && !operation->isFinished()) {
                operation->setExecuting(false);
                operation->setFinished(true);
            }
            operation.reset();
            std::lock_guard<std::mutex> lock(mutex);
            if (!t_workerSearching)
                ++searchingWorkers;
        }
        t_workerQueue = nullptr;
    }

    void finished(Operation* operation) {
        std::lock_guard<std::mutex> lock(mutex);
        auto matches = [operation](const std::shared_ptr<Operation>& o) { return o.get() == operation; };
        std::erase_if(running, matches);
        std::erase_if(waiting, matches);
        // A worker finishing its own operation looks for the next one itself; no new thread is needed for it.
        if (t_workerQueue == this && !t_workerSearching) {
            t_workerSearching = true;
            ++searchingWorkers;
        }
        pumpLocked();
    }
};

OperationQueue::OperationQueue() : m_core(std::make_shared<Core>()) {}

// Operations still queued run on; their threads hold the queue's state.
OperationQueue::~OperationQueue() = default;

void OperationQueue::setName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->name = name;
}

std::string OperationQueue::name() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->name;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->maxConcurrent = count > 0 ? count : kDefaultMaxConcurrentOperationCount;
    m_core->pumpLocked();
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->maxConcurrent;
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
    if (!operation)
        return;
    {
        std::lock_guard<std::mutex> opLock(operation->m_mutex);
        if (operation->m_sequence != 0 || operation->isFinished())
            return;
        std::weak_ptr<Core> core = m_core;
        Operation* raw = operation.get();
        operation->m_queueFinished = [core, raw] {
            if (auto c = core.lock())
                c->finished(raw);
        };
        std::lock_guard<std::mutex> lock(m_core->mutex);
        operation->m_sequence = m_core->nextSequence++;
    }
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->waiting.push_back(operation);
    m_core->pumpLocked();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
    std::vector<std::shared_ptr<Operation>> all;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        all = m_core->running;
        all.insert(all.end(), m_core->waiting.begin(), m_core->waiting.end());
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->m_sequence < b->m_sequence; });
    return all;
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->running.size() + m_core->waiting.size();
}

void OperationQueue::cancelAllOperations() {
    for (auto& operation : operations())
        operation->cancel();
}

void OperationQueue::setSuspended(bool suspended) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->suspended = suspended;
    m_core->pumpLocked();
}

bool OperationQueue::isSuspended() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->suspended;
}

} // namespace platform
