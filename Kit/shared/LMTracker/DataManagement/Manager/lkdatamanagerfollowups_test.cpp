// The data manager's follow-ups and the rest of its data source over a recording tracker, with the actions of the
// data-action layer stood in by scripted ones: syncing again after sign-ins and subscription changes, the channel
// sync's follow-ups, created nimbos watched until the service decides, overlays by id and web pages, forced
// preloads, placeholder files, match requests and image rating.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

using platform::testing::pumpUntil;
namespace fs = std::filesystem;

// Gives blocks queued on this thread's loop a few turns to run, without waiting for a condition.
void pumpFollowupTurns(int turns) {
    for (int i = 0; i < turns; ++i)
        platform::RunLoop::current()->runOnce(0.001);
}

// Stands in for an action of the data-action layer: reports its result (or error) on the next turn of the loop.
class ScriptedAction : public LKAction {
public:
    // With an error given, report() sends the error and the result is ignored.
    ScriptedAction(std::string name, std::any result, std::optional<platform::Error> error = std::nullopt)
        : m_name(std::move(name)), m_result(std::move(result)), m_scriptedError(std::move(error)) {}
    std::string className() const override { return m_name; }
    // A held action counts as running until the test ends it by calling report() or
    // failWithError().
    void start() override {
        if (held)
            return;
        report();
    }
    // Ignores held, so that a test can finish an action it has held back.
    void report() {
        // The block owns the action through this pointer, so the action lives until it has
        // reported even if everyone else lets go. The delay of 0 leaves the report to the run
        // loop, so start() returns to its caller before any result arrives.
        auto self = std::static_pointer_cast<ScriptedAction>(shared_from_this());
        platform::RunLoop::current()->performAfterDelay(0, [self] {
            if (self->m_scriptedError)
                self->reportError(*self->m_scriptedError);
            else
                self->reportResult(self->m_result);
        }, this);
    }
    bool held = false; // starts without reporting

private:
    std::string m_name;
    std::any m_result;
    std::optional<platform::Error> m_scriptedError;
};

// Answers preloads for overlays not on the phone, and rates images by a fixed rating.
class PreloadingTracker : public lmtest::RecordingTracker {
public:
    // True means the data has to be fetched, false that the overlay is on the phone already. The
    // request is recorded in both cases.
    bool preloadAugmentation(const std::string& overlayId) override {
        std::lock_guard<std::mutex> lock(m_lock);
        preloads.push_back(overlayId);
        return !onPhone.count(overlayId);
    }
    // Notes the size and byte count it was given, so that a test can see what the manager passed
    // on after its own scaling. The rating may be empty, which stands for no answer.
    std::optional<int> assessImage(const std::vector<std::uint8_t>& rgba, int width, int height) override {
        std::lock_guard<std::mutex> lock(m_lock);
        rated = {width, height};
        ratedBytes = rgba.size();
        return rating;
    }
    std::mutex m_lock;
    std::vector<std::string> preloads;
    std::set<std::string> onPhone;
    std::optional<int> rating = 1;
    std::pair<int, int> rated{0, 0};
    std::size_t ratedBytes = 0;
};

