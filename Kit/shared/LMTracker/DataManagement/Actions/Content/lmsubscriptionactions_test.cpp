// Subscriptions, likes and ratings against the local content service: the database changes only after the service
// accepted a change, likes are read fresh after liking, the reads of several items fail as a whole.
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmsubscriptionactions.h"

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/Models/lmlikedetails.h"

namespace {

using lmactionstest::DataActionsTest;

// Adds views of both sides, the service's list and the stored channel, so that a test can check
// each independently of the action's own result.
class LMSubscriptionActionsTest : public DataActionsTest {
protected:
    // Asks the service directly, bypassing the actions and the database. A result that is not JSON
    // gives an empty set.
    std::set<std::string> serviceSubscriptions() {
        auto out = ClientTest::run([&](auto tuple) { return m_service->listSubscribedChannelsWithDelegateTuple(tuple); });
        std::set<std::string> ids;
        const auto value = out.result();
        const auto* reply = std::any_cast<nlohmann::json>(&value);
        if (!reply)
            return ids;
        // The list may be the reply itself or sit under "results"; an object without that key
        // counts as an empty list.
        const nlohmann::json list = reply->is_array() ? *reply : reply->value("results", nlohmann::json::array());
        for (const auto& entry : list) {
            // An entry may wrap its channel in "doc", be an object, or be a bare id string. For a
            // string, contains() is false, so it is used as it stands. An object gives "id", else
            // "_id": {"doc": {"_id": "channel-00002"}} yields channel-00002.
            const auto& doc = entry.contains("doc") ? entry["doc"] : entry;
            ids.insert(doc.is_string() ? doc.get<std::string>() : doc.value("id", doc.value("_id", "")));
        }
        return ids;
    }
    // A channel that is not stored counts as not subscribed.
    bool storedSubscribed(const std::string& id) {
        auto channel = storedChannel(id);
        return channel && channel->subscribed;
    }
    // Runs the read and unpacks its details. A failed run is recorded but does not stop the test,
    // so callers must check the returned pointer for null.
    std::shared_ptr<LMLikeDetails> likes(const std::shared_ptr<LKAction>& read) {
        EXPECT_TRUE(run(read)) << errorText();
        const auto* details = resultAs<std::shared_ptr<LMLikeDetails>>();
        return details ? *details : nullptr;
    }
};

// Goes through following, unfollowing, an empty change, an unpaired reason list and a refusal, in
// that order. Each step builds on the subscriptions the earlier ones left behind.
TEST_F(LMSubscriptionActionsTest, ChangesReachTheDatabaseOnlyAfterTheServiceAcceptedThem) {
    auto& o = m_outcomes;
    auto second = LKChannel::channelWithNameAndId("Channel 2", "channel-00002");
    auto third = LKChannel::channelWithNameAndId("Channel 3", "channel-00003");
    // Only the third channel is stored beforehand. The second must come into the database through
    // the change's list of channels to add.
    m_dataManager->database()->insertChannel(*third);

    // Follow a channel not stored yet (it comes with the change) and one that is.
    ASSERT_TRUE(run(LMActionChangeSubscriptions::create({"channel-00002", "channel-00003"}, {}, {second},
                                                        std::vector<std::string>{"shared", "search"}, o)))
        << errorText();
    // The reasons must arrive in the order of the ids, since a reason belongs to its id by
    // position.
    EXPECT_EQ(lastRequestTo("/channels/subscriptions").fieldValues("reason"), (std::vector<std::string>{"shared", "search"}));
    EXPECT_TRUE(storedSubscribed("channel-00002"));
    EXPECT_TRUE(storedSubscribed("channel-00003"));
    auto followed = serviceSubscriptions();
    EXPECT_TRUE(followed.count("channel-00002") && followed.count("channel-00003"));

    // Unfollow one.
    ASSERT_TRUE(run(LMActionChangeSubscriptions::create({}, {"channel-00003"}, {}, o))) << errorText();
    EXPECT_FALSE(storedSubscribed("channel-00003"));
    EXPECT_FALSE(serviceSubscriptions().count("channel-00003"));

    // Both lists empty: still the request and the write.
    content().clearRequestLog();
    ASSERT_TRUE(run(LMActionChangeSubscriptions::create({}, {}, {}, o))) << errorText();
    EXPECT_EQ(requestsTo("/channels/subscriptions"), 1u);

    // Reasons that do not pair with the ids: no action.
    EXPECT_EQ(LMActionChangeSubscriptions::create({"channel-00004"}, {}, {}, std::vector<std::string>{}, o), nullptr);

    // A refused change leaves the database as it was.
    content().answer503("/channels/subscriptions", -1);
    EXPECT_FALSE(run(LMActionChangeSubscriptions::create({"channel-00003"}, {}, {}, o)));
    EXPECT_EQ(m_outcomes->error->code, 503);
    // This channel was unfollowed above, so false is the state before the refused request. Had the
    // write run despite the 503, it would be true.
    EXPECT_FALSE(storedSubscribed("channel-00003"));
}

// Three runs: a channel unknown to the database, the same one again once followed, and an id that
// exists nowhere.
TEST_F(LMSubscriptionActionsTest, ASharedChannelIsStoredAndFollowedOnce) {
    auto& o = m_outcomes;
    const std::string shared = "channel-00006";
    // Makes sure the lookup cannot be answered from the database, so that the channel found later
    // must have been stored by the action.
    ASSERT_FALSE(storedChannel(shared));
    ASSERT_TRUE(run(LMActionSubscribeSharedChannel::create(shared, o))) << errorText();
    const auto* first = resultAs<LMDictionary>();
    ASSERT_TRUE(first);
    // For a new follow the key is absent, not present with false; callers can test for the key
    // alone.
    EXPECT_FALSE(first->count("alreadySubscribed"));
    EXPECT_EQ(std::any_cast<LKChannelPointer>(first->at("channel"))->uuid, shared);
    EXPECT_TRUE(storedSubscribed(shared));
    EXPECT_TRUE(serviceSubscriptions().count(shared));

    // The log is emptied so that the zero below speaks for the second run only: an already
    // followed channel causes no subscription request.
    content().clearRequestLog();
    ASSERT_TRUE(run(LMActionSubscribeSharedChannel::create(shared, o))) << errorText();
    const auto* again = resultAs<LMDictionary>();
    ASSERT_TRUE(again && again->count("alreadySubscribed"));
    EXPECT_TRUE(std::any_cast<bool>(again->at("alreadySubscribed")));
    EXPECT_EQ(requestsTo("/channels/subscriptions"), 0u);

    content().clearRequestLog();
    // Without a channel from the lookup, the action must fail before it reaches the subscription
    // step, leaving neither a request nor a stored channel.
    EXPECT_FALSE(run(LMActionSubscribeSharedChannel::create("channel-nowhere", o)));
    EXPECT_EQ(requestsTo("/channels/subscriptions"), 0u);
    EXPECT_FALSE(storedChannel("channel-nowhere"));
}

// Takes the like state before, likes twice, and compares. The later parts read several items at
// once, first with success and then with one request refused.
TEST_F(LMSubscriptionActionsTest, LikesAreReadFreshAfterLikingAndReadsOfSeveralFailAsAWhole) {
    auto& o = m_outcomes;
    const std::string nimbo = "nimbo-00007", channel = "channel-00005";
    auto before = likes(LMActionGetLikesForNimbo::create(nimbo, o));
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->likedByUser);
    const auto count = before->numberOfLikes;

