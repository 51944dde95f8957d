// The data manager over a recording tracker, alone and passing everything on to the real Tracker: the engine built on the tracker queue and announced on main, the first
// nimbo sync 5 s after syncing starts (manual clock), batches and sync states, closing that drains every queue with
// no later callback, starting actions and the logout guard, routing, the local user and the tracking state.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionplus.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "Kit/shared/LMTracker/testsupport/trackerkinds.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

using platform::testing::pumpUntil;

// Runs this thread's run loop a fixed number of times. Unlike pumpUntil it waits for no condition,
// so the tests use it where a callback must not come: it gives a stray one the chance to show up.
void pumpTurns(int turns) {
    for (int i = 0; i < turns; ++i)
        platform::RunLoop::current()->runOnce(0.001);
}

// Counts load announcements and notes which thread they came on. One recorder serves all managers
// a test opens through openManager(), so tests that open several compare loads before and after
// instead of expecting a fixed number.
class LoadRecorder : public LKDataManagerDelegate {
public:
    void dataManagerDidFinishLoading(const std::shared_ptr<LKDataManager>&) override {
        ++loads;
        onMain = platform::RunLoop::isMainThread();
    }
    void actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& error) override {
        forwarded.push_back(error.domain);
    }
    std::atomic<int> loads{0};
    bool onMain = false;
    std::vector<std::string> forwarded;
};

// Outputs a fixed value after an optional wait on its gate.
class ValueOp : public LMDBOperation {
public:
    explicit ValueOp(std::any value = {}) : m_value(std::move(value)) {}
    // The loop does not look for cancellation, so a gated op that has started holds its thread
    // until released is set. With gated left false the op outputs its value at once.
    void arMain() override {
        while (gated && !released)
            std::this_thread::yield();
        setOutput(m_value);
    }
    // Both flags are atomic because the test's thread sets them while arMain may be spinning on a
    // queue's thread.
    std::atomic<bool> gated{false};
    std::atomic<bool> released{false};

private:
    std::any m_value;
};

// An operation that stays on its queue until it is released, so that the routing test can still
// find it in operations() even if it has already started.
class HTTPKindOp : public LMOperation {
public:
    explicit HTTPKindOp(bool spdy) : m_spdy(spdy) {}
    LMOperationKind kind() const override { return LMOperationKind::HTTP; }
    bool shouldUseSPDY() const override { return m_spdy; }
    void arMain() override {
        while (!released)
            std::this_thread::yield();
    }
    std::atomic<bool> released{false};

private:
    bool m_spdy;
};

// A sync action whose result is the batch the tracker was given.
std::shared_ptr<LKAction> syncReturning(std::size_t nimbos) {
    // The nimbos get the ids n0, n1 and so on: a count of 2 gives n0 and n1, and 0 gives an empty
    // batch, which the manager counts as a short one.
    LMTrackerPutNimboInput reply;
    for (std::size_t i = 0; i < nimbos; ++i)
        reply.nimbos.push_back(LKNimbo::nimboWithNameAndId("n", "n" + std::to_string(i)));
    auto action = std::make_shared<LMActionPlus>();
    action->setAutochainResults(true);
    action->addOp(std::make_shared<ValueOp>(reply));
    return action;
}

