#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

using UserInfo = std::map<std::string, std::any>;

struct Notification {
    std::string name;
    std::shared_ptr<void> object; // the sender, if any
    UserInfo userInfo;
};

// Delivers named notifications to the observers registered for them, synchronously on the posting thread.
// Observers are called with no lock held, in the order they were added; one removed before a post is not called.
class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // handler sees notifications called name (every name when empty) from object (any sender when null).
    // observer is the key for removeObserver.
    void addObserver(const void* observer, const std::string& name, const void* object, Handler handler);
    void removeObserver(const void* observer);
    void removeObserver(const void* observer, const std::string& name, const void* object);

    void postNotification(const Notification& notification);
    void postNotificationName(const std::string& name, std::shared_ptr<void> object = nullptr, UserInfo userInfo = {});
    // Posts on the main thread, waiting for the observers there or not.
    void postNotificationOnMainThread(Notification notification, bool waitUntilDone);

private:
    struct Entry {
        const void* observer;
        std::string name;
        const void* object;
        Handler handler;
        bool removed = false; // guarded by m_mutex
    };
    bool isRemoved(const std::shared_ptr<Entry>& entry);

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Entry>> m_entries;
};

} // namespace platform