    content().clearRequestLog();
    ASSERT_TRUE(run(LMActionLikeNimbo::create(nimbo, o))) << errorText();
    // The like action hands out no result, even though it reads the details at the end.
    EXPECT_FALSE(m_outcomes->last.has_value());
    ASSERT_TRUE(run(LMActionLikeNimbo::create(nimbo, o))) << errorText();
    EXPECT_EQ(requestsTo("/nimbo/like"), 2u); // never reads the like state first
    // One read follows each like, so two runs give two. A read served from the cache would not be
    // counted here.
    EXPECT_EQ(requestsTo("/nimbo/getRating"), 2u);
    // This read may come from the cache, which also held the details from before the like. Seeing
    // the new state shows that the like's forced read replaced them.
    auto after = likes(LMActionGetLikesForNimbo::create(nimbo, o));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->likedByUser);
    // One more, not two, although the like was sent twice: the service counts a user's like once.
    EXPECT_EQ(after->numberOfLikes, count + 1);

    ASSERT_TRUE(run(LMActionLikeChannel::create(channel, o))) << errorText();
    auto channelLikes = likes(LMActionGetLikesForChannel::create(channel, o));
    ASSERT_TRUE(channelLikes);
    EXPECT_TRUE(channelLikes->likedByUser);

    // Several at once, keyed by id.
    ASSERT_TRUE(run(LMActionGetLikesForNimbos::create({nimbo, "nimbo-00008"}, o))) << errorText();
    const auto* byId = resultAs<std::map<std::string, std::any>>();
    ASSERT_TRUE(byId);
    ASSERT_EQ(byId->size(), 2u);
    EXPECT_TRUE(std::any_cast<std::shared_ptr<LMLikeDetails>>(byId->at(nimbo))->likedByUser);
    // The second nimbo was never liked, so differing answers show that each result sits under its
    // own id.
    EXPECT_FALSE(std::any_cast<std::shared_ptr<LMLikeDetails>>(byId->at("nimbo-00008"))->likedByUser);
    ASSERT_TRUE(run(LMActionGetLikesForChannels::create({channel, "channel-00006"}, o))) << errorText();
    using Keyed = std::map<std::string, std::any>;
    EXPECT_EQ(resultAs<Keyed>()->size(), 2u);

    // One failing member fails the whole read.
    content().answer503("/channels/getRating", -1);
    // These two ids have not been read earlier in this test, so no reply cached by it can stand in
    // for the refused request.
    EXPECT_FALSE(run(LMActionGetLikesForChannels::create({"channel-00007", "channel-00008"}, o)));
    EXPECT_EQ(m_outcomes->error->code, 503);
    EXPECT_EQ(LMActionLikeNimbo::create("", o), nullptr);
}