// Collects the named notifications for as long as it lives. The observers hold a pointer to this
// object, so the destructor has to remove them; one call covers all names because they were added
// under the same observer.
struct Notices {
    explicit Notices(const std::vector<std::string>& names) {
        for (const auto& name : names)
            platform::NotificationCenter::defaultCenter().addObserver(
                this, name.c_str(), nullptr, [this](const platform::Notification& n) { seen.push_back(n); });
    }
    ~Notices() { platform::NotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<platform::Notification> seen;
};

// The id comes first here, but the factory takes the name first.
std::shared_ptr<LKNimbo> nimbo(const std::string& id, const std::string& name = "") {
    return LKNimbo::nimboWithNameAndId(name, id);
}

// Runs a real manager over one tracker, with scripted actions in place of the real ones. Tests
// steer them through failing, holding and the result members, and read back how many were made,
// the last one of each name and what the tracker was called with.
class LKDataManagerFollowUpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In the background the manager does not start syncing on its own; tests that need syncing
        // call startSyncing() themselves.
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(false);
        // The last send is dated an hour ahead, so that no sending of usage events falls due and
        // disturbs the action counts. The sign-in test clears this value to see a send happen.
        LMSettings::setLastSendUsageEventsTimestamp(platform::Clock::currentTime() + 3600);
        LKDataManagerMakers makers;
        // Hands out the fixture's tracker whatever the path, so the test and the manager share one
        // object.
        makers.tracker = [this](const std::string&, bool) { return m_tracker; };
        // Whether the action fails or is held is settled here, when it is made. A test therefore
        // has to fill failing or holding before the call that makes the manager ask for the
        // action.
        auto scripted = [this](const std::string& name, std::any result) {
            ++made[name];
            auto action = std::make_shared<ScriptedAction>(name, std::move(result), failing.count(name)
                                                               ? std::optional<platform::Error>(platform::Error{"HTTP", 1, {}})
                                                               : std::nullopt);
            action->held = holding.count(name) > 0;
            last[name] = action;
            return std::static_pointer_cast<LKAction>(action);
        };
        // Reads nextSync at each call, so a test can change what the next sync brings without
        // setting new makers.
        makers.syncTriggersAndNimbos = [this, scripted](LKDataManager&) {
            return scripted("LMActionSyncTriggersAndNimbos", nextSync);
        };
        makers.syncChannels = [scripted](LKDataManager&) { return scripted("LMActionSyncChannels", std::any()); };
        makers.getFailedAnywheres = [this, scripted](LKDataManager&) {
            return scripted("LMActionGetFailedAnywheres", failedAnywheres);
        };
        // Keeps the lists the manager asked for, since the scripted action itself does nothing
        // with them.
        makers.changeSubscriptions = [this, scripted](LKDataManager&, const std::vector<std::string>& s,
                                                      const std::vector<std::string>& u) {
            subscribeAsked = s;
            unsubscribeAsked = u;
            return scripted("LMActionChangeSubscriptions", std::any());
        };
        makers.getMyChannels = [this, scripted](LKDataManager&) { return scripted("LMActionGetChannels", myChannels); };
        makers.syncOverlay = [scripted](LKDataManager&, const std::string&) {
            return scripted("LMActionSyncOverlay", std::any());
        };
        makers.preloadWebPage = [scripted](LKDataManager&, const std::shared_ptr<LKOverlay>&) {
            return scripted("LMActionPreloadWebPage", std::any());
        };
        makers.getNimbo = [this, scripted](LKDataManager&, const std::string& id) {
            auto found = nimbosOnService.find(id);
            // For an unknown id the result is a null nimbo, not an empty std::any, so the receiver
            // finds the same type in both cases.
            return scripted("LMActionGetNimbo",
                            found == nimbosOnService.end() ? std::shared_ptr<LKNimbo>() : found->second);
        };
        makers.matchImage = [scripted](LKDataManager&, const std::any&, const std::optional<LKLocation>&) {
            return scripted("LMActionMatchImage", std::any());
        };
        // Has to come before the manager is opened, because opening builds the engine through the
        // tracker maker.
        LKDataManager::setMakers(makers);
        m_dm = LKDataManager::create();
        m_dm->openWithAppLoader(nullptr);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // manager that has not loaded.
        ASSERT_TRUE(pumpUntil([&] { return m_dm->fullyLoaded(); }));
    }
    // The manager is closed first, while the makers it may call still exist. In the image test it
    // has been closed already and close() runs a second time.
    void TearDown() override {
        if (m_dm)
            m_dm->close();
        m_dm.reset();
        LKDataManager::setMakers({});
        // The configuration is shared by all managers, so the placeholder URL set by one test must
        // not reach the next.
        LKDataManager::setServiceConfiguration({});
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(true);
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    }
    // Plays the part of an action that has finished. Without a result the user info has no
    // "result" key at all, rather than a key with an empty value.
    void post(const std::string& name, std::any result = {}) {
        platform::UserInfo info;
        if (result.has_value())
            info["result"] = std::move(result);
        platform::NotificationCenter::defaultCenter().postNotificationName(name.c_str(), nullptr, std::move(info));
    }
    // Lets started scripted actions report.
    void settle() {
        // Scripted actions report on a later turn, and their results can start further actions.
        // The turns let this happen before the wait for a running count of 0. A held action keeps
        // that count up, so it has to be ended first.
        pumpFollowupTurns(5);
        EXPECT_TRUE(pumpUntil([&] { return m_dm->runningActionCount() == 0; }));
    }
    // Starts syncing with a call of its own, as the application stays in the background, then
    // waits so that the first round of actions is done before a test takes its counts.
    void startSyncingAsAGuest() {
        auto guest = LKUser::userWithUuidUserName("0123456789abcdef0123456789abcdef", "guest");
        guest->setLocalType(kLKUserGuest);
        m_dm->setLocalUser(guest);
        m_dm->startSyncing();
        settle();
    }
    std::vector<std::string> trackerCalls(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& call : m_tracker->calls())
            if (call.rfind(prefix, 0) == 0)
                found.push_back(call);
        return found;
    }

    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<PreloadingTracker> m_tracker = std::make_shared<PreloadingTracker>();
    std::shared_ptr<LKDataManager> m_dm;
    std::map<std::string, int> made;
    std::map<std::string, std::shared_ptr<ScriptedAction>> last;
    std::set<std::string> failing, holding;
    std::any nextSync = LMTrackerPutNimboInput{};
    // The defaults are empty lists of the right type, not empty std::any values, because
    // std::any_cast needs the exact type. A test that replaces one has to keep that type.
    std::any failedAnywheres = std::vector<std::shared_ptr<LKNimbo>>{};
    std::any myChannels = std::vector<std::shared_ptr<LKChannel>>{};
    std::map<std::string, std::shared_ptr<LKNimbo>> nimbosOnService;
    std::vector<std::string> subscribeAsked, unsubscribeAsked;
};

