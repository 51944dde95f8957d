#pragma once
// The camera of the headless runs: steps through the frames one at a time when told, on its own thread, as a
// camera's capture thread hands frames over; a frame's failure comes back to the one who asked for it.

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace lumora::tools {

class CaptureThread {
public:
    explicit CaptureThread(std::function<void(int)> feed) : m_feed(std::move(feed)), m_thread([this] { run(); }) {}
    ~CaptureThread() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void capture(int frame) {
        std::unique_lock lock(m_mutex);
        m_wanted = frame;
        m_wake.notify_all();
        m_wake.wait(lock, [&] { return m_done == frame || m_error; });
        if (m_error)
            std::rethrow_exception(std::exchange(m_error, nullptr));
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || m_wanted != m_done; });
            if (m_stop)
                return;
            const int frame = m_wanted;
            lock.unlock();
            std::exception_ptr error;
            try {
                m_feed(frame);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            m_error = error;
            m_done = frame;
            m_wake.notify_all();
        }
    }

    std::function<void(int)> m_feed;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_wanted = -1;
    int m_done = -1;
    bool m_stop = false;
    std::exception_ptr m_error;
    std::thread m_thread;
};

} // namespace lumora::tools
