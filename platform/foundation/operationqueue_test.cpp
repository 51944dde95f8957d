/*
 * Checks how OperationQueue limits, orders, suspends and cancels its operations, and what it does
 * with ones that raise or finish on a thread of their own. Worker threads run the blocks while the
 * test thread polls, so shared results are atomics or guarded by a mutex. Several tests wait for
 * operationCount() to reach zero before reading results: the queue drops an operation only after
 * its work and completion block have run. Blocks capture test locals by reference, so those waits
 * also keep the locals alive long enough.
 */
#include "platform/foundation/operationqueue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/testsupport/foundationtesting.h"

namespace platform {
namespace {

using testing::pumpUntil;

// How the data manager waits for a queue: turning the main run loop in short slices while anything executes.
bool drain(const OperationQueue& queue) {
    // True means that one look found nothing executing, not that the queue is empty: waiting
    // operations do not count. Callers therefore check counts or completions afterwards.
    return pumpUntil([&] {
        // operations() returns a copy holding shared_ptrs, so an operation that finishes during
        // the loop stays alive.
        for (auto& operation : queue.operations())
            if (operation->isExecuting())
                return false;
        RunLoop::current()->runUntilDate(Clock::currentTime() + 0.01);
        return true;
    });
}

// A gate that operations wait at until the test opens it.
class Gate {
public:
    void open() {
        // The flag changes under the lock so that a waiter cannot check it, miss the notification
        // and then sleep. It stays set, so later waiters pass straight through.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

TEST(OperationQueueTest, NoQueueRunsMoreThanItsWidth) {
    constexpr std::array<int, 5> kWidths = {1, 5, 2, 5, 1};
    constexpr int kPerQueue = 2000;
    std::array<OperationQueue, 5> queues;
    std::array<std::atomic<int>, 5> running{}, peak{}, ran{};
    std::atomic<int> completions{0};
    for (int q = 0; q < 5; ++q) {
        queues[q].setMaxConcurrentOperationCount(kWidths[q]);
        for (int i = 0; i < kPerQueue; ++i) {
            auto operation = BlockOperation::blockOperationWithBlock([&, q] {
                const int now = ++running[q];
                int seen = peak[q].load();
                // Raises the peak to now without losing a higher value from another thread. With
                // now 3 and seen 2, if another worker stores 4 first, the exchange fails, seen
                // becomes 4 and the loop ends.
                while (now > seen && !peak[q].compare_exchange_weak(seen, now)) {
                }
                // Yielding while still counted in running gives other workers a chance to overlap,
                // so a breach of the width would show in the peak.
                std::this_thread::yield();
                ++ran[q];
                --running[q];
            });
            operation->setCompletionBlock([&] { ++completions; });
            queues[q].addOperation(operation);
        }
    }
    for (auto& queue : queues)
        ASSERT_TRUE(drain(queue));
    ASSERT_TRUE(pumpUntil([&] { return completions.load() == 5 * kPerQueue; }));
    for (int q = 0; q < 5; ++q) {
        EXPECT_EQ(ran[q].load(), kPerQueue);
        EXPECT_GE(peak[q].load(), 1);
        EXPECT_LE(peak[q].load(), kWidths[q]) << "queue " << q;
        EXPECT_EQ(queues[q].operationCount(), 0u);
    }
}

// Waiting operations start highest priority first and, among equals, in the order added; the same whether the
// queue is held up by running work or by suspension.
TEST(OperationQueueTest, SaturatedQueueStartsByPriority) {
    // Priorities are clamped to -8..8, so 12 ties with the two 8s and -20 with -8. Entries 2, 5
    // and 7 then start in the order added, and entries 1 and 8 come last.
    const std::vector<int> priorities = {0, -8, 8, 4, -4, 8, 0, 12, -20};
    const std::vector<std::string> expected = {"p8#2", "p8#5",  "p8#7",  "p4#3", "p0#0",
                                               "p0#6", "p-4#4", "p-8#1", "p-8#8"};
    for (bool bySuspension : {false, true}) {
        SCOPED_TRACE(bySuspension ? "suspended" : "saturated");
        OperationQueue queue;
        // With one slot, the order in which blocks record themselves is the order in which they
        // were started.
        queue.setMaxConcurrentOperationCount(1);
        Gate gate;
        std::mutex mutex;
        std::vector<std::string> started;
        if (bySuspension) {
            queue.setSuspended(true);
        } else {
            std::atomic<bool> blocking{false};
            queue.addOperation(BlockOperation::blockOperationWithBlock([&] {
                blocking = true;
                gate.wait();
            }));
            // The blocker must hold the only slot before the others are added. Were it still
            // waiting, an operation of priority 8 could overtake it and run before the list was
            // complete.
            while (!blocking)
                std::this_thread::yield();
        }
        for (size_t i = 0; i < priorities.size(); ++i) {
            auto operation = BlockOperation::blockOperationWithBlock([&, i] {
                std::lock_guard<std::mutex> lock(mutex);
                started.push_back("p" + std::to_string(std::clamp(priorities[i], -8, 8)) + "#" + std::to_string(i));
            });
            operation->setQueuePriority(priorities[i]);
            queue.addOperation(operation);
        }
        // Both calls are made in both modes: opening a gate nobody waits at, or resuming a queue
        // that is not suspended, leaves the order alone.
        gate.open();
        queue.setSuspended(false);
        ASSERT_TRUE(pumpUntil([&] { return queue.operationCount() == 0; }));
        EXPECT_EQ(started, expected);
    }
}

// Suspending, cancelling everything and draining leaves nothing running; cancelled operations that never started
// finish without running their work once the queue resumes.
TEST(OperationQueueTest, SuspendCancelAllAndDrainLeaveNothingRunning) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(2);
    std::atomic<int> started{0}, workRan{0}, completions{0};
    std::vector<std::shared_ptr<Operation>> operations;
    for (int i = 0; i < 12; ++i) {
        // The block needs its own operation, which exists only after the block is made, so the
        // holder is filled in before the operation is queued. It is weak because the operation
        // owns the block and the block owns the holder; a shared_ptr would form a cycle and leak.
        auto holder = std::make_shared<std::weak_ptr<Operation>>();
        auto operation = BlockOperation::blockOperationWithBlock([&, holder] {
            ++started;
            while (auto self = holder->lock()) {
                if (self->isCancelled())
                    return;
                std::this_thread::yield();
            }
            ++workRan;
        });
        *holder = operation;
        operation->setCompletionBlock([&] { ++completions; });
        operations.push_back(operation);
        queue.addOperation(operation);
    }
    // Both slots must be taken by running blocks first; an operation cancelled before it starts
    // would never raise started to 2.
    while (started.load() < 2)
        std::this_thread::yield();
    // Suspend before cancelling, or the workers freed by the two cancelled blocks would take the
    // ten waiting operations and finish them too.
    queue.setSuspended(true);
    queue.cancelAllOperations();
    ASSERT_TRUE(drain(queue));
    for (auto& operation : queue.operations())
        EXPECT_FALSE(operation->isExecuting());
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(queue.operationCount(), 10u); // cancelled but never started: they wait for the queue to resume
    for (auto& operation : operations)
        EXPECT_TRUE(operation->isCancelled());

    queue.setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] { return queue.operationCount() == 0; }));
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(workRan.load(), 0);
    // start() finishes a cancelled operation without calling main(), and finishing runs the
    // completion block: 2 that ran plus 10 that did not make 12.
    EXPECT_EQ(completions.load(), 12);
    for (auto& operation : operations)
        EXPECT_TRUE(operation->isFinished());
}