// Each of the three notifications starts one more channel sync and one more nimbo sync. The two
// sign-ins also send the usage events; the subscription change does not.
TEST_F(LKDataManagerFollowUpsTest, SignInsAndSubscriptionChangesSyncAgain) {
    startSyncingAsAGuest();
    // startSyncing has already made some actions, so the checks below count from here.
    const int channels = made["LMActionSyncChannels"];
    EXPECT_EQ(channels, 1); // at once from startSyncing
    const int nimboSyncs = made["LMActionSyncTriggersAndNimbos"];
    struct Case {
        const char* notification;
        bool sends;
    } cases[] = {{"LMActionGetCurrentUser_SUCCESS", true},
                 {"LKActionLoginWithAccessToken_SUCCESS", true},
                 {"LMActionChangeSubscriptions_SUCCESS", false}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notification);
        ++round;
        // Cleared so that a send shows: the manager writes a new time. The check follows the post
        // directly, so the time has to be written during the post and not when a send ends.
        LMSettings::setLastSendUsageEventsTimestamp(std::nullopt);
        post(c.notification);
        EXPECT_EQ(LMSettings::lastSendUsageEventsTimestamp().has_value(), c.sends);
        settle();
        // One more per round: with one channel sync at the start, the third round expects four.
        EXPECT_EQ(made["LMActionSyncChannels"], channels + round);
        EXPECT_EQ(made["LMActionSyncTriggersAndNimbos"], nimboSyncs + round);
    }
    // A moved or shared nimbo syncs the tracker.
    post("LMActionMoveNimbo_SUCCESS");
    settle();
    // Three rounds came before, so this is the fourth extra sync, and the shared nimbo below makes
    // the fifth.
    EXPECT_EQ(made["LMActionSyncTriggersAndNimbos"], nimboSyncs + 4);
    post("LMActionShareAnywhere_SUCCESS");
    settle();
    EXPECT_EQ(made["LMActionSyncTriggersAndNimbos"], nimboSyncs + 5);
}

