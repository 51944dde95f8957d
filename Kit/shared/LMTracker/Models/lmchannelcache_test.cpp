/*
 * Checks when the cache announces a change and how batch decisions cancel or merge. The cache test
 * counts posts right after each call, so it relies on delivery before the setter returns, which
 * happens on the main thread.
 */
#include "Kit/shared/LMTracker/Models/lmchannelcache.h"

#include <gtest/gtest.h>

#include "platform/foundation/notificationcenter.h"

namespace {

TEST(LMChannelCacheTest, AnnouncesOnlyRealChanges) {
    auto cache = std::make_shared<LMChannelCache>();
    int posts = 0;
    // The address of the counter serves as the observer's key, and the same address removes it at
    // the end.
    platform::NotificationCenter::defaultCenter().addObserver(
        &posts, LMChannelCacheSubscriptionsUpdatedNotification, nullptr, [&](const platform::Notification& note) {
            EXPECT_EQ(note.object.get(), cache.get());
            // Observers may read the cache while it announces.
            cache->isChannelSubscribed("a");
            ++posts;
        });
    cache->setSubscribedChannels(std::set<std::string>{"a", "b"});
    // An equal set must not post again.
    cache->setSubscribedChannels(std::set<std::string>{"a", "b"});
    EXPECT_EQ(posts, 1);
    EXPECT_TRUE(cache->isChannelSubscribed("a"));
    EXPECT_FALSE(cache->isChannelSubscribed("c"));
    cache->setSubscribedChannels(std::nullopt);
    cache->setSubscribedChannels(std::nullopt);
    // One post for the first set and one for each of the two calls with none.
    EXPECT_EQ(posts, 3);
    EXPECT_FALSE(cache->isChannelSubscribed("a"));
    // The callback refers to local variables, so it has to be gone before they are.
    platform::NotificationCenter::defaultCenter().removeObserver(&posts);
}

TEST(LMBatchChannelSubscriptionsTest, DecisionsCancelAndKeepTheirChannelObjects) {
    LMBatchChannelSubscriptions batch;
    batch.setChannelIdSubscribed("x", true);
    batch.setChannelIdSubscribed("x", false);
    EXPECT_TRUE(batch.subscribedChannels().empty());
    EXPECT_TRUE(batch.unsubscribedChannels().empty());
    // After the cancellation the batch has no opinion on "x" and hands back whatever state is
    // passed in.
    EXPECT_FALSE(batch.getChannelSubscriptionForIdSubscription("x", false));
    EXPECT_TRUE(batch.getChannelSubscriptionForIdSubscription("x", true));

    auto channel = LKChannel::channelWithNameAndId("name", "y");
    batch.setChannelIdSubscribed("y", true);
    EXPECT_TRUE(batch.getDisplayableSubscribedChannels().empty());
    // Repeating the decision with an object upgrades the id-only entry, which makes the channel
    // displayable.
    batch.setChannelSubscribed(channel, true);
    ASSERT_EQ(batch.getDisplayableSubscribedChannels().size(), 1u);
    EXPECT_TRUE(channel->subscribed);
    batch.setChannelIdSubscribed("y", true); // the object stays
    EXPECT_EQ(batch.getDisplayableSubscribedChannels()[0], channel);
    batch.setChannelIdSubscribed("z", false);
    EXPECT_EQ(batch.getUnsubscribedChannelIds(), std::vector<std::string>{"z"});
    // A pending unfollow overrides the stored state passed in.
    EXPECT_FALSE(batch.getChannelSubscriptionForIdSubscription("z", true));
    batch.clearBatch();
    EXPECT_TRUE(batch.getSubscribedChannelIds().empty());
}

} // namespace
