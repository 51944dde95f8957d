/*
 * Exercises the threading wrappers with real threads, mostly by having a worker change locals that
 * the test captured by reference. Semaphores, conditions or a join fix the order, so an
 * expectation reads those locals under the lock, after a post or once the worker has ended. Those
 * locals have to outlive the worker, so they are declared before it. Thread names are checked from
 * outside the wrapper, through the proc file system.
 */
#include "vision/visualtracking/common/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace orvanta::vision;

namespace {

// Each entry of the task directory is one live thread, and its comm file holds the name. A thread
// that ends between the listing and the open yields no line and is skipped. If the directory can't
// be opened the list is empty, which fails a Contains check rather than passing it.
std::vector<std::string> threadNamesOfThisProcess() {
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return names;
    while (const dirent* entry = readdir(tasks)) {
        // Leaves out the "." and ".." entries, which are no threads.
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name))
            names.push_back(name);
    }
    closedir(tasks);
    return names;
}

TEST(Thread, WorkerNameIsVisibleToTheSystem) {
    // Linux keeps 15 bytes of a name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DetectionLoop", "DetectionLoop"},
        {"DBMaintenance", "DBMaintenance"},
        {"ExactlyFifteen!", "ExactlyFifteen!"},
        {"AMuchLongerWorkerName", "AMuchLongerWork"},
    };
    for (const auto& [given, shown] : cases) {
        SCOPED_TRACE(given);
        Semaphore named;
        Semaphore release;
        Thread worker([&, name = given] {
            setCurrentThreadName(name);
            named.post();
            release.wait();
        });
        // The name is set by the worker itself, so the list is read only after its post. The
        // worker then blocks on release, which keeps its task listed during the check.
        named.wait();
        EXPECT_THAT(threadNamesOfThisProcess(), testing::Contains(shown));
        release.post();
        worker.join();
        // The join returns once the thread has run its last code; the system
        // may list its task a moment longer while it takes it down.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (testing::Value(threadNamesOfThisProcess(), testing::Contains(shown)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_THAT(threadNamesOfThisProcess(), testing::Not(testing::Contains(shown)));
    }
}

TEST(Condition, TimedWaitIsEndedEarlyBySignal) {
    Mutex mutex;
    Condition ready;
    Condition wake;
    bool waiting = false;
    bool woken = false;
    bool signalledWaitReturnedTrue = false;
    Thread worker([&] {
        ScopedLock lock(mutex);
        // Should the 200 ms run out before the signal (a very slow machine),
        // the worker simply waits again.
        for (;;) {
            // Set under the mutex, which the worker gives up only inside timedWait. Once the test
            // holds the mutex and sees true, the worker is therefore in its wait and can't miss
            // the signal.
            waiting = true;
            ready.signal();
            const bool result = wake.timedWait(lock, std::chrono::milliseconds(200));
            if (woken) {
                signalledWaitReturnedTrue = result;
                return;
            }
        }
    });
    {
        ScopedLock lock(mutex);
        // The flag, not the signal, decides: if the worker signalled before this thread got here,
        // no wait is needed.
        while (!waiting)
            ready.wait(lock);
        // The worker left the mutex inside its wait: the signal reaches it there.
        woken = true;
        wake.signal();
    }
    worker.join();
    EXPECT_TRUE(signalledWaitReturnedTrue);
}

TEST(Condition, TimedWaitWithoutSignalTimesOut) {
    Mutex mutex;
    Condition condition;
    ScopedLock lock(mutex);
    bool timedOut = false;
    for (int attempt = 0; attempt < 5 && !timedOut; ++attempt) // tolerate spurious wake-ups
        timedOut = !condition.timedWait(lock, std::chrono::milliseconds(1));
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(lock.ownsLock());
    // Even the owning thread gets false here, so the check relies on the mutex not being
    // recursive.
    EXPECT_FALSE(mutex.tryLock()); // the wait gave the mutex back to us
}

