#include "Kit/shared/LMTracker/Models/lkchannel.h"

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/Models/lkuser.h"

namespace {

TEST(LKChannelTest, JsonKeysDefaultsAndOwnership) {
    auto channel = LKChannel::channelWithJSONDictionary(nlohmann::json::parse(
        R"({"caption":"C","_id":"c1","rev":"r","ownerUsername":"ann","ownerId":"u1","numLinks":"7","isDefault":true,
            "latitude":1,"longitude":2,"rankRecommended":1e30})"));
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->name, "C");
    EXPECT_EQ(channel->uuid, "c1");
    EXPECT_EQ(channel->owner, "ann");
    EXPECT_EQ(channel->numberOfNimbos, 7u);
    EXPECT_EQ(channel->privacy, kLKChannelPublic); // absent privacy is public
    EXPECT_TRUE(channel->defaultChannel);
    EXPECT_EQ(channel->rankRecommended, 0); // out of range reads as 0
    LKUser owner("u1", "ann");
    EXPECT_TRUE(channel->isOwnedByUser(&owner));
    EXPECT_FALSE(channel->isOwnedByUser(nullptr));
    EXPECT_EQ(LKChannel::privacyFromString(std::string("Public")), kLKChannelPrivate);
    EXPECT_EQ(LKChannel::privacyStringFromPrivacy(5), "private");
    EXPECT_FALSE(LKChannel::channelWithJSONDictionary(nlohmann::json("text")));

    LKChannel near, nowhere;
    near.location = LKLocation{1, 2.001};
    EXPECT_EQ(near.compareChannelDistancesFromLocation(nowhere, LKLocation{1, 2}), -1);
    EXPECT_EQ(nowhere.compareChannelDistancesFromLocation(near, LKLocation{1, 2}), 1);
    EXPECT_EQ(near.compareChannelDistancesFromLocation(nowhere, std::nullopt), 0);
}

} // namespace
