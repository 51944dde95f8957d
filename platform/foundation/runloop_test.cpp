#include "platform/foundation/runloop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/clock.h"
#include "platform/foundation/operationqueue.h"
#include "platform/testsupport/foundationtesting.h"

namespace platform {
namespace {

using testing::ManualClockScope;
using testing::pumpUntil;
using testing::RunLoopThread;

constexpr std::array<int, 5> kQueueWidths = {1, 5, 2, 5, 1};

std::vector<std::unique_ptr<OperationQueue>> makeQueues() {
    std::vector<std::unique_ptr<OperationQueue>> queues;
    for (int width : kQueueWidths) {
        queues.push_back(std::make_unique<OperationQueue>());
        queues.back()->setMaxConcurrentOperationCount(width);
    }
    return queues;
}

// Five queues send waiting calls to main, one after another, while a repeating timer fires on main and one of two
// delayed performs is cancelled: main sees exactly this order, and every sender resumes only after its call ran.
TEST(RunLoopTest, WaitingPerformsTimerAndCancelledDelayedPerformInExactOrder) {
    ManualClockScope scope;
    ManualClock& clock = scope.clock();
    const double start = clock.now();
    std::vector<std::string> events; // main thread only
    std::atomic<int> mainCalls{0};

    auto timer = Timer::scheduledTimerWithTimeInterval(
        1.0, true, [&](Timer&) { events.push_back("timer " + std::to_string(int(clock.now() - start))); });
    int cancelledTag = 0, keptTag = 0;
    performAfterDelay(&cancelledTag, 2.5, [&] { events.push_back("delayed cancelled"); });
    performAfterDelay(&keptTag, 3.5, [&] { events.push_back("delayed kept"); });

    auto queues = makeQueues();
    std::atomic<int> sawOwnCall{0};
    for (int i = 0; i < 10; ++i) {
        std::atomic<bool> done{false};
        queues[i % 5]->addOperation(BlockOperation::blockOperationWithBlock([&, i] {
            EXPECT_FALSE(RunLoop::isMainThread());
            performOnMainThread(
                [&, i] {
                    events.push_back("q" + std::to_string(i % 5) + " op" + std::to_string(i));
                    ++mainCalls;
                },
                true);
            if (mainCalls.load() == i + 1)
                ++sawOwnCall;
            done = true;
        }));
        ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
        if (i == 4)
            cancelPreviousPerformRequestsWithTarget(&cancelledTag);
        clock.advance(0.5);
    }
    timer->invalidate();

    const std::vector<std::string> expected = {"q0 op0",  "q1 op1", "timer 1", "q2 op2", "q3 op3",       "timer 2",
                                               "q4 op4",  "q0 op5", "timer 3", "q1 op6", "delayed kept", "q2 op7",
                                               "timer 4", "q3 op8", "q4 op9",  "timer 5"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(sawOwnCall.load(), 10);
}

// 10,000 waiting performs from five queues reach main once each, in each serial queue's order, while main's timer
// repeats; run under ThreadSanitizer to check the hand-over.
TEST(RunLoopTest, TenThousandWaitingPerformsAcrossThreads) {
    ManualClockScope scope;
    constexpr int kPerQueue = 2000;
    std::array<std::vector<int>, 5> received; // main thread only
    int timerFirings = 0;
    auto timer = Timer::scheduledTimerWithTimeInterval(1.0, true, [&](Timer&) { ++timerFirings; });
    int tag = 0;
    performAfterDelay(&tag, 1.0e6, [&] { ADD_FAILURE() << "cancelled perform ran"; });

    auto queues = makeQueues();
    std::atomic<int> finished{0};
    for (int i = 0; i < kPerQueue; ++i)
        for (int q = 0; q < 5; ++q)
            queues[q]->addOperation(BlockOperation::blockOperationWithBlock([&, q, i] {
                performOnMainThread([&, q, i] { received[q].push_back(i); }, true);
                ++finished;
            }));
    int advances = 0;
    ASSERT_TRUE(pumpUntil([&] {
        scope.clock().advance(1.0);
        ++advances;
        return finished.load() == 5 * kPerQueue;
    }));
    cancelPreviousPerformRequestsWithTarget(&tag);
    timer->invalidate();

    for (int q = 0; q < 5; ++q) {
        ASSERT_EQ(received[q].size(), size_t(kPerQueue)) << "queue " << q;
        std::vector<int> sorted = received[q];
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < kPerQueue; ++i) {
            ASSERT_EQ(sorted[i], i) << "queue " << q;
        }
        if (kQueueWidths[q] == 1) {
            EXPECT_EQ(received[q], sorted) << "serial queue " << q << " out of order";
        }
    }
    EXPECT_EQ(timerFirings, advances);
}

// A day of timers on five threads' run loops replays on the manual clock: every firing is on the timer's own run
// loop and no firing is lost or doubled.
TEST(RunLoopTest, DayOfTimersReplaysOnEachOwnRunLoop) {
    ManualClockScope scope;
    constexpr std::array<double, 5> kIntervals = {300, 300, 300, 30, 5};
    std::array<std::unique_ptr<RunLoopThread>, 5> threads;
    std::array<std::atomic<int>, 5> firings{};
    std::array<std::atomic<int>, 5> foreign{};
    std::array<std::shared_ptr<Timer>, 5> timers;
    for (int i = 0; i < 5; ++i) {
        threads[i] = std::make_unique<RunLoopThread>();
        auto loop = threads[i]->loop();
        loop->perform(
            [&, i, loop] {
                timers[i] = Timer::scheduledTimerWithTimeInterval(kIntervals[i], true, [&, i, loop](Timer&) {
                    if (RunLoop::current() != loop)
                        ++foreign[i];
                    ++firings[i];
                });
            },
            true);
    }
    scope.clock().advance(86400);
    int total = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(firings[i].load(), int(86400 / kIntervals[i])) << "timer " << i;
        EXPECT_EQ(foreign[i].load(), 0);
        total += firings[i].load();
        timers[i]->invalidate();
    }
    EXPECT_EQ(total, 21024);
}

TEST(RunLoopTest, TimerControls) {
    ManualClockScope scope;
    ManualClock& clock = scope.clock();
    const double start = clock.now();
    std::vector<double> oneShot, repeating;
    auto once = Timer::scheduledTimerWithTimeInterval(30, false, [&](Timer&) { oneShot.push_back(clock.now()); });
    auto every = Timer::scheduledTimerWithTimeInterval(5, true, [&](Timer& t) {
        repeating.push_back(clock.now() - start);
        if (repeating.size() == 4)
            t.invalidate(); // from inside its own block
    });

    // fire() runs a repeating timer without moving its schedule.
    every->fire();
    EXPECT_EQ(repeating, std::vector<double>{0});
    EXPECT_DOUBLE_EQ(every->fireDate(), start + 5);

    // setFireDate moves the next firing; the schedule continues from there.
    every->setFireDate(start + 7);
    clock.advance(13);
    EXPECT_EQ(repeating, (std::vector<double>{0, 7, 12}));

    // fire() on a one-shot timer runs it once and ends it.
    once->fire();
    EXPECT_FALSE(once->isValid());
    clock.advance(40);
    EXPECT_EQ(oneShot.size(), 1u);
    EXPECT_EQ(repeating, (std::vector<double>{0, 7, 12, 17}));
    EXPECT_FALSE(every->isValid());
}

// A repeating timer on a loop that was not turning fires once when the loop runs again, then keeps its schedule.
TEST(RunLoopTest, LateRepeatingTimerSkipsMissedFirings) {
    ManualClockScope scope;
    ManualClock& clock = scope.clock();
    const double start = clock.now();
    std::mutex mutex;
    std::condition_variable cv;
    int stage = 0;
    int firings = 0;
    double nextDate = 0;
    std::thread thread([&] {
        auto timer = Timer::scheduledTimerWithTimeInterval(1, true, [&](Timer&) { ++firings; });
        {
            std::unique_lock<std::mutex> lock(mutex);
            stage = 1;
            cv.notify_all();
            cv.wait(lock, [&] { return stage == 2; });
        }
        RunLoop::current()->runOnce(0);
        nextDate = timer->fireDate();
        timer->invalidate();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return stage == 1; });
    }
    clock.advance(10.5);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stage = 2;
    }
    cv.notify_all();
    thread.join();
    EXPECT_EQ(firings, 1);
    EXPECT_DOUBLE_EQ(nextDate, start + 11);
}

