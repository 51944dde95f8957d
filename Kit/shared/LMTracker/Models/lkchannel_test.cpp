/*
 * Checks how channels come into being and answer questions, with no database or network: each
 * channel is built in memory from JSON text, from an argument list, or by setting fields directly.
 * The tests then read the public fields and ask about ownership, equality and distance. Much of
 * the weight lies on the difference between a missing value and a zero or empty one, since count,
 * owner and place each treat them differently. The tests share no state and can run in any order.
 */
#include "Kit/shared/LMTracker/Models/lkchannel.h"

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/Models/lkuser.h"

namespace {

TEST(LKChannelTest, JsonKeysDefaultsAndOwnership) {
    // The count arrives as text here, so the 7 expected below shows that the reader also takes
    // numbers written as strings.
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
    // Privacy text is compared with its case, so "Public" is not "public" and falls to private. An
    // unknown number such as 5 also falls to private; an absent JSON value is what yields public.
    EXPECT_EQ(LKChannel::privacyFromString(std::string("Public")), kLKChannelPrivate);
    EXPECT_EQ(LKChannel::privacyStringFromPrivacy(5), "private");
    EXPECT_FALSE(LKChannel::channelWithJSONDictionary(nlohmann::json("text")));

    LKChannel near, nowhere;
    // A thousandth of a degree of longitude at latitude 1 is about 111 metres. The other channel
    // has no place and ranks behind it whichever side the call is made on; without a reference
    // place the two tie at 0.
    near.location = LKLocation{1, 2.001};
    EXPECT_EQ(near.compareChannelDistancesFromLocation(nowhere, LKLocation{1, 2}), -1);
    EXPECT_EQ(nowhere.compareChannelDistancesFromLocation(near, LKLocation{1, 2}), 1);
    EXPECT_EQ(near.compareChannelDistancesFromLocation(nowhere, std::nullopt), 0);
}

TEST(LKChannelTest, AllFieldsConstructor) {
    LKUser ann("u1", "ann"), nobody("", "");
    struct Case {
        const char* name;
        const LKUser* creator;
        const char* privacy;
        double latitude, longitude;
        std::optional<std::string> owner, ownerId;
        LKChannelPrivacy expectedPrivacy;
        std::optional<LKLocation> location;
    };
    // Each row varies the creator, the privacy text or the coordinates. One zero coordinate is
    // enough to lose the place, while negative ones keep it.
    const Case cases[] = {
        {"placed public channel", &ann, "public", 52.5, 13.4, "ann", "u1", kLKChannelPublic, LKLocation{52.5, 13.4}},
        {"no creator", nullptr, "PUBLIC", 52.5, 13.4, {}, {}, kLKChannelPrivate, LKLocation{52.5, 13.4}},
        {"creator without name or id", &nobody, nullptr, 0, 0, {}, {}, kLKChannelPrivate, {}},
        {"one zero coordinate", &ann, "private", 0, 13.4, "ann", "u1", kLKChannelPrivate, {}},
        {"negative coordinates", &ann, "public", -33.9, -70.7, "ann", "u1", kLKChannelPublic, LKLocation{-33.9, -70.7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto channel = LKChannel::channelWithNameChannelIdRevCreatorDescriptionCountPrivacyRatingDefaultChannelMyChannelRankRecommendedLatitudeLongitude(
            "Walls", "c1", "r1", c.creator, "murals", 12, c.privacy ? std::optional<std::string>(c.privacy) : std::nullopt,
            4.5f, true, true, 3, c.latitude, c.longitude);
        EXPECT_EQ(channel->name, "Walls");
        EXPECT_EQ(channel->uuid, "c1");
        EXPECT_EQ(channel->revId, "r1");
        EXPECT_EQ(channel->owner, c.owner);
        EXPECT_EQ(channel->ownerId, c.ownerId);
        EXPECT_EQ(channel->desc, "murals");
        EXPECT_EQ(channel->numberOfNimbos, 12u);
        EXPECT_EQ(channel->privacy, c.expectedPrivacy);
        EXPECT_EQ(channel->rating, 4.5f);
        EXPECT_TRUE(channel->defaultChannel);
        EXPECT_TRUE(channel->myChannel);
        EXPECT_EQ(channel->rankRecommended, 3);
        EXPECT_EQ(channel->location, c.location);
        EXPECT_FALSE(channel->subscribed);
        // Ownership follows the owner id, so the rows without one are owned by nobody, not even by
        // ann.
        EXPECT_EQ(channel->isOwnedByUser(&ann), c.ownerId.has_value());
    }
}

TEST(LKChannelTest, CountUnknownUntilReceivedAndOwnershipNeedsAnId) {
    EXPECT_EQ(LKChannel().numberOfNimbos, 2147483647u);
    EXPECT_EQ(LKChannel::channelWithNameAndId("n", "c")->numberOfNimbos, 2147483647u);
    EXPECT_EQ(LKChannel::channelWithJSONDictionary(nlohmann::json::parse(R"({"id":"c"})"))->numberOfNimbos, 2147483647u);
    EXPECT_EQ(LKChannel::channelWithJSONDictionary(nlohmann::json::parse(R"({"numLinks":0})"))->numberOfNimbos, 0u);
    LKChannel unowned;
    // Both ids are empty and thus equal, yet that must not make every anonymous user the owner.
    unowned.ownerId = "";
    LKUser anonymous("", "guest");
    EXPECT_FALSE(unowned.isOwnedByUser(&anonymous));
    LKChannel a, b;
    // Equality looks at the id alone, so different names do not matter.
    a.uuid = b.uuid = "same";
    a.name = "one";
    b.name = "two";
    EXPECT_TRUE(a.isEqual(b));
}

} // namespace
