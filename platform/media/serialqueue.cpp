/*
 * Feeds a deque of blocks to a single thread through one mutex and one condition variable. The
 * thread tests its wait condition anew whenever async(), setSuspended() or the destructor changes
 * the shared state.
 */
#include "platform/media/serialqueue.h"

#include <future>

namespace platform::media {

// m_thread is declared last, so the mutex, the deque and the flags exist before loop() uses them.
SerialQueue::SerialQueue() : m_thread([this] { loop(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
        m_suspended = false;
    }
    m_wake.notify_all();
    m_thread.join();
}

void SerialQueue::async(std::function<void()> block) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks.push_back(std::move(block));
    }
    m_wake.notify_all();
}

void SerialQueue::sync(const std::function<void()>& block) {
    std::promise<void> done;
    async([&] {
        block();
        done.set_value();
    });
    done.get_future().wait();
}

void SerialQueue::setSuspended(bool suspended) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_suspended = suspended;
    }
    m_wake.notify_all();
}

std::size_t SerialQueue::pendingCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks.size();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

void SerialQueue::loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Once m_ending is set this no longer blocks, so the remaining blocks run until the deque
        // is empty.
        m_wake.wait(lock, [&] { return m_ending || (!m_suspended && !m_blocks.empty()); });
        if (m_blocks.empty())
            return; // ending with nothing left
        auto block = std::move(m_blocks.front());
        m_blocks.pop_front();
        // Blocks run unlocked, so one may call async() or pendingCount() itself.
        lock.unlock();
        block();
        block = nullptr; // what the block held goes before the next one runs
        lock.lock();
    }
}

} // namespace platform::media