TEST(RunLoopTest, PerformsBetweenThreads) {
    RunLoopThread worker;
    // A waiting perform to one's own loop runs in place.
    bool inline_ = false;
    RunLoop::current()->perform([&] { inline_ = true; }, true);
    EXPECT_TRUE(inline_);

    // A waiting perform runs on the target thread and hands its exception back.
    std::shared_ptr<RunLoop> ranOn;
    worker.loop()->perform([&] { ranOn = RunLoop::current(); }, true);
    EXPECT_EQ(ranOn, worker.loop());
    EXPECT_THROW(worker.loop()->perform([] { throw std::runtime_error("boom"); }, true), std::runtime_error);

    // Performs without waiting keep their order.
    std::vector<int> order;
    std::atomic<bool> done{false};
    for (int i = 0; i < 100; ++i)
        worker.loop()->perform([&, i] { order.push_back(i); }, false);
    worker.loop()->perform([&] { done = true; }, false);
    while (!done)
        std::this_thread::yield();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(order[i], i);
}

TEST(RunLoopTest, PerformToEndedThreadIsDropped) {
    std::shared_ptr<RunLoop> ended;
    std::thread([&] { ended = RunLoop::current(); }).join();
    bool ran = false;
    ended->perform([&] { ran = true; }, true); // must not hang
    EXPECT_FALSE(ran);
}

