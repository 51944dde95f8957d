#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace platform {

// Observation of named properties: an object announces a change of a key and every observer of that key is called
// on the announcing thread, after the change, with no lock held. A copy is a new object: it starts with no observers.
class KeyValueObservable {
public:
    using ObserverId = std::uint64_t;
    using Handler = std::function<void(const std::string& keyPath)>;

    KeyValueObservable() = default;
    KeyValueObservable(const KeyValueObservable&) {}
    KeyValueObservable& operator=(const KeyValueObservable&) { return *this; }
    virtual ~KeyValueObservable() = default;

    ObserverId addObserverForKeyPath(const std::string& keyPath, Handler handler);
    void removeObserver(ObserverId id);
    // How many observers the key path has now.
    std::size_t observerCountForKeyPath(const std::string& keyPath) const;

protected:
    void didChangeValueForKey(const std::string& key);

private:
    struct Entry {
        std::string keyPath;
        Handler handler;
    };
    mutable std::mutex m_observersMutex;
    std::map<ObserverId, Entry> m_observers;
    ObserverId m_nextObserverId = 1;
};

} // namespace platform
