#pragma once
// What the screens need to know about followed channels without reading the database: the set of followed
// channel ids as last written (LMChannelCache, any thread, every change announced on the main thread), and the
// follow and unfollow decisions not yet stored (LMBatchChannelSubscriptions, used on the database queue).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/Models/lkchannel.h"

extern const char* const LMChannelCacheSubscriptionsUpdatedNotification;

class LMChannelCache : public std::enable_shared_from_this<LMChannelCache> {
public:
    std::optional<std::set<std::string>> subscribedChannels() const;
    // Announces the change when the set differs from the stored one (none always counts as a change). The
    // notification goes out after the lock is released, so observers may read the cache.
    void setSubscribedChannels(std::optional<std::set<std::string>> channels);
    bool isChannelSubscribed(const std::string& channelId) const;
    // Posts on the main thread; waits for the delivery only when called there.
    void notifiyChannelSubscriptionsUpdated();

private:
    mutable std::mutex m_mutex;
    std::optional<std::set<std::string>> m_subscribedChannels;
};

class LMBatchChannelSubscriptions {
public:
    // A decision's channel, or none when only the id is known.
    using Entry = std::shared_ptr<LKChannel>;

    void setChannelIdSubscribedWithObject(const std::string& channelId, bool subscribed, Entry channel);
    void setChannelSubscribed(const std::shared_ptr<LKChannel>& channel, bool subscribed);
    void setChannelIdSubscribed(const std::string& channelId, bool subscribed);
    bool getChannelSubscriptionForIdSubscription(const std::string& channelId, bool current) const;
    std::vector<std::string> getSubscribedChannelIds() const;
    std::vector<std::string> getUnsubscribedChannelIds() const;
    std::vector<std::shared_ptr<LKChannel>> getDisplayableSubscribedChannels() const;
    void clearBatch();

    const std::map<std::string, Entry>& subscribedChannels() const { return m_subscribedChannels; }
    const std::map<std::string, Entry>& unsubscribedChannels() const { return m_unsubscribedChannels; }

private:
    std::map<std::string, Entry> m_subscribedChannels;
    std::map<std::string, Entry> m_unsubscribedChannels;
};