TEST(RunLoopTest, BackgroundAndDelayedPerformsOnSystemClock) {
    auto main = RunLoop::main();
    std::atomic<bool> background{false};
    performInBackground([&] {
        EXPECT_FALSE(RunLoop::isMainThread());
        // A delayed perform lands on the run loop of the thread that asked for it.
        auto own = RunLoop::current();
        performAfterDelay(nullptr, 0.001, [&, own] {
            EXPECT_EQ(RunLoop::current(), own);
            own->stop();
        });
        own->run();
        dispatchAfter(0.001, [&] {
            EXPECT_TRUE(RunLoop::isMainThread());
            background = true;
        });
    });
    EXPECT_TRUE(pumpUntil([&] { return background.load(); }));
}

// Operations may still run when the process exits: the clock stays readable on their threads while the static
// objects are torn down. (A fault here shows under the sanitizers as a use after free.)
TEST(ClockTest, ReadableOnThreadsThatOutliveMain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<long> reads{0};
            // Registered before the clock is first used, so it runs after everything the clock registers for the
            // exit, and the reader reads on through all of it.
            std::atexit([] {
                const long seen = reads.load();
                const double until = steadySeconds() + 5;
                while (reads.load() < seen + 1000 && steadySeconds() < until) {
                }
            });
            std::thread([] {
                for (;;) {
                    Clock::currentTime();
                    ++reads;
                }
            }).detach();
            while (reads.load() == 0) {
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RunLoopTest, StopEndsTheInnermostRun) {
    auto loop = RunLoop::current();
    loop->stop(); // not running: no effect on the next run
    int steps = 0;
    loop->performAfterDelay(0, [&] {
        ++steps;
        loop->performAfterDelay(0, [&] {
            ++steps;
            loop->stop(); // ends the inner run only
        });
        loop->runUntilDate(RunLoop::kDistantFuture);
        ++steps;
        loop->stop();
    });
    loop->run();
    EXPECT_EQ(steps, 3);
}

// A slice of runUntilDate ends after its length in real time even when the manual clock stands still.
TEST(RunLoopTest, SlicesEndOnAStandingManualClock) {
    ManualClockScope scope;
    const double before = scope.clock().now();
    RunLoop::current()->runUntilDate(before + 0.01);
    EXPECT_EQ(scope.clock().now(), before);
}

TEST(RunLoopTest, FileDescriptorSourceDeliversOnItsLoop) {
    RunLoopThread worker;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    std::atomic<int> bytes{0};
    RunLoop::SourceId id = 0;
    worker.loop()->perform(
        [&] {
            id = RunLoop::current()->addFileDescriptor(fds[0], EPOLLIN, [&](std::uint32_t) {
                EXPECT_EQ(RunLoop::current(), worker.loop());
                char buffer[16];
                ssize_t n;
                while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
                    bytes += int(n);
            });
        },
        true);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    while (bytes.load() < 3)
        std::this_thread::yield();
    worker.loop()->perform([&] { RunLoop::current()->removeSource(id); }, true);
    ASSERT_EQ(write(fds[1], "de", 2), 2);
    worker.loop()->perform([] {}, true); // a full turn of the loop after the write
    EXPECT_EQ(bytes.load(), 3);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
} // namespace platform