// Opens managers whose tracker, sync action and logout test come from makers set in SetUp. The
// makers belong to the class LKDataManager, not to one manager, and they capture this fixture, so
// they have to be replaced before the fixture goes away.
class LKDataManagerTest : public ::testing::TestWithParam<lmtest::TrackerKind> {
protected:
    void SetUp() override {
        // In the background a manager with a user does not begin syncing by itself, so a test
        // decides when syncing starts by making the application active.
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(false);
        LKDataManagerMakers makers;
        // Runs while the manager builds its engine. The tracker kind is read here, on the test's
        // thread, and stored in the lambda, so the later call needs nothing from gtest.
        makers.tracker = [this, kind = lmtest::currentTrackerKind()](const std::string& diskPath, bool clear) {
            builtOffMain = !platform::RunLoop::isMainThread();
            if (auto manager = building()) {
                // The build counts as running on the tracker queue if that queue holds exactly one
                // operation and it is executing at this moment, which is the operation making this
                // call.
                auto ops = manager->trackerOpQueue().operations();
                builtOnTrackerQueue = ops.size() == 1 && ops[0]->isExecuting();
            }
            return lmtest::makeTestTracker(kind, diskPath, clear);
        };
        // nextBatch is read when a sync starts, so a test has to set it before the call that
        // triggers the sync.
        makers.syncTriggersAndNimbos = [this](LKDataManager&) {
            ++syncsStarted;
            return syncReturning(nextBatch);
        };
        // The match is by className(), so the TestLogout class in the logout test has to return
        // exactly this string.
        makers.isLogoutAction = [](const LKAction& action) { return action.className() == "TestLogout"; };
        LKDataManager::setMakers(makers);
    }
    void TearDown() override {
        // Drops the lambdas that point to this fixture before it is destroyed.
        LKDataManager::setMakers({});
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(true);
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    }
    // Returns while the engine may still be under construction; tests that need it wait for
    // fullyLoaded(). The delegate and the building pointer are set before opening, because the
    // tracker maker runs on another thread and could otherwise find no manager to inspect.
    std::shared_ptr<LKDataManager> openManager() {
        auto manager = LKDataManager::create();
        setBuilding(manager);
        manager->setDelegate(m_delegate);
        manager->openWithAppLoader(nullptr);
        return manager;
    }

    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<LoadRecorder> m_delegate = std::make_shared<LoadRecorder>();
    // The manager whose engine is being built; set on main, read on the tracker queue.
    std::shared_ptr<LKDataManager> building() {
        std::lock_guard<std::mutex> lock(m_buildingLock);
        return m_building.lock();
    }
    void setBuilding(const std::shared_ptr<LKDataManager>& manager) {
        std::lock_guard<std::mutex> lock(m_buildingLock);
        m_building = manager;
    }
    std::mutex m_buildingLock;
    // Weak, so that the fixture does not keep a manager alive after the test has let go of it.
    std::weak_ptr<LKDataManager> m_building;
    std::atomic<bool> builtOffMain{false};
    std::atomic<bool> builtOnTrackerQueue{false};
    std::atomic<int> syncsStarted{0};
    // The default of 0 makes a sync return an empty batch, which ends in state 3 and asks for no
    // further sync.
    std::size_t nextBatch = 0;
};

TEST_P(LKDataManagerTest, TheEngineIsBuiltOnTheTrackerQueueAndAnnouncedOnMain) {
    auto other = std::make_shared<LoadRecorder>();
    auto manager = LKDataManager::openWithDelegate(m_delegate);
    // The manager is known here only after it has been opened, so the maker may run before this
    // line and leave builtOnTrackerQueue false. That is why this test checks builtOffMain and
    // leaves the queue to the next test.
    setBuilding(manager);
    EXPECT_EQ(LKDataManager::openWithDelegate(other), manager); // the second open changes nothing
    EXPECT_FALSE(manager->isClosed());
    ASSERT_TRUE(pumpUntil([&] { return m_delegate->loads == 1; }));
    EXPECT_TRUE(m_delegate->onMain);
    EXPECT_TRUE(builtOffMain);
    EXPECT_TRUE(manager->fullyLoaded());
    EXPECT_NE(manager->tracker(), nullptr);
    // The second open handed in another delegate, but the first one stays in place, so this one
    // hears of no load.
    EXPECT_EQ(other->loads, 0);
    for (const auto& dir : LKDataManager::trackerDirs())
        EXPECT_NE(dir, "");
    LKDataManager::closeShared();
    EXPECT_EQ(LKDataManager::sharedDataManager(), nullptr);
    // The local pointer still holds the closed manager; what is gone is the shared pointer and the
    // manager's database.
    EXPECT_EQ(manager->database(), nullptr);
}

TEST_P(LKDataManagerTest, TheFirstNimboSyncRunsFiveSecondsAfterSyncingStarts) {
    // Installed before the manager opens, so that the five seconds below pass only when the test
    // advances the clock.
    platform::testing::ManualClockScope clock;
    auto manager = openManager();
    ASSERT_TRUE(pumpUntil([&] { return manager->fullyLoaded(); }));
    EXPECT_TRUE(builtOnTrackerQueue);
    EXPECT_EQ(manager->augTimer(), nullptr); // no user yet: no sync
    EXPECT_EQ(syncsStarted, 0);

    // A guest account arrives and the application becomes active.
    auto guest = LKUser::userWithUuidUserName("0123456789abcdef0123456789abcdef", "guest");
    guest->setLocalType(kLKUserGuest);
    // The user is set first, because without one no sync timer exists, as checked above.
    // Activation then starts syncing within the call, so isSyncing() is true with no pumping.
    manager->setLocalUser(guest);
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    EXPECT_TRUE(manager->isSyncing());
    pumpTurns(20);
    // The two advances bracket the deadline: at 4.9 s no sync may have started, and the further
    // 0.1 s reaches 5.0 s and starts exactly one.
    clock.clock().advance(4.9);
    pumpTurns(20);
    EXPECT_EQ(syncsStarted, 0);
    clock.clock().advance(0.1);
    ASSERT_TRUE(pumpUntil([&] { return syncsStarted == 1; }));
    // The sync returned the default empty batch, so it ends complete, in state 3.
    ASSERT_TRUE(pumpUntil([&] { return manager->nimbosSyncState() == 3; }));
    // The events timer fired at +5 s as well: its send finds nothing stored and ends.
    EXPECT_TRUE(pumpUntil([&] { return manager->runningActionCount() == 0u; }));

    // Entering the background stops the timers and holds back low-priority downloads.
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
    EXPECT_FALSE(manager->isSyncing());
    EXPECT_EQ(manager->augTimer(), nullptr);
    EXPECT_TRUE(manager->httpLowOpQueue().isSuspended());
    manager->close();
}

