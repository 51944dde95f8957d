#include "vision/visualtracking/building/glscheduler.h"

#include <gtest/gtest.h>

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
    int runs = 0;
    bool onGLThread = false;

private:
    platform::gl::GLThread& m_thread;
};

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
    scheduler.schedule(&task, true);
    EXPECT_EQ(task.runs, 2);
    EXPECT_EQ(log.count("GL thread stopped: GPU task not run"), 1);
}

} // namespace
} // namespace orvanta::vision::tracking
