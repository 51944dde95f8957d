/*
 * Keeps a list of observers and calls the matching ones, in the order they were added, on the
 * thread that posts. A post collects its matches under the mutex and calls them without it, so a
 * handler may add, remove or post in turn. Removal takes an entry off the list and also marks it,
 * which is how a post already under way learns to skip it.
 */
#include "platform/foundation/notificationcenter.h"

#include <algorithm>

#include "platform/foundation/runloop.h"

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    static auto* center = new NotificationCenter; // never destroyed: threads may post while the process exits
    return *center;
}

// Nothing is checked for duplicates: an observer added twice is called twice. Observer and object
// are only compared as addresses and are not kept alive.
void NotificationCenter::addObserver(const void* observer, const std::string& name, const void* object,
                                     Handler handler) {
    auto entry = std::make_shared<Entry>(Entry{observer, name, object, std::move(handler)});
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(std::move(entry));
}

void NotificationCenter::removeObserver(const void* observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase_if(m_entries, [&](const std::shared_ptr<Entry>& e) {
        if (e->observer != observer)
            return false;
        // A post under way holds its own pointer to the entry, so erasing it from the list alone
        // would not stop the call.
        e->removed = true;
        return true;
    });
}

// An empty name or a null object matches any entry of the observer. A given object matches only
// entries registered for it, not those registered for all objects.
void NotificationCenter::removeObserver(const void* observer, const std::string& name, const void* object) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase_if(m_entries, [&](const std::shared_ptr<Entry>& e) {
        if (e->observer != observer || (!name.empty() && e->name != name) || (object && e->object != object))
            return false;
        e->removed = true;
        return true;
    });
}

// Takes the lock just to read the flag, so the handler is called without it. A handler that has
// already started is not waited for.
bool NotificationCenter::isRemoved(const std::shared_ptr<Entry>& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return entry->removed;
}

void NotificationCenter::postNotification(const Notification& notification) {
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Entries are chosen once, here; an observer added by a handler first hears the next post.
        for (auto& entry : m_entries)
            if ((entry->name.empty() || entry->name == notification.name) &&
                (!entry->object || entry->object == notification.object.get()))
                matching.push_back(entry);
    }
    for (auto& entry : matching)
        if (!isRemoved(entry)) // an earlier observer may have removed a later one
            entry->handler(notification);
}

void NotificationCenter::postNotificationName(const std::string& name, std::shared_ptr<void> object,
                                              UserInfo userInfo) {
    postNotification(Notification{name, std::move(object), std::move(userInfo)});
}

void NotificationCenter::postNotificationOnMainThread(Notification notification, bool waitUntilDone) {
    // The block owns the notification, so it stays valid when the block runs after this call has
    // returned.
    performOnMainThread([this, n = std::move(notification)] { postNotification(n); }, waitUntilDone);
}

} // namespace platform
