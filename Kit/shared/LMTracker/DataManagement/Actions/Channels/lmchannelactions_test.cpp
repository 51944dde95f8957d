// The channel sync against the local content service, started by the data manager's channel timer: 250 super
// channels come in pages of 50 and are stored at the service's revisions, a second sync downloads nothing; channel
// lists by code and channels by id from the database or the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Kit/shared/LMTracker/DataManagement/Actions/Channels/lmchannelactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Happenings/lmdataactionmakers.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lmactioncatalogue.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notificationcenter.h"

namespace {

using platform::testing::pumpUntil;

// The test's delegate: it keeps the latest result and the latest error of whatever action ran. A
// failure sets error but leaves last as it was, so error has to be looked at before last is read.
class Outcomes : public LKActionDelegate {
public:
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) override {
        last = result;
        error.reset();
    }
    void actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& e) override { error = e; }
    std::any last;
    std::optional<platform::Error> error;
};

// The fixture brings up a data manager with a registered guest while the application is in the
// background. A test starts the syncing itself by switching to Active, then waits on m_syncs or
// m_syncError, which the two notification observers fill in.
class LMChannelActionsTest : public lmhttptest::ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        // The service outlives each test: every test starts with none of the super channels another one added.
        content().removeAddedSuperChannels();
        // Background comes before the manager is created, so a test can add channels and clear the
        // log before the first channel sync.
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(false);
        LMLocationManager::sharedManager().resetForTesting();
        // Configuration and makers are static settings of the manager's class, so they are in
        // place before create() and taken back in TearDown.
        LKDataManager::setServiceConfiguration({kDomain, pki().pinnedCA().der(), content().options().clientId,
                                                content().options().clientPassword, std::nullopt});
        LKDataManagerMakers base;
        base.tracker = [](const std::string&, bool) { return std::make_shared<lmtest::RecordingTracker>(); };
        LKDataManager::setMakers(LMDataActionMakers(base));
        m_dataManager = LKDataManager::create();
        m_dataManager->openWithAppLoader(nullptr);
        ASSERT_TRUE(pumpUntil([&] { return m_dataManager->fullyLoaded(); }));
        // Both observers are registered under this, so one removeObserver call in TearDown drops
        // them together.
        platform::NotificationCenter::defaultCenter().addObserver(
            this, "LMActionSyncChannels_SUCCESS", nullptr, [this](const platform::Notification&) { ++m_syncs; });
        platform::NotificationCenter::defaultCenter().addObserver(
            this, "LMActionSyncChannels_FAILURE", nullptr, [this](const platform::Notification& note) {
                // A failure note without an "error" entry leaves m_syncError empty, and a waiting
                // test then runs until pumpUntil gives up.
                auto error = note.userInfo.find("error");
                if (error != note.userInfo.end())
                    m_syncError = std::any_cast<platform::Error>(error->second);
            });
        // The guest becomes the local user whose owned and subscribed lists the syncs ask for.
        auto guest = LMActionRegisterGuest::create(*m_dataManager, m_outcomes, std::nullopt);
        ASSERT_TRUE(runAction(guest));
    }
    // The observers go first because their callbacks capture this. The manager is closed before
    // the global settings it was running with are put back.
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(this);
        // gtest calls TearDown even when an ASSERT ended SetUp early, so there may be no manager
        // yet.
        if (m_dataManager)
            m_dataManager->close();
        m_dataManager.reset();
        LKDataManager::setMakers({});
        LKDataManager::setServiceConfiguration({});
        LMLocationManager::sharedManager().resetForTesting();
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(true);
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
        ClientTest::TearDown();
    }
    // Starts the action and pumps until it has finished; true means no error was reported. A null
    // action gives false, so a maker that refused its input fails the caller's ASSERT_TRUE. A
    // refused start or a wait that runs out is recorded by the EXPECT lines, not by the returned
    // value.
    bool runAction(const std::shared_ptr<LKAction>& action) {
        if (!action)
            return false;
        // Clears what an earlier action left behind, or its failure would be counted against this
        // one. The last result is not cleared.
        m_outcomes->error.reset();
        EXPECT_NE(m_dataManager->startAction(action), nullptr);
        EXPECT_TRUE(pumpUntil([&] { return action->isFinished(); })) << action->className();
        return !m_outcomes->error.has_value();
    }
    // Copies of the logged requests whose path is exactly this one, in log order. As copies they
    // stay usable after the next clearLog().
    std::vector<lmhttptest::LoggedRequest> requestsTo(const std::string& path) const {
        std::vector<lmhttptest::LoggedRequest> found;
        for (auto& request : log())
            if (request.path == path)
                found.push_back(request);
        return found;
    }

    std::shared_ptr<LKDataManager> m_dataManager;
    std::shared_ptr<Outcomes> m_outcomes = std::make_shared<Outcomes>();
    // Counts successful syncs since SetUp and is not reset between them, so a test waits for 1 and
    // then for 2.
    int m_syncs = 0;
    std::optional<platform::Error> m_syncError;
};

