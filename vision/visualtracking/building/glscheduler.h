#pragma once

// Runs the engine's GPU tasks on the GL thread. A task scheduled from the GL
// thread itself runs at once; once the GL thread has stopped, tasks are not
// run and a warning says so (the task's own result tells its caller).

#include "platform/gl/glthread.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

namespace orvanta::vision::tracking {

class GLScheduler : public Scheduler {
public:
    // The thread must outlive the scheduler.
    explicit GLScheduler(platform::gl::GLThread& thread) : m_thread(thread) {}

    void schedule(Task* task, bool waitUntilDone) override;

    platform::gl::GLThread& thread() const { return m_thread; }

private:
    platform::gl::GLThread& m_thread;
};

} // namespace orvanta::vision::tracking
