// Fetching nimbos against the local content service: database reads by place and by list, nimbos nearby in
// channels not followed, nimbos of a channel (stored for the user's own), super nimbos downloaded in full, every
// nimbo of an overlay page by page, downloads of several items, and the recently viewed list.
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"

namespace {

using lmactionstest::DataActionsTest;

// The tests compare m_ids directly with reads sorted by distance, so it has to stay in the order
// addNimbosNear returned it, nearest to m_place first.
class LMFetchActionsTest : public DataActionsTest {
protected:
    // Six nimbos of a channel of their own within 500 m of a place far from the seed, stored as a sync stores them.
    void SetUp() override {
        DataActionsTest::SetUp();
        m_userId = content().userIdForName(m_userName);
        ASSERT_FALSE(m_userId.empty());
        // A place of the test's own: the service lives as long as the process.
        static int tests = 0;
        // The counter is raised before use, so the first test sits at latitude 40.5 and the second
        // at 41.0. Half a degree is about 55 km, far more than the 500 m spread and the 1000 m
        // radius searched below, so nimbos left by one test never turn up in another's reads by
        // place.
        m_place = LKLocation{40.0 + 0.5 * ++tests, 2.35};
        m_ids = content().addNimbosNear(m_userId, m_place.latitude, m_place.longitude, 6, 500);
        for (const auto& id : m_ids)
            ASSERT_TRUE(storeFromService(id)) << id;
        // One channel id stands for all six nimbos, and the channel test below relies on that. The
        // stores above have to come first, because the id is read from the stored copy.
        m_channelId = *storedNimbo(m_ids[0])->channelId;
    }
    std::vector<std::string> idsOf(const std::vector<LKNimboPointer>& nimbos) {
        std::vector<std::string> ids;
        for (const auto& nimbo : nimbos)
            ids.push_back(nimbo->uuid.value_or("?"));
        return ids;
    }
    // A missing result or one of another type gives an empty list, so a size check fails instead
    // of the test crashing. The reference belongs to the latest outcome, so call this again after
    // each run.
    const std::vector<LKNimboPointer>& nimbos() {
        static const std::vector<LKNimboPointer> none;
        const auto* list = resultAs<std::vector<LKNimboPointer>>();
        return list ? *list : none;
    }

