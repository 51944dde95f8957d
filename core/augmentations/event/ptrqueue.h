#pragma once

// A locked first-in first-out queue that owns the pointers it holds.

#include <deque>
#include <memory>

#include "vision/visualtracking/common/thread.h"

namespace orvanta::augmentations {

template <class T> class PtrQueue {
public:
    PtrQueue() = default;
    PtrQueue(const PtrQueue&) = delete;
    PtrQueue& operator=(const PtrQueue&) = delete;
    ~PtrQueue() {
        for (T* item : m_items)
            delete item;
    }

    // Takes ownership; when appending fails the item is deleted and the
    // failure propagates.
    void push(T* item) {
        std::unique_ptr<T> owned(item);
        vision::ScopedLock lock(m_mutex);
        m_items.push_back(owned.get());
        owned.release();
    }

    // The oldest item, now owned by the caller; empty when there is none.
    std::unique_ptr<T> pop() {
        vision::ScopedLock lock(m_mutex);
        if (m_items.empty())
            return nullptr;
        std::unique_ptr<T> item(m_items.front());
        m_items.pop_front();
        return item;
    }

    size_t size() const {
        vision::ScopedLock lock(m_mutex);
        return m_items.size();
    }

private:
    mutable vision::Mutex m_mutex;
    std::deque<T*> m_items;
};

} // namespace orvanta::augmentations