// Feeds batches straight to the result handler. From 20 nimbos up a batch is full: state 2 and
// another sync at once. Below that it is short: state 3 and the sync number goes up by one. So 20
// and 21 start a sync, while 19 and 0 raise the number.
TEST_P(LKDataManagerTest, FullBatchesFetchTheNextAtOnceAndShortOnesComplete) {
    auto manager = openManager();
    ASSERT_TRUE(pumpUntil([&] { return manager->fullyLoaded(); }));
    struct Case {
        std::size_t nimbos;
        std::int32_t state;
    } cases[] = {{20, 2}, {19, 3}, {21, 2}, {0, 3}};
    for (const auto& c : cases) {
        // The number lives in the settings and carries over from case to case, so it is compared
        // with its value before the case.
        std::int64_t number = LMSettings::nimboSyncNumber();
        manager->setNimbosSyncState(1);
        LMTrackerPutNimboInput reply;
        // Fills the batch with null pointers; this test depends on its size alone.
        reply.nimbos.resize(c.nimbos);
        // The sync that a full batch starts gets an empty batch back and so ends there, instead of
        // starting yet another.
        nextBatch = 0;
        int before = syncsStarted;
        manager->syncTriggersAndNimbosFinishedWithResult(reply);
        EXPECT_EQ(manager->nimbosSyncState(), c.state) << c.nimbos;
        EXPECT_EQ(LMSettings::nimboSyncNumber(), number + (c.state == 3 ? 1 : 0)) << c.nimbos;
        // A full batch fires the sync timer at once.
        EXPECT_EQ(syncsStarted - before, c.state == 2 ? 1 : 0) << c.nimbos;
        // Lets the follow-up sync finish. Its late result would otherwise change the state and the
        // sync number in the middle of the next case.
        ASSERT_TRUE(pumpUntil([&] { return manager->runningActionCount() == 0; }));
    }
    manager->close();
}

TEST_P(LKDataManagerTest, CloseDrainsEveryQueueWithNoLaterCallback) {
    class Counter {
    public:
        void heard(std::any) { ++count; }
        int count = 0;
    };
    // Even cycles close a loaded manager; odd ones close right after opening, when the engine may
    // still be building. Many repetitions give the different timings between the queues and
    // close() a chance to occur.
    for (int cycle = 0; cycle < 100; ++cycle) {
        auto counter = std::make_shared<Counter>();
        auto manager = openManager();
        if (cycle % 2 == 0) {
            ASSERT_TRUE(pumpUntil([&] { return manager->fullyLoaded(); }));
        }
        std::vector<std::shared_ptr<ValueOp>> ops;
        for (int i = 0; i < 3; ++i) {
            auto op = std::make_shared<ValueOp>(i);
            // The callback goes to this thread's run loop, so a result can be waiting there when
            // the manager closes.
            manager->performOperationTargetTargetThreadSelector(op, counter, platform::RunLoop::current(),
                                                                &Counter::heard);
            ops.push_back(op);
        }
        manager->close();
        // How many of the three results arrive before close() returns is left open. What counts is
        // that neither this number nor the number of loads changes afterwards.
        int heard = counter->count;
        int loads = m_delegate->loads;
        EXPECT_EQ(manager->dbOpQueue().operationCount() + manager->trackerOpQueue().operationCount() +
                      manager->httpOpQueue().operationCount() + manager->httpLowOpQueue().operationCount() +
                      manager->httpSPDYQueue().operationCount(),
                  0u);
        // Would deliver any callback still waiting on the run loop; the counts below have to stay
        // as they were.
        pumpTurns(5);
        EXPECT_EQ(counter->count, heard) << cycle;
        EXPECT_EQ(m_delegate->loads, loads) << cycle;
        EXPECT_FALSE(manager->fullyLoaded());
        // Closed: operations and actions are refused.
        manager->performOperationTargetTargetThreadSelector(std::make_shared<ValueOp>(1), counter,
                                                            platform::RunLoop::current(), &Counter::heard);
        // A closed manager returns null for a refused action, whereas during a logout the action
        // itself comes back and then reports an error.
        EXPECT_EQ(manager->startAction(std::make_shared<LKAction>()), nullptr);
        pumpTurns(2);
        EXPECT_EQ(counter->count, heard);
    }
}

