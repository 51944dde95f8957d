#pragma once

// A serial queue: blocks run one after another, in the order queued, on one thread of the queue's own. It can be
// suspended (blocks wait; the running one finishes) so that tests can look at what is queued.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::media {

class SerialQueue {
public:
    SerialQueue();
    // Runs what is still queued, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> block);
    // Runs block on the queue and waits for it (never from the queue's own thread).
    void sync(const std::function<void()>& block);
    void setSuspended(bool suspended);
    // Blocks queued and not yet started.
    std::size_t pendingCount() const;
    // Whether the calling thread is the queue's.
    bool isCurrent() const;

private:
    void loop();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_blocks;
    bool m_suspended = false;
    bool m_ending = false;
    std::thread m_thread;
};

} // namespace platform::media