TEST_F(LMChannelActionsTest, TwoHundredFiftySuperChannelsSyncInPagesOfFiftyAtTheServicesRevisionsAndAgainWithoutDownloads) {
    // Added while the application is still in the background, so the first sync already finds
    // them.
    const auto supers = content().addSuperChannels(250);
    ASSERT_EQ(supers.size(), 250u);
    // Drops the requests of the guest's registration, so the counts below belong to the sync.
    clearLog();
    // Syncing starts with a channel sync at once.
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    // A failed sync ends the wait too, and the next line then shows its error instead of a bare
    // timeout.
    ASSERT_TRUE(pumpUntil([&] { return m_syncs == 1 || m_syncError; }));
    ASSERT_FALSE(m_syncError) << m_syncError->domain << " " << m_syncError->localizedDescription();

    const auto pages = requestsTo("/channels/listSuper");
    ASSERT_EQ(pages.size(), 6u); // five full pages and the empty one that ends the paging
    // The skip grows by one page per request: 0, 50, 100, 150, 200, and 250 for the sixth, which
    // is past the last channel.
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].field("limit"), "50");
        EXPECT_EQ(pages[i].field("skip"), std::to_string(50 * i));
    }
    // These three lists are each asked for once, unlike the paged super list.
    EXPECT_EQ(requestsTo("/channels/listRecommended").size(), 1u);
    EXPECT_EQ(requestsTo("/channels/listOwned").size(), 1u);
    EXPECT_EQ(requestsTo("/channels/listSubscribed").size(), 1u);

    // Every stored channel at the service's revision; the 250 in the super group.
    const auto stored = m_dataManager->database()->selectAllChannelRevIds();
    // Counted for the summary printed below; the EXPECT in the loop is what fails the test.
    std::size_t matching = 0;
    for (const auto& [id, revision] : stored) {
        EXPECT_EQ(revision, content().channelRevision(id)) << id;
        matching += revision == content().channelRevision(id);
    }
    for (const auto& id : supers)
        EXPECT_EQ(stored.count(id), 1u) << id;
    ASSERT_TRUE(runAction(LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsSuper, m_outcomes)));
    // The pointer form of any_cast gives null for another type instead of throwing. The pointer
    // leads into m_outcomes->last, so it is good only until the next result replaces that.
    const auto* superList = std::any_cast<std::vector<LKChannelPointer>>(&m_outcomes->last);
    ASSERT_NE(superList, nullptr);
    // The exact number relies on SetUp having removed the super channels that other tests added.
    EXPECT_EQ(superList->size(), 250u);
    // The sync has to bring the pictures as well as the channel records, so a missing or empty
    // thumbnail fails here.
    for (const auto& channel : *superList)
        EXPECT_TRUE(channel->thumbnailData && !channel->thumbnailData->empty()) << channel->uuid.value_or("");
    std::cout << "first sync: " << stored.size() << " channels stored, " << matching << " at the service's revision, "
              << requestsTo("/channels/get").size() << " downloaded\n";

    // The second sync reads the lists and downloads nothing.
    clearLog();
    // Asked for directly, so the test does not have to wait for the channel timer.
    m_dataManager->syncChannels();
    ASSERT_TRUE(pumpUntil([&] { return m_syncs == 2 || m_syncError; }));
    ASSERT_FALSE(m_syncError);
    // The paging is the same as before: knowing the channels already does not shorten the walk
    // through the list.
    EXPECT_EQ(requestsTo("/channels/listSuper").size(), 6u);
    for (const auto& request : log()) {
        if (request.path != "/phone/activeData") { // the nimbo sync runs on its own timer, at any time
            // rfind with position 0 can match only at the start, so this tests for a prefix:
            // "/channels/listOwned" passes and "/channels/get" does not.
            EXPECT_EQ(request.path.rfind("/channels/list", 0), 0u) << request.path; // lists only: no channel, icon or owner
        }
    }
    // Compares ids and revisions together, so a channel added, lost or changed by the second sync
    // would show.
    EXPECT_EQ(m_dataManager->database()->selectAllChannelRevIds(), stored);
}

