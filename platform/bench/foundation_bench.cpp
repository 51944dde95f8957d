// Run loops on the manual clock and waiting performs across threads.

#include <array>
#include <atomic>
#include <memory>

#include <benchmark/benchmark.h>

#include "platform/foundation/clock.h"
#include "platform/foundation/operationqueue.h"
#include "platform/foundation/runloop.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

using namespace platform;

// A day of the data manager's timers (300, 300, 300, 30 and 5 s), each on its own thread's run loop, replayed on
// the manual clock: about 21,000 firings.
void BM_DayOfTimersOnFiveRunLoops(benchmark::State& state) {
    constexpr std::array<double, 5> kIntervals = {300, 300, 300, 30, 5};
    std::int64_t firings = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testing::ManualClockScope scope;
        std::array<std::unique_ptr<testing::RunLoopThread>, 5> threads;
        std::array<std::shared_ptr<Timer>, 5> timers;
        std::atomic<int> count{0};
        for (int i = 0; i < 5; ++i) {
            threads[i] = std::make_unique<testing::RunLoopThread>();
            threads[i]->loop()->perform(
                [&, i] {
                    timers[i] = Timer::scheduledTimerWithTimeInterval(kIntervals[i], true, [&](Timer&) { ++count; });
                },
                true);
        }
        state.ResumeTiming();
        scope.clock().advance(86400);
        state.PauseTiming();
        firings += count.load();
        for (auto& timer : timers)
            timer->invalidate();
        threads = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(firings);
}
BENCHMARK(BM_DayOfTimersOnFiveRunLoops)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same five timers on the main run loop, as the data manager keeps them: the clock turns main in place.
void BM_DayOfTimersOnMainRunLoop(benchmark::State& state) {
    constexpr std::array<double, 5> kIntervals = {300, 300, 300, 30, 5};
    std::int64_t firings = 0;
    for (auto _ : state) {
        testing::ManualClockScope scope;
        int count = 0;
        std::array<std::shared_ptr<Timer>, 5> timers;
        for (int i = 0; i < 5; ++i)
            timers[i] = Timer::scheduledTimerWithTimeInterval(kIntervals[i], true, [&](Timer&) { ++count; });
        scope.clock().advance(86400);
        firings += count;
        for (auto& timer : timers)
            timer->invalidate();
    }
    state.SetItemsProcessed(firings);
}
BENCHMARK(BM_DayOfTimersOnMainRunLoop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// 10,000 waiting performs from five queues (widths 1, 5, 2, 5, 1) to the main run loop, which this thread turns.
void BM_WaitingPerformsToMain(benchmark::State& state) {
    constexpr std::array<int, 5> kWidths = {1, 5, 2, 5, 1};
    std::array<OperationQueue, 5> queues;
    for (int q = 0; q < 5; ++q)
        queues[q].setMaxConcurrentOperationCount(kWidths[q]);
    for (auto _ : state) {
        std::atomic<int> done{0};
        int received = 0;
        for (int i = 0; i < 2000; ++i)
            for (auto& queue : queues)
                queue.addOperation(BlockOperation::blockOperationWithBlock([&] {
                    performOnMainThread([&] { ++received; }, true);
                    ++done;
                }));
        testing::pumpUntil([&] { return done.load() == 10000; });
        benchmark::DoNotOptimize(received);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_WaitingPerformsToMain)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