// An operation that runs its work on its own thread keeps its place in the queue's width until it says it has
// finished, and announces "isExecuting" and "isFinished".
class DetachedOperation : public Operation {
public:
    explicit DetachedOperation(Gate& gate) : m_gate(gate) {}
    // Tells the worker not to mark the operation finished when start() returns, which here happens
    // while the work is still going on.
    bool isConcurrent() const override { return true; }
    void start() override {
        setExecuting(true);
        // self keeps the operation alive until the detached thread is done with it.
        // setFinished(true) comes last because it makes the queue release the slot.
        std::thread([self = shared_from_this(), this] {
            m_gate.wait();
            setExecuting(false);
            setFinished(true);
        }).detach();
    }

private:
    Gate& m_gate;
};

TEST(OperationQueueTest, ConcurrentOperationHoldsItsSlotUntilFinished) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    Gate gate;
    auto detached = std::make_shared<DetachedOperation>(gate);
    std::mutex mutex;
    std::vector<std::string> changes;
    for (const char* key : {"isExecuting", "isFinished"})
        detached->addObserverForKeyPath(key, [&](const std::string& keyPath) {
            // Changes arrive on two threads: the worker reports the start, the detached thread the
            // end.
            std::lock_guard<std::mutex> lock(mutex);
            changes.push_back(
                keyPath + "=" +
                std::to_string(keyPath == "isFinished" ? detached->isFinished() : detached->isExecuting()));
        });
    std::atomic<bool> secondRan{false};
    queue.addOperation(detached);
    queue.addOperation(BlockOperation::blockOperationWithBlock([&] { secondRan = true; }));
    ASSERT_TRUE(pumpUntil([&] { return detached->isExecuting(); }));
    // Gives the second operation 20 ms in which it could wrongly start; its absence can only be
    // checked over a span of time.
    RunLoop::current()->runUntilDate(Clock::currentTime() + 0.02);
    EXPECT_FALSE(secondRan.load()) << "started beyond the queue's width";
    gate.open();
    ASSERT_TRUE(pumpUntil([&] { return queue.operationCount() == 0; }));
    EXPECT_TRUE(secondRan.load());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(changes, (std::vector<std::string>{"isExecuting=1", "isExecuting=0", "isFinished=1"}));
}