// Asks for a stored channel, then for a mix of stored and new, then for an unknown one, and reads
// from the request log which of them went to the service.
TEST_F(LMChannelActionsTest, ChannelsByIdComeFromTheDatabaseFirstThenFromTheService) {
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    ASSERT_TRUE(pumpUntil([&] { return m_syncs == 1 || m_syncError; }));
    const auto stored = m_dataManager->database()->selectAllChannelRevIds();
    // begin() of an empty map must not be dereferenced, so the test stops here if the sync stored
    // nothing.
    ASSERT_FALSE(stored.empty());
    const std::string storedId = stored.begin()->first;
    // Added after the sync has ended, so at this point the service knows them and the database
    // does not.
    const auto supers = content().addSuperChannels(2); // not stored yet
    const std::string newId = supers.front();

    clearLog();
    ASSERT_TRUE(runAction(LMActionGetChannelsFromCache::actionWithChannelIdsStoreToDBDelegate({storedId}, false,
                                                                                              m_outcomes)));
    auto* found = std::any_cast<std::vector<LKChannelPointer>>(&m_outcomes->last);
    ASSERT_TRUE(found && found->size() == 1u);
    EXPECT_EQ((*found)[0]->uuid, storedId);
    EXPECT_TRUE(requestsTo("/channels/get").empty()); // all stored: no download

    // The new id is asked for first on purpose: the result still starts with the stored channel,
    // which shows that the order follows the source and not the request.
    ASSERT_TRUE(runAction(LMActionGetChannelsFromCache::actionWithChannelIdsStoreToDBDelegate({newId, storedId}, true,
                                                                                              m_outcomes)));
    found = std::any_cast<std::vector<LKChannelPointer>>(&m_outcomes->last);
    ASSERT_TRUE(found && found->size() == 2u);
    EXPECT_EQ((*found)[0]->uuid, storedId); // stored ones first
    EXPECT_EQ((*found)[1]->uuid, newId);
    // The log was not cleared between the two calls, so one request in total means the stored id
    // was not downloaded either time.
    EXPECT_EQ(requestsTo("/channels/get").size(), 1u);
    // The store flag was true in this call, so the downloaded channel is now in the database too.
    EXPECT_EQ(m_dataManager->database()->selectAllChannelRevIds().count(newId), 1u);

    // A channel the service does not know fails the action.
    EXPECT_FALSE(runAction(LMActionGetChannelsFromCache::actionWithChannelIdsStoreToDBDelegate({"channel-none"}, false,
                                                                                               m_outcomes)));
    // Codes outside the table make no action.
    EXPECT_EQ(LMActionGetChannels::actionWithActionCodeDelegate(8, m_outcomes), nullptr);
    // With 8 above and -1 here, both ends of the code range are tried.
    EXPECT_EQ(LMActionGetChannels::actionWithActionCodeDelegate(-1, m_outcomes), nullptr);
}

