/*
 * Holds the last known set of followed channels behind a mutex and collects follow and unfollow
 * decisions that are still to be stored. Setting the cache compares, swaps and then announces the
 * change through the notification center. The batch has no lock of its own; it keeps an id in at
 * most one of its two maps, so opposite decisions cancel out, and clearBatch() empties both.
 */
#include "Kit/shared/LMTracker/Models/lmchannelcache.h"

#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"

const char* const LMChannelCacheSubscriptionsUpdatedNotification = "LMChannelCacheSubscriptionsUpdatedNotification";

// Returns a copy made under the lock, so the caller can walk it while another thread replaces the
// set.
std::optional<std::set<std::string>> LMChannelCache::subscribedChannels() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscribedChannels;
}

void LMChannelCache::setSubscribedChannels(std::optional<std::set<std::string>> channels) {
    bool changed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Must be worked out before the move below empties the argument. Setting {a, b} twice
        // announces once; setting none twice announces twice.
        changed = !channels || channels != m_subscribedChannels;
        m_subscribedChannels = std::move(channels);
    }
    // The mutex is not recursive: posting while holding it would deadlock an observer that reads
    // the cache on this thread.
    if (changed)
        notifiyChannelSubscriptionsUpdated();
}

bool LMChannelCache::isChannelSubscribed(const std::string& channelId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Gives false both for a channel not followed and when no set is known; subscribedChannels()
    // tells the two apart.
    return m_subscribedChannels && m_subscribedChannels->count(channelId) != 0;
}

void LMChannelCache::notifiyChannelSubscriptionsUpdated() {
    std::shared_ptr<void> object;
    try {
        object = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        // A cache not held by a shared pointer is announced without its object.
    }
    platform::NotificationCenter::defaultCenter().postNotificationOnMainThread(
        platform::Notification{LMChannelCacheSubscriptionsUpdatedNotification, object, {}},
        platform::RunLoop::isMainThread());
}

void LMBatchChannelSubscriptions::setChannelIdSubscribedWithObject(const std::string& channelId, bool subscribed,
                                                                  Entry channel) {
    // Following "x" and then unfollowing it in the same batch finds "x" in the opposite map,
    // removes it and records nothing, so both maps end up without it.
    auto& decided = subscribed ? m_subscribedChannels : m_unsubscribedChannels;
    auto& opposite = subscribed ? m_unsubscribedChannels : m_subscribedChannels;
    if (auto it = decided.find(channelId); it != decided.end()) {
        // A channel object once recorded is kept; an id-only entry takes the object.
        if (!it->second)
            it->second = std::move(channel);
        return;
    }
    if (auto it = opposite.find(channelId); it != opposite.end()) {
        // The new decision cancels the pending opposite one: the stored state stands.
        opposite.erase(it);
        return;
    }
    decided[channelId] = std::move(channel);
}

void LMBatchChannelSubscriptions::setChannelSubscribed(const std::shared_ptr<LKChannel>& channel, bool subscribed) {
    // A channel without an id cannot be recorded, and its own flag stays unchanged too.
    if (!channel || !channel->uuid)
        return;
    // The object's flag follows the latest decision even when that decision only cancels a pending
    // one.
    channel->subscribed = subscribed;
    setChannelIdSubscribedWithObject(*channel->uuid, subscribed, channel);
}

void LMBatchChannelSubscriptions::setChannelIdSubscribed(const std::string& channelId, bool subscribed) {
    setChannelIdSubscribedWithObject(channelId, subscribed, nullptr);
}

bool LMBatchChannelSubscriptions::getChannelSubscriptionForIdSubscription(const std::string& channelId,
                                                                         bool current) const {
    if (m_subscribedChannels.count(channelId))
        return true;
    if (m_unsubscribedChannels.count(channelId))
        return false;
    // With no pending decision the caller's stored state is the answer.
    return current;
}

std::vector<std::string> LMBatchChannelSubscriptions::getSubscribedChannelIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, channel] : m_subscribedChannels)
        ids.push_back(id);
    return ids;
}

std::vector<std::string> LMBatchChannelSubscriptions::getUnsubscribedChannelIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, channel] : m_unsubscribedChannels)
        ids.push_back(id);
    return ids;
}

std::vector<std::shared_ptr<LKChannel>> LMBatchChannelSubscriptions::getDisplayableSubscribedChannels() const {
    std::vector<std::shared_ptr<LKChannel>> channels;
    // Decisions made by id alone have no object and are skipped, so this list can be shorter than
    // getSubscribedChannelIds().
    for (const auto& [id, channel] : m_subscribedChannels)
        if (channel)
            channels.push_back(channel);
    return channels;
}

void LMBatchChannelSubscriptions::clearBatch() {
    m_subscribedChannels.clear();
    m_unsubscribedChannels.clear();
}
