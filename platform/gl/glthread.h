#pragma once

// One thread that owns an OpenGL ES context and runs GL work on it. An EGL
// context is current on one thread at a time, so every GL call of the process
// goes through this thread: callers post jobs and may wait for them.
//
// Stopping drains the queue (jobs accepted before the stop still run), then
// runs the release hooks of every owner of GL objects, then destroys the
// context. Jobs posted after the stop are refused.
//
// Lock order: the thread's mutex is never held while a job or a hook runs.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/gl/glcontext.h"

namespace platform::gl {

class GLThread {
public:
    // Starts the thread and creates the context on it; throws GLContextError
    // (after joining the thread) when no context can be made.
    explicit GLThread(const std::string& name = "GLThread", int clientVersion = 2);
    // Stops the thread.
    ~GLThread();
    GLThread(const GLThread&) = delete;
    GLThread& operator=(const GLThread&) = delete;

    // Runs the job on the GL thread; on the GL thread itself it runs at once.
    // With wait, returns after the job ran and rethrows what it threw.
    // Returns false, without running the job, once the thread is stopping.
    bool run(std::function<void()> job, bool wait);

    // Idempotent. From another thread it returns after the context is gone;
    // from a job on the GL thread it only asks the loop to end.
    void stop();

    bool isRunning() const;
    bool isGLThread() const { return std::this_thread::get_id() == m_threadId; }

    // A hook runs on the GL thread, while the context is still current, when
    // the thread stops; it frees its owner's GL objects. The owner removes its
    // hook before it goes. Removing waits for a hook that is running.
    uint64_t addReleaseHook(std::function<void()> hook);
    void removeReleaseHook(uint64_t id);

    // "surfaceless" or "pbuffer"; GL_RENDERER of the context.
    const std::string& contextKind() const { return m_contextKind; }
    const std::string& renderer() const { return m_renderer; }

private:
    struct Job {
        std::function<void()> work;
        bool wait = false;
        bool done = false;
        std::exception_ptr error;
    };

    void loop(int clientVersion);
    void runJob(const std::shared_ptr<Job>& job);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::deque<std::shared_ptr<Job>> m_queue;
    std::map<uint64_t, std::function<void()>> m_hooks;
    uint64_t m_nextHook = 1;
    uint64_t m_runningHook = 0;
    bool m_started = false;
    bool m_stopping = false;
    bool m_stopped = false;
    std::exception_ptr m_startError;
    std::string m_contextKind;
    std::string m_renderer;
    std::thread::id m_threadId;
    std::thread m_thread;
};

} // namespace platform::gl