// Makes one of each listed action and compares its priority and network need with the catalogue
// entry found by its class name. A change to either side alone fails here.
TEST_F(LMChannelActionsTest, TheChannelActionsMatchTheCatalogue) {
    // None of these is started, so made-up values such as "c" are enough as ids.
    std::vector<std::shared_ptr<LKAction>> actions = {
        std::make_shared<LMActionSyncChannels>(std::nullopt, true, m_outcomes),
        LMActionSyncChannelThumbnails::actionWithDelegate(m_outcomes),
        LMActionDownloadChannelThumbnails::actionWithChannelIdsDelegate({"c"}, m_outcomes),
        LMActionDownloadChannel::actionWithChannelIdIncludeThumbnailIncludeOwnerDelegate("c", true, true, m_outcomes),
        LMActionDownloadChannels::actionWithChannelIdsDelegate({"c"}, m_outcomes),
        LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsSubscribed, m_outcomes),
        LMActionGetChannelsFromCache::actionWithChannelIdsStoreToDBDelegate({"c"}, false, m_outcomes),
        LMActionDownloadMyChannels::actionWithDelegate(m_outcomes),
        LMActionGetSearchResultChannels::actionWithSearchParamsDelegate({{"searchString", std::string("x")}}, m_outcomes),
        LMActionGetNimboCountForChannel::actionWithChannelIdDelegate("c", m_outcomes),
        LMActionGetNimboCountForChannels::actionWithChannelIdsDelegate({"c"}, m_outcomes),
    };
    for (const auto& action : actions) {
        const auto* entry = LMActionCatalogueEntryNamed(action->className());
        // Stops before entry is dereferenced when the catalogue has no such name.
        ASSERT_NE(entry, nullptr) << action->className();
        EXPECT_EQ(action->priority(), entry->priority) << action->className();
        // Yes is the one value that must go with true; with any other value the action must answer
        // false.
        EXPECT_EQ(action->isNetworkConnectionRequired(), entry->network == LMActionNetwork::Yes)
            << action->className();
    }
}

TEST_F(LMChannelActionsTest, OnlyTheRecommendedAndSuperListsAreAskedForWithoutALocalUser) {
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    // The manager's own first sync has to end before the cases run, or its requests would mix with
    // the ones counted below.
    ASSERT_TRUE(pumpUntil([&] { return m_syncs == 1 || m_syncError; }));
    // userLists is the number of requests expected for the owned list and for the subscribed list,
    // each on its own.
    struct Case {
        const char* label;
        std::shared_ptr<LMActionSyncChannels> action;
        std::size_t userLists;
    };
    const Case cases[] = {
        {"no local user", std::make_shared<LMActionSyncChannels>(std::nullopt, false, m_outcomes), 0},
        {"the manager's guest", LMActionSyncChannels::actionWithLocationDelegate(std::nullopt, m_outcomes), 1},
    };
    for (const auto& c : cases) {
        // Each case counts from an empty log, so the lists asked for by the case before do not add
        // up.
        clearLog();
        ASSERT_TRUE(runAction(c.action)) << c.label;
        EXPECT_EQ(requestsTo("/channels/listRecommended").size(), 1u) << c.label;
        EXPECT_EQ(requestsTo("/channels/listOwned").size(), c.userLists) << c.label;
        EXPECT_EQ(requestsTo("/channels/listSubscribed").size(), c.userLists) << c.label;
        // The number of pages depends on how many super channels the service has, so only the
        // first request is certain.
        EXPECT_GE(requestsTo("/channels/listSuper").size(), 1u) << c.label;
    }
}

