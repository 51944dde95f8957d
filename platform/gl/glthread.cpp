/*
 * Carries work from other threads to the single thread that owns the context, through a queue
 * guarded by one mutex. m_wake tells the loop of a new job or a stop. m_finished tells outside
 * threads that the start, a job or a hook is over, and as they wait for different things on it, it
 * is signalled with notify_all. Accepting a job and setting m_stopping happen under the same
 * mutex, so a job is either queued and run or refused.
 */
#include "platform/gl/glthread.h"

#include <pthread.h>

namespace platform::gl {

GLThread::GLThread(const std::string& name, int clientVersion) {
    m_thread = std::thread([this, name, clientVersion] {
        // Linux keeps at most 15 bytes of a thread name.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        loop(clientVersion);
    });
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wait also publishes m_threadId, m_contextKind and m_renderer: the loop writes them
    // before it sets m_started under the mutex, so later readers need no lock.
    m_finished.wait(lock, [this] { return m_started; });
    if (m_startError) {
        lock.unlock();
        // A throwing constructor skips the destructor, and destroying a joinable std::thread
        // terminates the process.
        m_thread.join();
        std::rethrow_exception(m_startError);
    }
}

GLThread::~GLThread() {
    stop();
    if (m_thread.joinable())
        m_thread.join();
}

bool GLThread::isRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_stopping;
}

bool GLThread::run(std::function<void()> work, bool wait) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->wait = wait;
    if (isGLThread()) {
        if (m_stopped)
            return false;
        // Here an exception goes straight to the caller, whatever wait says.
        job->work();
        return true;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping)
        return false;
    m_queue.push_back(job);
    m_wake.notify_one();
    if (!wait)
        return true;
    m_finished.wait(lock, [&] { return job->done; });
    if (job->error)
        std::rethrow_exception(job->error);
    return true;
}

void GLThread::runJob(const std::shared_ptr<Job>& job) {
    try {
        job->work();
    } catch (...) {
        // Only a waiting caller can take the error; a posted job has nobody to tell.
        if (job->wait)
            job->error = std::current_exception();
    }
    // The error is stored before done is set under the mutex, so a caller that sees done also sees
    // the error.
    std::lock_guard<std::mutex> lock(m_mutex);
    job->done = true;
    m_finished.notify_all();
}

void GLThread::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_one();
    }
    // A thread cannot join itself; the destructor joins later.
    if (isGLThread())
        return;
    if (m_thread.joinable())
        m_thread.join();
}

uint64_t GLThread::addReleaseHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t id = m_nextHook++;
    m_hooks.emplace(id, std::move(hook));
    return id;
}

void GLThread::removeReleaseHook(uint64_t id) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // On the GL thread this wait would block the thread that has to finish the hook. Ids start at
    // 1, so 0 in m_runningHook matches none.
    if (!isGLThread())
        m_finished.wait(lock, [&] { return m_runningHook != id; });
    m_hooks.erase(id);
}

void GLThread::loop(int clientVersion) {
    m_threadId = std::this_thread::get_id();
    std::unique_ptr<GLContext> context;
    try {
        context = GLContext::create(clientVersion);
        m_contextKind = context->kind();
        m_renderer = context->renderer();
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_startError = std::current_exception();
        m_stopping = m_stopped = true;
        m_started = true;
        m_finished.notify_all();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started = true;
        m_finished.notify_all();
    }

    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            break; // stopping, and every accepted job has run
        auto job = m_queue.front();
        m_queue.pop_front();
        lock.unlock();
        runJob(job);
        lock.lock();
    }

    // Owners free their GL objects while the context is still current. A hook
    // may remove itself or others; take them one at a time.
    while (!m_hooks.empty()) {
        auto it = m_hooks.begin();
        const uint64_t id = it->first;
        auto hook = std::move(it->second);
        // Taken out before it runs, so a hook that removes itself finds nothing to erase.
        m_hooks.erase(it);
        m_runningHook = id;
        lock.unlock();
        try {
            hook();
        } catch (...) {
            // A failing release must not keep the context alive.
        }
        lock.lock();
        m_runningHook = 0;
        m_finished.notify_all();
    }
    m_stopped = true;
    lock.unlock();
    context.reset();
}

} // namespace platform::gl