    LKLocation m_place;
    std::string m_userId, m_channelId;
    std::vector<std::string> m_ids;
};

TEST_F(LMFetchActionsTest, DatabaseReadsByPlaceByIdAndByList) {
    // The actions take their delegate as a weak pointer, so the fixture's m_outcomes is what keeps
    // the receiver alive during a run.
    auto& o = m_outcomes;
    ASSERT_TRUE(run(LMActionGetHappenings::create(m_place, 1000, false, 10, o))) << errorText();
    EXPECT_EQ(idsOf(nimbos()), m_ids); // nearest first
    ASSERT_TRUE(run(LMActionGetHappenings::create(m_place, 1000, false, 2, o)));
    EXPECT_EQ(nimbos().size(), 2u);
    // Here the first corner has the smaller latitude, while the next rectangle starts with the
    // larger one. A margin of 0.01 degrees is about 1.1 km in latitude and more than 800 m in
    // longitude here, so all six nimbos within 500 m lie inside.
    ASSERT_TRUE(run(LMActionGetHappenings::create(LKLocation{m_place.latitude - 0.01, 2.34},
                                                  LKLocation{m_place.latitude + 0.01, 2.36}, false, 10, o)));
    EXPECT_EQ(nimbos().size(), 6u);
    ASSERT_TRUE(run(LMActionGetHappenings::create(LKLocation{10, 10}, LKLocation{9, 11}, false, 10, o)));
    EXPECT_TRUE(nimbos().empty());

    ASSERT_TRUE(run(LMActionGetNimbo::create(m_ids[2], o)));
    ASSERT_TRUE(resultAs<LKNimboPointer>());
    EXPECT_EQ((*resultAs<LKNimboPointer>())->uuid, m_ids[2]);
    // An unknown id is a successful run without a result here, whereas asking for the link ids of
    // an unknown nimbo further down fails with an error.
    ASSERT_TRUE(run(LMActionGetNimbo::create("nimbo-unknown", o)));
    EXPECT_FALSE(m_outcomes->last.has_value());

    ASSERT_TRUE(run(LMActionGetLinkIdsForNimbo::create(m_ids[0], o)));
    const auto* links = resultAs<std::vector<std::string>>();
    ASSERT_TRUE(links);
    ASSERT_EQ(links->size(), 1u);
    ASSERT_TRUE(run(LMActionGetNimboForLink::create(links->front(), o)));
    EXPECT_EQ((*resultAs<LKNimboPointer>())->uuid, m_ids[0]);
    EXPECT_FALSE(run(LMActionGetLinkIdsForNimbo::create("nimbo-unknown", o)));
    EXPECT_EQ(m_outcomes->error->domain, kLMNimboNotFoundDomain);

    ASSERT_TRUE(run(std::make_shared<LKActionGetAllNimbos>(o)));
    EXPECT_EQ(nimbos().size(), 6u);
    ASSERT_TRUE(run(std::make_shared<LKActionGetMyNimbos>(o))); // another account owns them
    EXPECT_TRUE(nimbos().empty());
}

TEST_F(LMFetchActionsTest, NearbyUnsubscribedNeedsAPlaceAndLeavesFollowedChannelsOut) {
    auto& o = m_outcomes;
    ASSERT_TRUE(run(LMActionGetUnsubscribedNearbyHappenings::create(LKLocation{51.5, -0.12}, 0.05, 0.05, 20, false, o)))
        << errorText();
    EXPECT_FALSE(nimbos().empty());
    for (const auto& nimbo : nimbos())
        EXPECT_FALSE(nimbo->subscribed) << *nimbo->uuid;
    auto request = lastRequestTo("/happenings/nearby");
    // The ratio comes from the two deltas, 0.05 and 0.05, and is sent as text with six decimals.
    EXPECT_EQ(request.field("latLongRatio"), "1.000000");
    EXPECT_EQ(request.field("includeImages"), "false");

    // The place's own channel is followed: its nimbos never come back.
    ASSERT_TRUE(run(LMActionGetUnsubscribedNearbyHappenings::create(m_place, 0.01, 0.01, 20, false, o)));
    EXPECT_TRUE(nimbos().empty());

    // The log is emptied first so that the count of zero below covers the run without a location
    // alone: it has to fail before any request goes out.
    content().clearRequestLog();
    EXPECT_FALSE(run(LMActionGetUnsubscribedNearbyHappenings::create(std::nullopt, 0.05, 0.05, 20, false, o)));
    EXPECT_EQ(m_outcomes->error->domain, "Nearby unsubscribed needs location");
    EXPECT_EQ(requestsTo("/happenings/nearby"), 0u);
}

TEST_F(LMFetchActionsTest, NimbosOfAChannelSuperNimbosAndEveryNimboOfAnOverlay) {
    auto& o = m_outcomes;
    auto channel = serviceChannel(m_channelId);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(run(LMActionGetNimbosByChannel::create(channel, 4, 1, o))) << errorText();
    ASSERT_EQ(nimbos().size(), 4u);
    // Skip 1 passes over the first id and limit 4 takes the next four, which leaves out the last
    // of the six.
    EXPECT_EQ(idsOf(nimbos()), (std::vector<std::string>{m_ids[1], m_ids[2], m_ids[3], m_ids[4]}));
    for (const auto& nimbo : nimbos()) {
        EXPECT_EQ(nimbo->channelId, m_channelId);
        // This compares pointers, so each nimbo has to hold the very channel object that was
        // passed in, not an equal copy.
        EXPECT_EQ(nimbo->channel, channel);
    }
    // The user's own channel is read from the database, whatever the limit and skip.
    channel->myChannel = true;
    content().clearRequestLog();
    ASSERT_TRUE(run(LMActionGetNimbosByChannel::create(channel, 1, 5, o)));
    EXPECT_EQ(nimbos().size(), 6u);
    EXPECT_EQ(requestsTo("/nimbo/byChannel"), 0u);

    // Super nimbos: one page of ids, each downloaded in full.
    content().clearRequestLog();
    // myChannel is still set from the step above, yet the ids are asked from the service: the flag
    // turns the plain channel read to the database, but not this action.
    ASSERT_TRUE(run(LMActionGetSuperNimbosByChannel::create(channel, 3, 0, o))) << errorText();
    EXPECT_EQ(nimbos().size(), 3u);
    EXPECT_EQ(requestsTo("/nimbo/get"), 3u);
    EXPECT_EQ(lastRequestTo("/nimbo/byChannel").field("includeDocs"), "false");
    content().clearRequestLog();
    // Skip 100 lies past the end of the channel. Without ids there is nothing to download, and the
    // result is absent rather than an empty vector.
    ASSERT_TRUE(run(LMActionGetSuperNimbosByChannel::create(channel, 3, 100, o)));
    EXPECT_FALSE(m_outcomes->last.has_value()); // an empty page
    EXPECT_EQ(requestsTo("/nimbo/get"), 0u);

    // 250 nimbos more on one overlay: pages of 100 until an empty one.
    const std::string overlay = "overlay-00007";
    content().addNimbosNear(m_userId, 10, 10, 250, 1000, overlay);
    content().clearRequestLog();
    ASSERT_TRUE(run(LMActionGetAllNimbosByOverlayId::create(overlay, o))) << errorText();
    const std::size_t total = nimbos().size();
    // Other nimbos may use this overlay already, so the total is only bounded. It has to stay from
    // 250 to 299 for the list of skips below to hold, because the third page must be the last one
    // with content.
    EXPECT_GE(total, 250u);
    EXPECT_LT(total, 300u);
    std::vector<std::string> skips;
    for (const auto& request : content().requestLog())
        if (request.path == "/nimbo/byOverlay") {
            skips.push_back(request.field("skip"));
            EXPECT_EQ(request.field("overlayId"), overlay);
            EXPECT_EQ(request.field("limit"), "100");
        }
    // Each skip is the number of nimbos gathered so far. With a total of 260 the pages would hold
    // 100, 100, 60 and 0 nimbos, asked for with skips 0, 100, 200 and 260.
    EXPECT_EQ(skips, (std::vector<std::string>{"0", "100", "200", std::to_string(total)}));

    // A later page that fails fails the whole.
    content().answer503("/nimbo/byOverlay", -1, 1);
    EXPECT_FALSE(run(LMActionGetAllNimbosByOverlayId::create(overlay, o)));
    EXPECT_EQ(m_outcomes->error->code, 503);
}

TEST_F(LMFetchActionsTest, DownloadsOfSeveralItemsAndTheRecentlyViewedList) {
    auto& o = m_outcomes;
    ASSERT_TRUE(run(LMActionDownloadNimbos::create({m_ids[0], m_ids[1], "nimbo-gone"}, o))) << errorText();
    const auto* byId = resultAs<LMKeyedResults>();
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->size(), 2u); // the one the service no longer has is left out
    EXPECT_TRUE(byId->count(m_ids[0]) && byId->count(m_ids[1]));