// After a channel sync the manager sends pending changes if there are any, and lists the user's
// channels if a default channel is saved. A default that is no longer in the list is forgotten:
// ch-1 stays when the list is ch-0 and ch-1, ch-9 goes when it is ch-0 alone.
TEST_F(LKDataManagerFollowUpsTest, AChannelSyncChangesPendingSubscriptionsAndChecksTheDefaultChannel) {
    auto channel = [](const std::string& id) { return LKChannel::channelWithNameAndId(std::string("c"), id); };
    // Cases chosen before running: pending lists, saved default channel, the user's channels -> what happens.
    struct Case {
        const char* label;
        std::vector<std::string> subscribe, unsubscribe;
        std::optional<std::string> defaultChannel;
        std::vector<std::string> mine;
        bool changeFails;
        bool changes;
        bool lists;
        std::optional<std::string> defaultAfter;
    } cases[] = {
        {"nothing pending, no default", {}, {}, std::nullopt, {}, false, false, false, std::nullopt},
        {"default still mine", {}, {}, "ch-1", {"ch-0", "ch-1"}, false, false, true, "ch-1"},
        {"default gone", {}, {}, "ch-9", {"ch-0"}, false, false, true, std::nullopt},
        {"pending changes succeed", {"ch-2"}, {"ch-3"}, std::nullopt, {}, false, true, false, std::nullopt},
        {"pending changes fail", {"ch-4"}, {}, std::nullopt, {}, true, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        made.clear();
        // The manager looks at the pending lists and the saved default when it hears of the sync,
        // so all of this is set before the notification is posted.
        m_dm->setSubscribeChannels(c.subscribe);
        m_dm->setUnsubscribeChannels(c.unsubscribe);
        LMSettings::setDefaultChannelId(c.defaultChannel);
        std::vector<std::shared_ptr<LKChannel>> mine;
        for (const auto& id : c.mine)
            mine.push_back(channel(id));
        myChannels = mine;
        // Has to be in place before the post, as the action's outcome is fixed when it is made.
        if (c.changeFails)
            failing.insert("LMActionChangeSubscriptions");
        post("LMActionSyncChannels_SUCCESS");
        settle();
        failing.clear();
        EXPECT_EQ(made["LMActionChangeSubscriptions"], c.changes ? 1 : 0);
        EXPECT_EQ(made["LMActionGetChannels"], c.lists ? 1 : 0);
        EXPECT_EQ(LMSettings::defaultChannelId(), c.defaultAfter);
        // Empty again after a success and after a failure alike; a pointer left behind would mean
        // the change still counts as running.
        EXPECT_EQ(m_dm->changeSubscriptionAction(), nullptr);
        if (c.changes) {
            EXPECT_EQ(subscribeAsked, c.subscribe);
            EXPECT_EQ(unsubscribeAsked, c.unsubscribe);
            // Success empties the lists; a failure keeps them for the next channel sync.
            EXPECT_EQ(m_dm->subscribeChannels().empty(), !c.changeFails);
        }
        // The failed case leaves ch-4 pending, so the list is emptied to keep it out of what
        // follows.
        m_dm->setSubscribeChannels({});
    }
    // A created channel becomes the default channel.
    post("LMActionCreateChannel_SUCCESS", channel("ch-new"));
    // Checked without pumping: the default is saved while the notification is being posted.
    EXPECT_EQ(LMSettings::defaultChannelId(), "ch-new");
}

// An added nimbo is kept in a dictionary until the service lists it as failed, a sync delivers it
// or the user signs out. A timer asks for the failed ones for as long as something is left.
TEST_F(LKDataManagerFollowUpsTest, CreatedNimbosAreWatchedUntilTheServiceDecides) {
    Notices notices({kLKCreatedNimboFailedNotification, kLKCreatedNimboAvailableNotification});
    // An empty dictionary: a sync changes nothing and starts no timer.
    m_dm->checkDownloadedNimbos({nimbo("x")});
    EXPECT_EQ(m_dm->failedAnywheresTimer(), nullptr);

    for (const auto& [id, name] : {std::pair{"c1", "First"}, {"c2", "Second"}, {"c3", "Third"}})
        post("LKActionAddNimbo_SUCCESS", LMDictionary{{"nimboId", std::string(id)}, {"name", std::string(name)}});
    EXPECT_EQ(m_dm->createdNimboDictionary().size(), 3u);
    ASSERT_NE(m_dm->failedAnywheresTimer(), nullptr);
    // The timer repeats its question every 30 seconds; the test calls the check itself instead of
    // waiting that long.
    EXPECT_DOUBLE_EQ(m_dm->failedAnywheresTimer()->timeInterval(), 30.0);

    // The service rejected c2: it is named and announced.
    failedAnywheres = std::vector<std::shared_ptr<LKNimbo>>{nimbo("c2"), nimbo("unrelated")};
    m_dm->checkFailedAnywheresOnTimer();
    settle();
    // One notice, not two: "unrelated" was in the answer too, but it was not created here and is
    // passed over.
    ASSERT_EQ(notices.seen.size(), 1u);
    EXPECT_EQ(notices.seen[0].name, kLKCreatedNimboFailedNotification);
    auto failed = std::any_cast<std::shared_ptr<LKNimbo>>(notices.seen[0].userInfo.at("nimbo"));
    EXPECT_EQ(failed->uuid, "c2");
    // The service's answer carried an empty name. "Second" comes from the dictionary entry written
    // when the nimbo was added.
    EXPECT_EQ(failed->name, "Second");
    EXPECT_EQ(m_dm->createdNimboDictionary().size(), 2u);

    // A sync brings c1, then one brings c3: the timer stops when nothing is left.
    LMTrackerPutNimboInput first;
    // "other" is not being watched, so this batch of two leads to a single notice, for c1.
    first.nimbos = {nimbo("other"), nimbo("c1")};
    // Set before getAugmentations(), which makes the sync action and with it takes the batch.
    nextSync = first;
    m_dm->getAugmentations();
    settle();
    EXPECT_EQ(notices.seen.size(), 2u);
    EXPECT_EQ(notices.seen[1].name, kLKCreatedNimboAvailableNotification);
    // c3 is still undecided, so the timer has to go on.
    EXPECT_NE(m_dm->failedAnywheresTimer(), nullptr);
    LMTrackerPutNimboInput second;
    second.nimbos = {nimbo("c3")};
    nextSync = second;
    m_dm->getAugmentations();
    settle();
    EXPECT_EQ(notices.seen.size(), 3u);
    EXPECT_TRUE(m_dm->createdNimboDictionary().empty());
    EXPECT_EQ(m_dm->failedAnywheresTimer(), nullptr);

    // A sign-out drops what is watched.
    post("LKActionAddNimbo_SUCCESS", LMDictionary{{"nimboId", std::string("c4")}});
    post("LKActionLogoutUser_SUCCESS");
    // Dropped at once and without waiting for an answer on c4.
    EXPECT_TRUE(m_dm->createdNimboDictionary().empty());
}

// The fixed revision shows up in the tracker calls that the tests look for, so changing it means
// changing those strings too.
std::shared_ptr<LKOverlay> overlay(const std::string& id, std::int32_t type) {
    auto o = std::make_shared<LKOverlay>();
    o->uuid = id;
    o->revisionId = "rev-1";
    o->augType = type;
    return o;
}

TEST_F(LKDataManagerFollowUpsTest, OverlaysByIdAndWebPagesFollowTheirPriorities) {
    m_dm->setCombinedNetworkStatus(1); // not Wi-Fi: by id they start anyway
    std::vector<std::optional<platform::Error>> alerts;
    m_dm->setDownloadErrorAlertPresenter([&](const std::optional<platform::Error>& e) { alerts.push_back(e); });
    // Pairs of data priority and the priority its action gets: 1 gives -8, 2 gives 0 and 3 gives
    // 8.
    const std::pair<int, int> priorities[] = {{1, -8}, {2, 0}, {3, 8}};
    for (const auto& [data, action] : priorities) {
        SCOPED_TRACE(data);
        // Holds the action so that its priority and the counts can be read while it runs.
        holding.insert("LMActionSyncOverlay");
        m_dm->getDataForIdPriority("ov-" + std::to_string(data), data);
        auto started = last["LMActionSyncOverlay"];
        ASSERT_NE(started, nullptr);
        EXPECT_EQ(started->priority(), action);
        // Data priority 1 alone is treated as a preload and listed as such; 2 and 3 run outside
        // that list.
        EXPECT_EQ(m_dm->preloadActionCount(), data == 1 ? 1u : 0u);
        EXPECT_EQ(m_dm->runningActionCount(), 1u);
        // It fails: the tracker hears it, the preload list forgets it, priority 3 shows the alert.
        started->failWithError(platform::Error{"HTTP Service Error", 500, {}});
        pumpFollowupTurns(5);
        EXPECT_EQ(m_dm->preloadActionCount(), 0u);
        EXPECT_EQ(trackerCalls("failedToGetData ov-" + std::to_string(data)).size(), 1u);
        // The alerts add up over the loop, and priority 3 comes last, so the count stays 0 for two
        // rounds and ends at 1.
        EXPECT_EQ(alerts.size(), data == 3 ? 1u : 0u);
        holding.clear();
    }
    // A web overlay is fetched by loading its page; success records empty data.
    m_dm->getDataForOverlayPriority(overlay("web-1", kLMAugTypeWeb), 2);
    EXPECT_EQ(made["LMActionPreloadWebPage"], 1);
    settle();
    // The empty data is written apart from this thread, so the test waits for the insert to be
    // counted out and for the tracker's call to appear.
    ASSERT_TRUE(pumpUntil([&] { return m_dm->insertsInFlight() == 0 && !trackerCalls("insertEmptyData web-1").empty(); }));
    EXPECT_EQ(trackerCalls("insertEmptyData web-1 rev-1").size(), 1u);
}

// A forced preload fetches the nimbo, asks the tracker for its overlays and waits for those not on
// the phone. It ends with one notice: success when none is missing any more, failure as soon as
// one fails, not found when the service has no such nimbo.
TEST_F(LKDataManagerFollowUpsTest, AForcedPreloadEndsWhenEveryAwaitedOverlayArrivesOrOneFails) {
    Notices notices({kLKForcePreloadNimboSucceeded, kLKForcePreloadNimboFailed, kLKForcePreloadNimboNotFound});
    // Makes a nimbo known on both sides: the tracker gets its links to the overlays, and the
    // service can return it by id.
    auto record = [&](const std::string& id, const std::vector<std::string>& overlays) {
        LMNimbo n;
        n.nimboId = id;
        for (const auto& o : overlays) {
            LMLink link;
            link.linkId = id + "-" + o;
            link.overlayId = o;
            n.links.push_back(link);
        }
        m_tracker->addNimbo(n);
        nimbosOnService[id] = nimbo(id);
    };
    record("n-all-local", {"o-local"});
    record("n-two", {"o-local", "o-2", "o-3"});
    record("n-fails", {"o-4"});
    m_tracker->onPhone = {"o-local"};
    auto resultOf = [](const platform::Notification& n) { return std::any_cast<int>(n.userInfo.at("result")); };

    m_dm->forcePreloadNimboWithId("n-all-local");
    settle();
    ASSERT_EQ(notices.seen.size(), 1u);
    EXPECT_EQ(notices.seen[0].name, kLKForcePreloadNimboSucceeded);
    // The result is 0 here, where nothing had to be awaited, and 1 below, where overlays had to
    // arrive first.
    EXPECT_EQ(resultOf(notices.seen[0]), 0);

    m_dm->forcePreloadNimboWithId("n-two");
    m_dm->forcePreloadNimboWithId("n-two"); // ignored while the first runs
    settle();
    // One fetch for n-all-local and one for n-two; the repeated request made none.
    EXPECT_EQ(made["LMActionGetNimbo"], 2);
    EXPECT_TRUE(m_dm->hasForcedPreload("n-two"));
    m_dm->gotDataForOverlay({1, 2, 3}, overlay("o-2", kLMAugTypeImage));
    // o-2 has arrived but o-3 has not, so there is no new notice yet. o-local was never awaited.
    EXPECT_EQ(notices.seen.size(), 1u);
    m_dm->gotDataForOverlay({4, 5, 6}, overlay("o-3", kLMAugTypeImage));
    ASSERT_EQ(notices.seen.size(), 2u);
    EXPECT_EQ(resultOf(notices.seen[1]), 1);
    EXPECT_FALSE(m_dm->hasForcedPreload("n-two"));

    m_dm->forcePreloadNimboWithId("n-fails");
    settle();
    // n-fails waits for o-4 alone, and its failure ends the preload even though no error object
    // comes with it.
    m_dm->failedToGetDataForOverlayIdPriorityWithError("o-4", 1, std::nullopt);
    ASSERT_EQ(notices.seen.size(), 3u);
    EXPECT_EQ(notices.seen[2].name, kLKForcePreloadNimboFailed);

    m_dm->forcePreloadNimboWithId("n-unknown");
    settle();
    ASSERT_EQ(notices.seen.size(), 4u);
    EXPECT_EQ(notices.seen[3].name, kLKForcePreloadNimboNotFound);
    EXPECT_EQ(std::any_cast<std::string>(notices.seen[3].userInfo.at("nimboId")), "n-unknown");
    // The overlays that arrived are stored in the background, so the test waits for those inserts
    // before the manager is closed.
    ASSERT_TRUE(pumpUntil([&] { return m_dm->insertsInFlight() == 0; }));
}

// An overlay's placeholder lies in a folder named after its id, in a file of the same name. The
// type decides the ending: .png for an image, .mp4 for a video and none for type 6.
TEST_F(LKDataManagerFollowUpsTest, PlaceholderFilesAreFoundInsertedAndDeleted) {
    const std::string base = m_dm->storagePath() + "/placeheldaugdata/";
    EXPECT_EQ(m_dm->placeheldAugDataDirForAugId("aug-1"), base + "aug-1");
    EXPECT_EQ(m_dm->placeheldAugDataPathForAugIdAndAugType("aug-1", kLMAugTypeImage), base + "aug-1/aug-1.png");
    EXPECT_EQ(m_dm->placeheldAugDataPathForAugIdAndAugType("aug-1", kLMAugTypeVideo), base + "aug-1/aug-1.mp4");
    EXPECT_EQ(m_dm->placeheldAugDataPathForAugIdAndAugType("aug-1", 6), base + "aug-1/aug-1");
    // Ids that cannot be a file name have no folder.
    for (const std::string& hostile : std::vector<std::string>{"", "..", "../x", "a/b", ".hidden", std::string(129, 'a')})
        EXPECT_EQ(m_dm->placeheldAugDataDirForAugId(hostile), std::nullopt) << hostile;
    // A missing id is treated like an unusable one. The id becomes part of a path whose folder can
    // later be deleted, so one like ".." would otherwise lead out of the placeholder folder.
    EXPECT_EQ(m_dm->placeheldAugDataDirForAugId(std::nullopt), std::nullopt);

    // A video overlay carrying the placeholder URL uses the file once it exists.
    const std::string placeholder = "https://media.lumora.test/placeholder.mp4";
    // The last of the five fields is the placeholder URL. An overlay with this address is served
    // from the local file instead.
    LKDataManager::setServiceConfiguration({"", std::nullopt, std::nullopt, std::nullopt, placeholder});
    auto video = overlay("aug-1", kLMAugTypeVideo);
    video->augDataURL = placeholder;
    // A matching URL is not enough: until the file exists there is no path to use.
    EXPECT_EQ(m_dm->localDataPathForOverlay(*video), std::nullopt); // no file yet
    fs::create_directories(base + "aug-1");
    std::ofstream(base + "aug-1/aug-1.mp4") << "video";
    EXPECT_EQ(m_dm->localDataPathForOverlay(*video), base + "aug-1/aug-1.mp4");
    // No type is given here, yet the lookup returns the .mp4, the file that is really there.
    EXPECT_EQ(m_dm->placeheldAugDataPathForAugId("aug-1"), base + "aug-1/aug-1.mp4");

    // Inserted on the calling thread.
    m_dm->cacheAccessory(video);
    EXPECT_EQ(trackerCalls("insertDataFromFile aug-1 rev-1 " + base + "aug-1/aug-1.mp4 file").size(), 1u);
    // The bytes of a type 6 overlay are handed to the tracker as tar, whereas the video above went
    // in as a file path.
    m_dm->cacheAccessoryData(overlay("aug-2", 6), {1, 2});
    EXPECT_EQ(trackerCalls("insertData aug-2 rev-1 2 tar").size(), 1u);

    m_dm->deletePlaceheldAugDataForAugId("aug-1");
    // The whole folder goes, not just the file, and not necessarily before the call returns, hence
    // the wait.
    ASSERT_TRUE(pumpUntil([&] { return !fs::exists(base + "aug-1"); }));
}

// A request made while another runs, or while matching is paused, is dropped and not kept for
// later.
TEST_F(LKDataManagerFollowUpsTest, MatchRequestsRunOneAtATimeAndWaitWhileTheMatchingServerHoldsUsOff) {
    holding.insert("LMActionMatchImage");
    m_dm->sendMatchRequest(std::string("frame-1"));
    EXPECT_EQ(made["LMActionMatchImage"], 1);
    m_dm->sendMatchRequest(std::string("frame-2")); // one runs
    EXPECT_EQ(made["LMActionMatchImage"], 1);
    // Ends the held first request, which makes room for another.
    last["LMActionMatchImage"]->report();
    settle();
    EXPECT_EQ(m_dm->actionMatchImage(), nullptr);
    // The client pauses matching after a refusal from the matching server (Retry-After); requests are dropped.
    m_dm->setSsmState(0);
    m_dm->sendMatchRequest(std::string("frame-3"));
    EXPECT_EQ(made["LMActionMatchImage"], 1);
    m_dm->setSsmState(1);
    m_dm->sendMatchRequest(std::string("frame-4"));
    // Two in all, for frame-1 and frame-4. Had frame-2 or frame-3 been kept, there would be more.
    // This request is still held when the test ends, so TearDown closes the manager with a match
    // running.
    EXPECT_EQ(made["LMActionMatchImage"], 2);
}

// An image of more than 500,000 pixels is scaled down with its proportions kept, and the tracker
// rates the smaller one.
TEST_F(LKDataManagerFollowUpsTest, ImagesAreCutToHalfAMillionPixelsAndRated) {
    auto image = [](int w, int h) {
        // Four bytes per pixel, all 200, the alpha byte included. The cast comes first so that the
        // product is worked out in size_t and not in int.
        LKTrainingImage i{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 200)};
        return i;
    };
    auto big = LKDataManager::downsizeTrainingImage(image(1000, 1000));
    // 1000 x 1000 is twice the limit, so each side is multiplied by the square root of 0.5: about
    // 707.1, cut to 707. That leaves 499,849 pixels.
    EXPECT_EQ(big.width, 707);
    EXPECT_EQ(big.height, 707);
    // The fourth byte is alpha. It was 200 in the source and is 255 here, so the scaled image is
    // opaque, while the colour stays 200.
    EXPECT_EQ(big.rgba[3], 255);
    EXPECT_EQ(big.rgba[0], 200);
    auto tall = LKDataManager::downsizeTrainingImage(image(500, 1000));
    // 500 x 1000 is exactly 500,000 pixels, which is still allowed, so the size stays the same.
    EXPECT_EQ(tall.width, 500);
    EXPECT_EQ(tall.height, 1000);
    auto photo = LKDataManager::downsizeTrainingImage(image(4000, 3000));
    // 12,000,000 pixels are 24 times the limit. Dividing each side by the square root of 24 gives
    // about 816.5 and 612.4, so 816 x 612, or 499,392 pixels.
    EXPECT_LE(static_cast<long>(photo.width) * photo.height, 500000);
    EXPECT_EQ(photo.width, 816);
    EXPECT_EQ(photo.height, 612);

    // Ratings of 2 and more give 0.9, 1 gives 0.5, and 0, a negative rating or no rating at all
    // give 0.1.
    const std::pair<std::optional<int>, float> ratings[] = {
        {0, 0.1f}, {1, 0.5f}, {2, 0.9f}, {5, 0.9f}, {-1, 0.1f}, {std::nullopt, 0.1f}};
    for (const auto& [rating, expected] : ratings) {
        m_tracker->rating = rating;
        EXPECT_FLOAT_EQ(m_dm->assessImage(image(1000, 1000)), expected);
    }
    // The tracker saw the reduced size, not the 1000 x 1000 that was passed in.
    EXPECT_EQ(m_tracker->rated, (std::pair<int, int>{707, 707}));

    m_dm->close();
    // After closing there is no tracker to ask, and the call throws rather than returning a low
    // rating.
    EXPECT_THROW(m_dm->assessImage(image(10, 10)), platform::Exception);
}

// Stands outside the fixture, so it sets and restores the shared state itself. The manager is
// created but not opened: watching the network does not depend on the engine.
TEST(LKDataManagerNetwork, TheManagerWatchesThePhoneServerItself) {
    lmtest::TestRoot root{"TheManagerWatchesThePhoneServerItself"};
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
    // Given before create(), since the manager takes the host from it there: "phone." in front of
    // the configured domain, on port 443.
    LKDataManager::setServiceConfiguration({"lumora.test", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    auto manager = LKDataManager::create();
    ASSERT_NE(manager->networkManager(), nullptr);
    EXPECT_EQ(manager->networkManager()->hostname(), "phone.lumora.test");
    EXPECT_EQ(manager->networkManager()->port(), 443);
    EXPECT_EQ(manager->combinedNetworkStatus(), manager->networkManager()->combinedNetworkStatus());
    LKDataManager::setServiceConfiguration({});
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
}

} // namespace
