#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/keyvalueobserving.h"

namespace platform {

// A unit of work for an OperationQueue. Subclasses put the work in main(). A concurrent operation overrides start()
// and isConcurrent(), runs its work wherever it likes, and ends with setExecuting(false) and setFinished(true).
// "isExecuting" and "isFinished" are observable keys.
class Operation : public KeyValueObservable, public std::enable_shared_from_this<Operation> {
public:
    static constexpr int kQueuePriorityVeryLow = -8;
    static constexpr int kQueuePriorityLow = -4;
    static constexpr int kQueuePriorityNormal = 0;
    static constexpr int kQueuePriorityHigh = 4;
    static constexpr int kQueuePriorityVeryHigh = 8;

    Operation() = default;
    ~Operation() override = default;

    // Runs main() unless cancelled, then finishes. Called by the queue on one of its threads.
    virtual void start();
    virtual void main() {}
    virtual bool isConcurrent() const { return false; }
    // Marks the operation cancelled; the work itself decides when to look. One not yet started never runs main().
    virtual void cancel() { m_cancelled = true; }

    bool isCancelled() const { return m_cancelled.load(); }
    bool isExecuting() const { return m_executing.load(); }
    bool isFinished() const { return m_finished.load(); }

    // Among the operations waiting in a queue, higher priorities start first (-8 to 8; others are clamped).
    int queuePriority() const { return m_queuePriority.load(); }
    void setQueuePriority(int priority);
    // Kept for callers; thread priorities have no effect here.
    double threadPriority() const { return m_threadPriority.load(); }
    void setThreadPriority(double priority) { m_threadPriority = priority; }

    // Runs once, on the thread that finishes the operation, after "isFinished" changes.
    void setCompletionBlock(std::function<void()> block);

protected:
    void setExecuting(bool executing);
    void setFinished(bool finished);

private:
    friend class OperationQueue;
    struct QueueLink;

    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_executing{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_completionDone{false};
    std::atomic<int> m_queuePriority{kQueuePriorityNormal};
    std::atomic<double> m_threadPriority{0.5};
    std::mutex m_mutex; // guards the two below
    std::function<void()> m_completionBlock;
    std::function<void()> m_queueFinished; // set by the queue that runs it
    std::uint64_t m_sequence = 0;
};

// An operation running a block.
class BlockOperation : public Operation {
public:
    explicit BlockOperation(std::function<void()> block) : m_block(std::move(block)) {}
    static std::shared_ptr<BlockOperation> blockOperationWithBlock(std::function<void()> block) {
        return std::make_shared<BlockOperation>(std::move(block));
    }
    void main() override {
        if (m_block)
            m_block();
    }

private:
    std::function<void()> m_block;
};

// Runs operations on its own threads, at most maxConcurrentOperationCount at once, the waiting ones highest
// priority first and in the order added among equals. Each worker thread has its own run loop.
//
// Lock order: the queue's lock, then a run loop's; operations are started and finished with no lock held.
class OperationQueue {
public:
    static constexpr int kDefaultMaxConcurrentOperationCount = -1;

    OperationQueue();
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    void setName(const std::string& name);
    std::string name() const;
    void setMaxConcurrentOperationCount(int count);
    int maxConcurrentOperationCount() const;

    // An operation runs on one queue, once; adding it again or to another queue does nothing.
    void addOperation(const std::shared_ptr<Operation>& operation);
    // The operations not yet finished, in the order added.
    std::vector<std::shared_ptr<Operation>> operations() const;
    std::size_t operationCount() const;
    void cancelAllOperations();
    // A suspended queue starts nothing new; running operations go on.
    void setSuspended(bool suspended);
    bool isSuspended() const;

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};

} // namespace platform