// Work on a queue thread can use that thread's own run loop, as the HTTP operations do while they wait.
TEST(OperationQueueTest, WorkerThreadsHaveTheirOwnRunLoops) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(2);
    std::mutex mutex;
    std::vector<std::shared_ptr<RunLoop>> loops;
    Gate bothStarted;
    std::atomic<int> started{0};
    for (int i = 0; i < 2; ++i)
        queue.addOperation(BlockOperation::blockOperationWithBlock([&] {
            // The increment returns a distinct value to each block, so exactly one opens the gate.
            // This needs a width of 2: with 1, the first block would wait forever.
            if (++started == 2)
                bothStarted.open();
            bothStarted.wait(); // both at once, so they are on different threads
            auto loop = RunLoop::current();
            bool fired = false;
            performAfterDelay(nullptr, 0.001, [&] {
                fired = true;
                loop->stop();
            });
            loop->run();
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_TRUE(fired);
            // Keeping the shared_ptr holds both loops alive, so different pointers below mean
            // different loops and not a reused address.
            loops.push_back(loop);
        }));
    ASSERT_TRUE(pumpUntil([&] { return queue.operationCount() == 0; }));
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_NE(loops[0], loops[1]);
    EXPECT_NE(loops[0], RunLoop::main());
}

// An exception out of an operation ends that operation, not the worker's thread (and with it the process); the
// queue goes on with the next one.
TEST(OperationQueueTest, AnOperationThatRaisesEndsAloneAndTheQueueGoesOn) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    // The throw leaves start() before it can clear its flags, so the worker catches it and sets
    // executing to false and finished to true itself.
    auto raising = BlockOperation::blockOperationWithBlock([] { throw std::runtime_error("out of descriptors"); });
    std::atomic<bool> ran{false};
    auto next = BlockOperation::blockOperationWithBlock([&] { ran = true; });
    queue.addOperation(raising);
    queue.addOperation(next);
    ASSERT_TRUE(pumpUntil([&] { return raising->isFinished() && next->isFinished(); }));
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(raising->isExecuting());
    EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueueTest, AnOperationRunsOnceOnOneQueue) {
    OperationQueue first, second;
    std::atomic<int> runs{0};
    auto operation = BlockOperation::blockOperationWithBlock([&] { ++runs; });
    // Suspension keeps the operation waiting during the repeated adds. The first add gives it a
    // nonzero sequence number, which makes the later ones return early on either queue.
    first.setSuspended(true);
    first.addOperation(operation);
    second.addOperation(operation);
    first.addOperation(operation);
    EXPECT_EQ(first.operationCount(), 1u);
    EXPECT_EQ(second.operationCount(), 0u);
    first.setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] { return first.operationCount() == 0; }));
    EXPECT_EQ(runs.load(), 1);
}

} // namespace
} // namespace platform