TEST(Mutex, ExcludesOtherThreads) {
    Mutex mutex;
    long counter = 0;
    constexpr int threads = 4;
    constexpr int increments = 100000;
    {
        std::vector<std::unique_ptr<Thread>> workers;
        for (int t = 0; t < threads; ++t)
            workers.push_back(std::make_unique<Thread>([&] {
                for (int i = 0; i < increments; ++i) {
                    ScopedLock lock(mutex);
                    // A plain long on purpose of the check: without exclusion, concurrent
                    // increments could get lost and the sum fall short of 4 * 100000 = 400000.
                    ++counter;
                }
            }));
    } // destroying a Thread joins it
    EXPECT_EQ(counter, static_cast<long>(threads) * increments);
}

TEST(Mutex, ScopedLockReleasesOnlyWhatItHolds) {
    Mutex mutex;
    {
        ScopedLock lock(mutex);
        bool otherGotIt = true;
        // The attempt runs on another thread, and the immediate join makes otherGotIt ready to
        // read. It starts as true so that a functor that never ran would fail the check.
        Thread([&] { otherGotIt = mutex.tryLock(); }).join();
        EXPECT_FALSE(otherGotIt);
        lock.unlock();
        EXPECT_FALSE(lock.ownsLock());
        // An ASSERT, since the unlock below is valid only if this thread got the mutex.
        ASSERT_TRUE(mutex.tryLock()); // held outside the guard now
        mutex.unlock();
        lock.lock();
        EXPECT_TRUE(lock.ownsLock());
    }
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
    try {
        ScopedLock lock(&mutex);
        // Unwinding destroys the guard, so the tryLock after the handler succeeds only if the
        // destructor unlocked.
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

TEST(MutexDeathTest, AFailingThreadCallIsReportedWithItsError) {
    // glibc refuses to destroy a locked mutex; the destructor must not go on
    // as if it had worked.
    EXPECT_DEATH(
        {
            auto* mutex = new Mutex;
            mutex->lock();
            delete mutex;
        },
        "pthread_mutex_destroy returned Device or resource busy");
}

TEST(Semaphore, PostsLetExactlyThatManyWaitsThrough) {
    Semaphore semaphore;
    semaphore.post();
    semaphore.post();
    semaphore.wait(); // counted posts do not block
    semaphore.wait();

    std::atomic<int> through{0};
    Semaphore done;
    std::vector<std::unique_ptr<Thread>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::make_unique<Thread>([&] {
            semaphore.wait();
            through.fetch_add(1);
            done.post();
        }));
    // Two posts for three waiters: whichever two get through each post done after counting, so
    // after both done waits the count is 2 while the third still blocks.
    semaphore.post();
    semaphore.post();
    done.wait();
    done.wait();
    EXPECT_EQ(through.load(), 2);
    semaphore.post();
    // Clearing destroys the threads and so joins them. The post before it is needed, or the join
    // would wait forever for the third waiter.
    waiters.clear();
    EXPECT_EQ(through.load(), 3);
}

TEST(Thread, KeepsItsFunctorAliveAndJoinsOnDestruction) {
    auto shared = std::make_shared<int>(41);
    std::weak_ptr<int> watch = shared;
    int seen = 0;
    {
        // The pointer is moved in, leaving the functor as sole owner; watch can expire only when
        // the functor is destroyed.
        Thread worker([value = std::move(shared), &seen] { seen = *value + 1; });
        EXPECT_TRUE(worker.joinable());
    }
    EXPECT_EQ(seen, 42);
    EXPECT_TRUE(watch.expired()); // the functor went with the thread
}

TEST(ThreadResourceError, HasItsText) {
    const ThreadResourceError error;
    EXPECT_STREQ(error.what(), "Thread resource error");
    const std::exception& base = error;
    EXPECT_STREQ(base.what(), "Thread resource error");
}

} // namespace