// While a logout runs, the actions already running are failed and new ones are failed without
// being started, a second logout included. The first logout goes on undisturbed.
TEST_P(LKDataManagerTest, StartingActionsAndTheLogoutGuard) {
    auto manager = openManager();
    EXPECT_EQ(manager->startAction(nullptr), nullptr);

    auto recorder = std::make_shared<LoadRecorder>();
    class Waiting : public LMActionPlus {
    public:
        using LMActionPlus::LMActionPlus;
        std::string className() const override { return "Waiting"; }
    };
    class TestLogout : public LMActionPlus {
    public:
        using LMActionPlus::LMActionPlus;
        std::string className() const override { return "TestLogout"; }
    };
    struct Failures : LKActionDelegate {
        void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override {
            failed.push_back(action->className() + ": " + error.domain);
        }
        std::vector<std::string> failed;
    };
    auto failures = std::make_shared<Failures>();
    std::vector<std::shared_ptr<ValueOp>> gates;
    // Gives the action an op that waits on its gate, so that the action is still running when the
    // logout begins.
    auto gatedAction = [&](std::shared_ptr<LMActionPlus> action) {
        auto op = std::make_shared<ValueOp>(1);
        op->gated = true;
        gates.push_back(op);
        action->addOp(op);
        return action;
    };
    auto first = manager->startAction(gatedAction(std::make_shared<Waiting>(failures)));
    auto second = manager->startAction(gatedAction(std::make_shared<Waiting>(failures)));
    ASSERT_NE(first, nullptr);
    auto logout = manager->startAction(gatedAction(std::make_shared<TestLogout>(failures)));
    auto during = manager->startAction(std::make_shared<Waiting>(failures));
    auto secondLogout = manager->startAction(std::make_shared<TestLogout>(failures));
    EXPECT_NE(during, nullptr); // returned, not started
    EXPECT_NE(secondLogout, nullptr);
    // Four failures: the two actions running before the logout, the one started during it and the
    // second logout.
    ASSERT_TRUE(pumpUntil([&] { return failures->failed.size() == 4; }));
    // The order in which the failures arrive is not part of the test, so they are sorted;
    // "TestLogout" then comes before "Waiting".
    std::sort(failures->failed.begin(), failures->failed.end());
    EXPECT_EQ(failures->failed,
              (std::vector<std::string>{"TestLogout: Action failed - logout in process",
                                        "Waiting: Action failed - logout in process",
                                        "Waiting: Action failed - logout in process",
                                        "Waiting: Action failed - logout in process"}));
    EXPECT_FALSE(logout->isFinished());
    EXPECT_EQ(manager->runningActionCount(), 1u);
    // Tells the manager that the logout failed while its action is still held. All gates are
    // opened next, also those of the failed actions, since an op already spinning ends in no other
    // way and close() has to drain it.
    manager->logoutFailed();
    for (auto& gate : gates)
        gate->released = true;
    ASSERT_TRUE(pumpUntil([&] { return logout->isFinished(); }));
    manager->close();
}

