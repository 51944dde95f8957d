#include "vision/visualtracking/common/workerpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvanta::vision {
namespace {

// Every task of every call runs once, on a worker index below the pool's
// size; a pool of one runs them in order on the calling thread.
TEST(WorkerPool, RunsEveryTaskOnce) {
    for (const unsigned threads : {0u, 1u, 2u, 5u}) {
        SCOPED_TRACE(threads);
        WorkerPool pool(threads);
        EXPECT_EQ(pool.threads(), threads == 0 ? 1u : threads);
        for (const unsigned count : {0u, 1u, 3u, 100u}) {
            std::vector<std::atomic<int>> runs(count);
            std::vector<unsigned> order;
            std::atomic<bool> badWorker{false}, otherThread{false};
            const auto caller = std::this_thread::get_id();
            pool.run(count, [&](unsigned task, unsigned worker) {
                ++runs[task];
                if (worker >= pool.threads())
                    badWorker = true;
                if (pool.threads() == 1) {
                    order.push_back(task);
                    otherThread = otherThread || std::this_thread::get_id() != caller;
                }
            });
            for (unsigned t = 0; t < count; ++t)
                EXPECT_EQ(runs[t].load(), 1) << t;
            EXPECT_FALSE(badWorker);
            EXPECT_FALSE(otherThread);
            if (pool.threads() == 1) {
                std::vector<unsigned> expected(count);
                for (unsigned t = 0; t < count; ++t)
                    expected[t] = t;
                EXPECT_EQ(order, expected);
            }
        }
    }
}

// A task's exception reaches the caller once the call has ended, and the
// pool serves the next call as before.
TEST(WorkerPool, PassesATasksExceptionOn) {
    WorkerPool pool(4);
    std::atomic<int> after{0};
    EXPECT_THROW(pool.run(50,
                          [&](unsigned task, unsigned) {
                              if (task == 7)
                                  throw std::runtime_error("task 7");
                          }),
                 std::runtime_error);
    pool.run(20, [&](unsigned, unsigned) { ++after; });
    EXPECT_EQ(after.load(), 20);
}

// Workers with scratch of their own: the sums by task are those of a serial run.
TEST(WorkerPool, WorkersKeepTheirOwnScratch) {
    WorkerPool pool(3);
    std::vector<std::vector<unsigned>> scratch(pool.threads());
    std::vector<unsigned long> sums(64);
    pool.run(64, [&](unsigned task, unsigned worker) {
        std::vector<unsigned>& mine = scratch[worker];
        mine.assign(1000 + task, task);
        unsigned long sum = 0;
        for (unsigned v : mine)
            sum += v;
        sums[task] = sum;
    });
    for (unsigned t = 0; t < 64; ++t)
        EXPECT_EQ(sums[t], (1000ul + t) * t);
}

} // namespace
} // namespace orvanta::vision