    const std::string trigger = storedNimbo(m_ids[0])->triggerId.value_or("");
    ASSERT_TRUE(run(LMActionFetchWorldThumbnails::create({trigger}, o))) << errorText();
    const auto* thumbnails = resultAs<LMKeyedResults>();
    ASSERT_TRUE(thumbnails && thumbnails->count(trigger));
    const auto& png = std::any_cast<const std::vector<std::uint8_t>&>(thumbnails->at(trigger));
    // A PNG file begins with an eight-byte signature whose second byte is the letter P, so more
    // than eight bytes means that something follows the signature.
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
    // Unlike the nimbo downloads above, one missing thumbnail fails the whole action, even though
    // the other one exists.
    EXPECT_FALSE(run(LMActionFetchWorldThumbnails::create({trigger, "trigger-missing"}, o)));

    // Views: one stored nimbo, one only the service has, one nobody has.
    auto db = m_dataManager->database();
    // This nimbo is added to the service but not stored, so the database has a view record for it
    // and no nimbo.
    const std::string onlyServed = content().addNimbosNear(m_userId, 20, 20, 1, 100)[0];
    // The times rise in this order, so the newest record is the one whose nimbo nobody has.
    // Dropping it moves onlyServed to the front and leaves m_ids[0] second.
    db->registerViewForNimboAtTime(m_ids[0], 100);
    db->registerViewForNimboAtTime(onlyServed, 200);
    db->registerViewForNimboAtTime("nimbo-gone", 300);
    content().clearRequestLog();
    ASSERT_TRUE(run(LKActionGetLatestNimboViews::create(10, o))) << errorText();
    const auto* views = resultAs<std::vector<std::shared_ptr<LMNimboViewingInfo>>>();
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 2u);
    EXPECT_EQ((*views)[0]->nimboId, onlyServed);
    EXPECT_EQ((*views)[0]->nimbo->uuid, onlyServed);
    EXPECT_EQ((*views)[1]->nimboId, m_ids[0]);
    for (const auto& view : *views)
        EXPECT_TRUE(view->nimbo->thumbnailData) << *view->nimboId;
    // The two requests are for onlyServed and nimbo-gone. The stored nimbo is not asked for again.
    EXPECT_EQ(requestsTo("/nimbo/get"), 2u);

    // Every record with its nimbo: nothing downloaded.
    db->removeLatestNimboViews({onlyServed, "nimbo-gone"});
    content().clearRequestLog();
    ASSERT_TRUE(run(LKActionGetLatestNimboViews::create(10, o)));
    EXPECT_EQ(resultAs<std::vector<std::shared_ptr<LMNimboViewingInfo>>>()->size(), 1u);
    EXPECT_EQ(requestsTo("/nimbo/get"), 0u);
}

