/*
 * Keeps handlers in a map ordered by id, guarded by one mutex, and calls those registered for a
 * key when a change is announced.
 */
#include "platform/foundation/keyvalueobserving.h"

#include <vector>

namespace platform {

KeyValueObservable::ObserverId KeyValueObservable::addObserverForKeyPath(const std::string& keyPath, Handler handler) {
    std::lock_guard<std::mutex> lock(m_observersMutex);
    // Ids count up and are not reused after removal, so an old id cannot remove a later observer.
    const ObserverId id = m_nextObserverId++;
    m_observers.emplace(id, Entry{keyPath, std::move(handler)});
    return id;
}

void KeyValueObservable::removeObserver(ObserverId id) {
    std::lock_guard<std::mutex> lock(m_observersMutex);
    m_observers.erase(id);
}

std::size_t KeyValueObservable::observerCountForKeyPath(const std::string& keyPath) const {
    std::lock_guard<std::mutex> lock(m_observersMutex);
    std::size_t count = 0;
    for (const auto& [id, entry] : m_observers)
        count += entry.keyPath == keyPath ? 1 : 0;
    return count;
}

void KeyValueObservable::didChangeValueForKey(const std::string& key) {
    // Handlers are copied under the lock and called after it is released, so they may add or
    // remove observers. One removed in the meantime can still get this call.
    std::vector<Handler> handlers;
    {
        std::lock_guard<std::mutex> lock(m_observersMutex);
        for (auto& [id, entry] : m_observers)
            if (entry.keyPath == key)
                handlers.push_back(entry.handler);
    }
    for (auto& handler : handlers)
        handler(key);
}

} // namespace platform
