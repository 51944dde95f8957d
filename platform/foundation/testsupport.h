#pragma once

// Helpers shared by the foundation's tests.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"

namespace platform::testing {

// A thread that turns its own run loop until the helper is destroyed.
class RunLoopThread {
public:
    RunLoopThread() {
        m_thread = std::thread([this] {
            auto loop = RunLoop::current();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_loop = loop;
            }
            m_ready.notify_all();
            while (!m_quit)
                loop->run();
        });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_loop != nullptr; });
    }
    ~RunLoopThread() {
        // Stop from inside the loop, where stop() cannot miss a running loop.
        m_loop->perform(
            [this] {
                m_quit = true;
                RunLoop::current()->stop();
            },
            false);
        m_thread.join();
    }
    const std::shared_ptr<RunLoop>& loop() const { return m_loop; }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::shared_ptr<RunLoop> m_loop;
    bool m_quit = false; // touched on the loop's thread only
    std::thread m_thread;
};

// Installs a manual clock for the life of the object.
class ManualClockScope {
public:
    explicit ManualClockScope(double start = 1.0e9) : m_clock(std::make_shared<ManualClock>(start)) {
        Clock::setCurrent(m_clock);
    }
    ~ManualClockScope() { Clock::setCurrent(nullptr); }
    ManualClock& clock() { return *m_clock; }

private:
    std::shared_ptr<ManualClock> m_clock;
};

// Turns the calling thread's run loop until done() holds; false when it still does not after a minute.
template <typename Done> bool pumpUntil(Done done) {
    auto loop = RunLoop::current();
    const double deadline = steadySeconds() + 60;
    while (!done()) {
        if (steadySeconds() > deadline)
            return false;
        loop->runOnce(0.001);
    }
    return true;
}

} // namespace platform::testing