// Low priority decides first: at 0 an HTTP operation goes to the low queue by either route. At 4
// the ByClass route sends it to the SPDY queue if it asks for SPDY and to the HTTP queue
// otherwise, while the HTTP route ignores that wish.
TEST_P(LKDataManagerTest, OperationsGoToTheQueueOfTheirKind) {
    auto manager = openManager();
    struct Case {
        std::function<std::shared_ptr<LMOperation>()> make;
        int priority;
        LMOperationRoute route;
        platform::OperationQueue* (*queue)(LKDataManager&);
    } cases[] = {
        {[] { return std::make_shared<HTTPKindOp>(false); }, 0, LMOperationRoute::ByClass,
         [](LKDataManager& m) { return &m.httpLowOpQueue(); }},
        {[] { return std::make_shared<HTTPKindOp>(false); }, 0, LMOperationRoute::HTTP,
         [](LKDataManager& m) { return &m.httpLowOpQueue(); }},
        {[] { return std::make_shared<HTTPKindOp>(false); }, 4, LMOperationRoute::ByClass,
         [](LKDataManager& m) { return &m.httpOpQueue(); }},
        {[] { return std::make_shared<HTTPKindOp>(true); }, 4, LMOperationRoute::ByClass,
         [](LKDataManager& m) { return &m.httpSPDYQueue(); }},
        {[] { return std::make_shared<HTTPKindOp>(true); }, 4, LMOperationRoute::HTTP,
         [](LKDataManager& m) { return &m.httpOpQueue(); }},
    };
    class Sink {
    public:
        void heard(std::any) {}
    };
    auto sink = std::make_shared<Sink>();
    for (const auto& c : cases) {
        auto op = c.make();
        op->setQueuePriority(c.priority);
        manager->performOperationTargetTargetThreadSelector(op, sink, platform::RunLoop::current(), &Sink::heard,
                                                            c.route);
        // The op is not released yet, so it has to be in the queue's list whether it is waiting or
        // running.
        auto queued = c.queue(*manager)->operations();
        EXPECT_NE(std::find(queued.begin(), queued.end(), op), queued.end());
        // The cast holds because all the cases make an HTTPKindOp. Without the release the op
        // would spin on and close() could not drain its queue.
        static_cast<HTTPKindOp&>(*op).released = true;
    }
    // A plain LMOperation passed without a route has no queue to go to, and the call throws
    // instead of dropping it.
    EXPECT_THROW(manager->performOperationTargetTargetThreadSelector(std::make_shared<LMOperation>(), sink,
                                                                     platform::RunLoop::current(), &Sink::heard),
                 platform::Exception);
    manager->close();
}

// With no stored type the password decides: present means guest, absent means registered. A stored
// type wins, as in the third case, which has a password and is still registered.
TEST_P(LKDataManagerTest, LocalUserFromTheSettingsAndTheTrackingState) {
    struct Case {
        std::optional<std::string> password;
        std::optional<std::int64_t> type;
        LKUserLocalType expectedType;
        LKLoginState state;
    } cases[] = {
        {std::string("secret"), std::nullopt, kLKUserGuest, kLKLoginStateGuest},
        {std::nullopt, std::nullopt, kLKUserRegistered, kLKLoginStateRegistered},
        {std::string("secret"), kLKUserRegistered, kLKUserRegistered, kLKLoginStateRegistered},
    };
    for (const auto& c : cases) {
        // Written before the manager opens, and the user is checked without waiting for the
        // engine, so it has to be there as soon as opening returns.
        LMSettings::setLocalUserUUID(std::string("0123456789abcdef0123456789abcdef"));
        LMSettings::setLocalUsername(std::string("ann"));
        LMSettings::setSuperGuestPassword(c.password);
        LMSettings::setLocalUserType(c.type);
        auto manager = openManager();
        ASSERT_NE(manager->localUser(), nullptr);
        EXPECT_EQ(manager->localUser()->localType(), c.expectedType);
        EXPECT_EQ(manager->loginState(), c.state);
        EXPECT_TRUE(manager->needToSyncLocalUser());
        // Logging out has two steps: this one gives the signed-out state, and finishLogout() then
        // removes the stored uuid and leaves no user.
        manager->signOutLocalUser();
        EXPECT_EQ(manager->loginState(), kLKLoginStateSignedOut);
        manager->finishLogout();
        EXPECT_EQ(manager->loginState(), kLKLoginStateNoUser);
        EXPECT_FALSE(LMSettings::localUserUUID().has_value());
        manager->close();
    }

    auto manager = openManager();
    std::vector<int> posted;
    // The block refers to the local vector, so the observer is removed below before the vector
    // goes out of scope.
    platform::NotificationCenter::defaultCenter().addObserver(
        this, kLKTrackingStateChangedNotification, nullptr,
        [&](const platform::Notification& n) { posted.push_back(std::any_cast<std::int32_t>(n.userInfo.at("value"))); });
    // Three calls, one notification with the value 1. Setting Disabled first posts nothing, and
    // neither does repeating Searching, so only a change of state is announced.
    manager->setArTrackingState(kLKTrackingDisabled);
    manager->setArTrackingState(kLKTrackingSearching);
    manager->setArTrackingState(kLKTrackingSearching);
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_EQ(posted, (std::vector<int>{1}));
    EXPECT_EQ(LKDataManager::enabledFeaturesSwitch(), 0xFFu);
    manager->close();
}

// Runs the whole suite twice, once for each tracker kind, with the kind's name in the test names.
INSTANTIATE_TEST_SUITE_P(Trackers, LKDataManagerTest,
                         ::testing::Values(lmtest::TrackerKind::Recording, lmtest::TrackerKind::Real),
                         lmtest::trackerKindName);

} // namespace
