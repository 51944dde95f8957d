#include "vision/visualtracking/building/glscheduler.h"

#include <vector>

#include "vision/visualtracking/common/logger.h"

namespace orvanta::vision::tracking {

GLScheduler::GLScheduler(platform::gl::GLThread& thread) : m_thread(thread) {
    m_threadHook = m_thread.addReleaseHook([this] { runHooks(GLRelease::ThreadStopping); });
}

GLScheduler::~GLScheduler() {
    // After this the thread's stop no longer calls into this scheduler.
    m_thread.removeReleaseHook(m_threadHook);
    if (!m_thread.run([this] { runHooks(GLRelease::SchedulerGoing); }, true)) {
        // The thread has stopped: its stop freed the objects with the context
        // current (or, stopping right now, takes them with the context).
        runHooks(GLRelease::SchedulerGoneNoContext);
    }
}

void GLScheduler::schedule(Task* task, bool waitUntilDone) {
    if (!m_thread.run([task] { task->doWork(); }, waitUntilDone))
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "GL thread stopped: GPU task not run" << std::endl;
}

void GLScheduler::drain() {
    // The thread runs its jobs in order: an empty job waited for comes after every one queued before it.
    if (!m_thread.isGLThread())
        m_thread.run([] {}, true);
}

uint64_t GLScheduler::addReleaseHook(std::function<void(GLRelease)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t id = m_nextHook++;
    m_hooks.emplace(id, std::move(hook));
    return id;
}

void GLScheduler::removeReleaseHook(uint64_t id) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A hook that removes itself must not wait for itself.
    if (m_runningThread != std::this_thread::get_id())
        m_hookDone.wait(lock, [&] { return m_runningHook != id; });
    m_hooks.erase(id);
}

void GLScheduler::runHooks(GLRelease why) {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_hooks)
            ids.push_back(entry.first);
    }
    const bool dropping = why != GLRelease::ThreadStopping;
    for (uint64_t id : ids) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto it = m_hooks.find(id);
        if (it == m_hooks.end())
            continue; // removed meanwhile
        std::function<void(GLRelease)> hook = it->second;
        if (dropping)
            m_hooks.erase(it);
        m_runningHook = id;
        m_runningThread = std::this_thread::get_id();
        lock.unlock();
        try {
            hook(why);
        } catch (...) {
            // One failing owner must not keep the others' objects alive.
        }
        lock.lock();
        m_runningHook = 0;
        m_runningThread = std::thread::id();
        m_hookDone.notify_all();
    }
}

} // namespace orvanta::vision::tracking
