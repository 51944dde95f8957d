#pragma once

// Runs the engine's GPU tasks on the GL thread. A task scheduled from the GL
// thread itself runs at once; once the GL thread has stopped, tasks are not
// run and a warning says so (the task's own result tells its caller).
//
// Owners of GL objects register release hooks here. They run on the GL
// thread when it stops (the objects go before the context) and when the
// scheduler goes (the objects go now, and the owners let go of the
// scheduler), so no program or texture outlives the scheduler that made it.
//
// Lock order: m_mutex is never held while a hook or a task runs.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/gl/glthread.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

namespace orvanta::vision::tracking {

class GLScheduler : public Scheduler {
public:
    // The thread must outlive the scheduler.
    explicit GLScheduler(platform::gl::GLThread& thread);
    ~GLScheduler() override;
    GLScheduler(const GLScheduler&) = delete;
    GLScheduler& operator=(const GLScheduler&) = delete;

    void schedule(Task* task, bool waitUntilDone) override;
    // Returns once every task scheduled before the call has run: tasks scheduled without waiting point at their
    // owners, which must not go before them. Not from the GL thread itself (nothing queued can run then).
    void drain();

    uint64_t addReleaseHook(std::function<void(GLRelease)> hook) override;
    void removeReleaseHook(uint64_t id) override;

    platform::gl::GLThread& thread() const { return m_thread; }

private:
    // Runs every hook once, one at a time; the scheduler going drops them.
    void runHooks(GLRelease why);

    platform::gl::GLThread& m_thread;
    uint64_t m_threadHook = 0;
    std::mutex m_mutex;
    std::condition_variable m_hookDone;
    std::map<uint64_t, std::function<void(GLRelease)>> m_hooks;
    uint64_t m_nextHook = 1;
    uint64_t m_runningHook = 0;
    std::thread::id m_runningThread;
};

} // namespace orvanta::vision::tracking