TEST_F(LMSubscriptionActionsTest, RatingGoesUpWithOneDecimalAndTheServiceRefusesOutOfRange) {
    auto& o = m_outcomes;
    auto channel = LKChannel::channelWithNameAndId("Channel 4", "channel-00004");
    ASSERT_TRUE(run(LMActionRateChannel::create(channel, 4.25f, o))) << errorText();
    auto request = lastRequestTo("/channels/rate");
    EXPECT_EQ(request.field("channelId"), "channel-00004");
    // 4.25 is held exactly in binary, so it lies precisely between two one-decimal values. The
    // expected text is 4.2, where rounding half up would give 4.3.
    EXPECT_EQ(request.field("rating"), "4.2");
    // The value goes up unchecked and the 400 is the service's answer; the factory looks only at
    // the channel and its id.
    EXPECT_FALSE(run(LMActionRateChannel::create(channel, 7.0f, o)));
    EXPECT_EQ(m_outcomes->error->code, 400);
    // A well-formed but unknown channel also gets as far as the service, which answers 404. A null
    // channel, below, never becomes an action.
    EXPECT_FALSE(run(LMActionRateChannel::create(LKChannel::channelWithNameAndId("x", "channel-missing"), 3.0f, o)));
    EXPECT_EQ(m_outcomes->error->code, 404);
    EXPECT_EQ(LMActionRateChannel::create(nullptr, 3.0f, o), nullptr);
}

} // namespace