// Checks search, the counts per channel and the user's own channels one after the other, on one
// synced manager.
TEST_F(LMChannelActionsTest, SearchCountsAndTheUsersOwnChannels) {
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    ASSERT_TRUE(pumpUntil([&] { return m_syncs == 1 || m_syncError; }));
    // The service's content is addressed by its own user id, which is looked up here from the
    // guest's name.
    const std::string userId = content().userIdForName(m_dataManager->localUser()->userName());
    content().addNimbosNear(userId, 1.0, 1.0, 3, 100);
    // A different number than at the first place, so the two counts can be told apart later.
    content().addNimbosNear(userId, 2.0, 2.0, 5, 100);
    // Two new channels the user follows, with 3 and 5 nimbos; found below by their names.
    const auto supers = content().addSuperChannels(3);

    // Search: the three featured channels, each stored one given as its stored copy.
    ASSERT_TRUE(runAction(LMActionGetSearchResultChannels::actionWithSearchParamsDelegate(
        {{"searchString", std::string("Featured")}}, m_outcomes)));
    const auto* found = std::any_cast<std::vector<LKChannelPointer>>(&m_outcomes->last);
    ASSERT_NE(found, nullptr);
    // A set, because the order of the search results is not part of the check.
    std::set<std::string> foundIds;
    for (const auto& channel : *found)
        foundIds.insert(channel->uuid.value_or(""));
    EXPECT_EQ(foundIds, std::set<std::string>(supers.begin(), supers.end()));

    // Counts of nimbos per channel.
    std::vector<std::string> nearby;
    ASSERT_TRUE(runAction(LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsAll, m_outcomes)));
    for (const auto& channel : *std::any_cast<std::vector<LKChannelPointer>>(&m_outcomes->last))
        if (channel->name && channel->name->rfind("Nearby ", 0) == 0)
            nearby.push_back(*channel->uuid);
    // The manager may or may not have synced since the two channels were made, so both cases have
    // to lead to the same two ids.
    if (nearby.size() < 2) {
        // Not stored yet: the next channel sync brings the user's new subscriptions.
        m_dataManager->syncChannels();
        ASSERT_TRUE(pumpUntil([&] { return m_syncs == 2 || m_syncError; }));
        // The first pass may have found one of the two already; without this it would be listed
        // twice and the size check below would fail.
        nearby.clear();
        ASSERT_TRUE(runAction(LMActionGetChannels::actionWithActionCodeDelegate(kLMActionGetChannelsSubscribed,
                                                                                m_outcomes)));
        for (const auto& channel : *std::any_cast<std::vector<LKChannelPointer>>(&m_outcomes->last))
            if (channel->name && channel->name->rfind("Nearby ", 0) == 0)
                nearby.push_back(*channel->uuid);
    }
    ASSERT_EQ(nearby.size(), 2u);
    ASSERT_TRUE(runAction(LMActionGetNimboCountForChannels::actionWithChannelIdsDelegate(nearby, m_outcomes)));
    const auto* counts = std::any_cast<std::map<std::string, std::any>>(&m_outcomes->last);
    ASSERT_NE(counts, nullptr);
    // The map is ordered by channel id, which says nothing about which count comes first, so the
    // values are compared without order. Unlike a set, a multiset would keep a wrong pair such as
    // 3 and 3 visible.
    std::multiset<std::uint32_t> values;
    for (const auto& [id, count] : *counts)
        values.insert(std::any_cast<std::uint32_t>(count));
    EXPECT_EQ(values, (std::multiset<std::uint32_t>{3, 5}));

    // A guest owns no channel: the list alone, and nothing as the result.
    clearLog();
    ASSERT_TRUE(runAction(LMActionDownloadMyChannels::actionWithDelegate(m_outcomes)));
    // last still held the counts from the step before, so an empty value here shows that the
    // action did report, and reported nothing.
    EXPECT_FALSE(m_outcomes->last.has_value());
    // On a slow machine the manager's own timed sync can run meanwhile: it is not this action's request.
    auto requests = log();
    // Works on a copy; the service's own log is left alone.
    std::erase_if(requests, [](const auto& r) { return r.path == "/phone/activeData"; });
    EXPECT_EQ(requests.size(), 1u);
}

} // namespace
