/*
 * Tests the scheduler against a real GL thread: tasks queued without waiting, the drain behind
 * them, a task scheduled from the GL thread itself, and a thread that has stopped. RecordingTask
 * notes how often and where it ran; GatedTask blocks the thread so that the order of events can be
 * observed. Where no GL context can be made, both tests report that and end early.
 */
#include "vision/visualtracking/building/glscheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/graphics/render/rendertestsupport.h"

namespace orvanta::vision::tracking {
namespace {

class RecordingTask : public Task {
public:
    explicit RecordingTask(platform::gl::GLThread& thread) : m_thread(thread) {}
    void doWork() override {
        ++runs;
        onGLThread = m_thread.isGLThread();
    }
    // Not atomic: the tests read these after a waiting call or while the gate still holds the GL
    // thread.
    int runs = 0;
    bool onGLThread = false;

private:
    platform::gl::GLThread& m_thread;
};

// A task that holds the GL thread until the test lets it go.
class GatedTask : public Task {
public:
    void doWork() override {
        std::unique_lock<std::mutex> lock(mutex);
        // The flag makes a release that comes before the wait count as well; a bare notification
        // would be lost.
        gate.wait(lock, [&] { return open; });
        ran = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        gate.notify_all();
    }
    std::mutex mutex;
    std::condition_variable gate;
    bool open = false;
    std::atomic<bool> ran{false};
};

TEST(GLScheduler, WithoutWaitingScheduleReturnsFirstAndDrainWaitsForTheQueue) {
    std::unique_ptr<platform::gl::GLThread> thread;
    try {
        thread = std::make_unique<platform::gl::GLThread>("SchedulerGL");
    } catch (const platform::gl::GLContextError& e) {
        platform::gl::testing::reportMissingGL(e.what());
        return;
    }
    GLScheduler scheduler(*thread);
    GatedTask gated;
    RecordingTask after(*thread);
    scheduler.schedule(&gated, false);
    scheduler.schedule(&after, false);
    EXPECT_FALSE(gated.ran) << "returned before the task ran";
    EXPECT_EQ(after.runs, 0);
    // Opened from a second thread, so the drain can already be waiting when the gate opens.
    std::thread opener([&] { gated.release(); });
    scheduler.drain();
    EXPECT_TRUE(gated.ran);
    EXPECT_EQ(after.runs, 1) << "every task queued before the drain has run";
    opener.join();
    // From the GL thread a drain cannot wait for what is queued behind it; it returns at once.
    thread->run([&] { scheduler.drain(); }, true);
}

TEST(GLScheduler, RunsTasksOnTheGLThreadAndSaysWhenItCannot) {
    std::unique_ptr<platform::gl::GLThread> thread;
    try {
        thread = std::make_unique<platform::gl::GLThread>("SchedulerGL");
    } catch (const platform::gl::GLContextError& e) {
        platform::gl::testing::reportMissingGL(e.what());
        return;
    }
    GLScheduler scheduler(*thread);
    RecordingTask task(*thread);
    scheduler.schedule(&task, true);
    EXPECT_EQ(task.runs, 1);
    EXPECT_TRUE(task.onGLThread);
    // From the GL thread itself the task runs at once.
    thread->run([&] { scheduler.schedule(&task, true); }, true);
    EXPECT_EQ(task.runs, 2);

    thread->stop();
    graphics::render::testing::LogCapture log(visualTrackingLogger, LOG_WARNING);
    // Even with waiting asked for, the call returns after the stop: the count stays at 2 and one
    // warning is logged.
    scheduler.schedule(&task, true);
    EXPECT_EQ(task.runs, 2);
    EXPECT_EQ(log.count("GL thread stopped: GPU task not run"), 1);
}

} // namespace
} // namespace orvanta::vision::tracking