TEST_F(LMFetchActionsTest, SearchGivesNimbosTheirChannelsAndLooksNothingUpForChannelsAlone) {
    auto& o = m_outcomes;
    ASSERT_TRUE(run(LKActionSearch::create("Nearby nimbo", "nimbo", 5, 0, o))) << errorText();
    const auto* results = resultAs<std::vector<LMSearchResult>>();
    ASSERT_TRUE(results);
    ASSERT_FALSE(results->empty());
    for (const auto& entry : *results) {
        const auto* nimbo = std::get_if<LKNimboPointer>(&entry);
        ASSERT_TRUE(nimbo && *nimbo);
        ASSERT_TRUE((*nimbo)->channel) << *(*nimbo)->uuid;
        EXPECT_EQ((*nimbo)->channel->uuid, (*nimbo)->channelId);
    }
    auto request = lastRequestTo("/search/global");
    EXPECT_EQ(request.field("limit"), "5");
    EXPECT_EQ(request.field("includeDocs"), "true");

    content().clearRequestLog();
    ASSERT_TRUE(run(LKActionSearch::create("Channel 1", "channel", 5, 0, o))) << errorText();
    // The pointer from the first search belongs to the earlier outcome, so it is fetched again
    // after the second run.
    results = resultAs<std::vector<LMSearchResult>>();
    ASSERT_TRUE(results && !results->empty());
    for (const auto& entry : *results)
        EXPECT_TRUE(std::holds_alternative<LKChannelPointer>(entry));
    // The entries are channels themselves, so no nimbo is left that needs its channel looked up.
    EXPECT_EQ(requestsTo("/channels/get"), 0u);
    // An empty search text is refused on creation with a null action, so there is nothing to run.
    EXPECT_EQ(LKActionSearch::create("", "nimbo", 5, 0, o), nullptr);
}

} // namespace
