// The action framework over a small host with one queue: what the delegate and the observers hear and in which
// order, cancellation, sequences with chaining, failures allowed or not, delays on the manual clock, concurrent
// fetches, empty actions and a database read.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Actions/lmactioncatalogue.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionplus.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

using platform::testing::pumpUntil;

// Runs every operation on one queue, as the data manager does with its database queue.
class TestHost : public LKActionHost, public std::enable_shared_from_this<TestHost> {
public:
    // One operation at a time, so the operations of a concurrent fetch do not overlap here either.
    TestHost() { m_queue.setMaxConcurrentOperationCount(1); }
    void actionFinished(const std::shared_ptr<LKAction>&) override { ++finished; }
    void enqueueOperation(const std::shared_ptr<LMOperation>& op, LMOperationRoute route) override {
        // The route is noted for the tests to check but does not choose a queue.
        routes.push_back(route);
        // Set before the operation is queued, because it may start on another thread at once. The
        // pointer is null except in the database test.
        op->setDatabase(database);
        m_queue.addOperation(op);
    }
    // A failed ASSERT leaves this helper, not the test that called it, so the test would go on to
    // its own checks.
    void waitIdle() { ASSERT_TRUE(pumpUntil([&] { return m_queue.operationCount() == 0; })); }
    int finished = 0;
    std::vector<LMOperationRoute> routes;
    std::shared_ptr<LMDatabase> database;

private:
    platform::OperationQueue m_queue;
};

// Outputs its fixed value, or its input when it has none.
class ValueOp : public LMOperation {
public:
    // An Error given as the value becomes the output, which is how the tests make an operation
    // fail.
    explicit ValueOp(std::any value = {}) : m_value(std::move(value)) {}
    // With neither a value nor an input the output is empty, which the concurrent fetch test
    // relies on.
    void arMain() override { setOutput(m_value.has_value() ? m_value : input()); }

private:
    std::any m_value;
};

// Records what it hears, in order, with what it was told.
class Recorder : public LKActionDelegate {
public:
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) override {
        // Delegate calls and notifications go into the same list, so a test can compare their
        // order directly.
        events.push_back("delegate finished");
        results.push_back(result);
    }
    void actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& error) override {
        events.push_back("delegate failed " + error.domain);
    }
    void observe(const std::string& name) {
        // No sender is named, so one recorder hears the notifications of the several actions a
        // test creates.
        platform::NotificationCenter::defaultCenter().addObserver(this, name, nullptr,
                                                                  [this](const platform::Notification& n) {
                                                                      events.push_back(n.name);
                                                                      infos.push_back(n.userInfo);
                                                                  });
    }
    // The observer block holds a raw this, so it has to be removed before the recorder is gone.
    ~Recorder() override { platform::NotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<std::string> events;
    std::vector<std::any> results;
    std::vector<platform::UserInfo> infos;
};

// Changes two things from the base: connection notices are posted, and the notification names
// become NetworkAction_SUCCESS and NetworkAction_FAILURE.
class NetworkAction : public LKAction {
public:
    using LKAction::LKAction;
    bool isNetworkConnectionRequired() const override { return true; }
    std::string className() const override { return "NetworkAction"; }
};

// The fixture is built anew for each test, so counts and events start empty. It also keeps the
// recorder alive, as actions hold their delegate weakly.
class LKActionTest : public ::testing::Test {
protected:
    std::shared_ptr<TestHost> m_host = std::make_shared<TestHost>();
    std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
};

TEST_F(LKActionTest, DelegateHearsFirstThenTheNotificationWithUserDataResultOrError) {
    for (const char* name : {"LKAction_SUCCESS", "LKAction_FAILURE"})
        m_recorder->observe(name);

    auto plain = std::make_shared<LKAction>(m_recorder);
    plain->setDataManager(m_host);
    plain->setUserData(std::string("tag"));
    // An empty result adds no "result" key, so the user info holds just "userData" and its size is
    // 1.
    plain->reportResult({});
    // Checked without pumping a run loop: the action was created on this thread, so both reports
    // have been heard when reportResult returns.
    ASSERT_EQ(m_recorder->events, (std::vector<std::string>{"delegate finished", "LKAction_SUCCESS"}));
    EXPECT_EQ(m_recorder->infos[0].size(), 1u);
    EXPECT_EQ(std::any_cast<std::string>(m_recorder->infos[0].at("userData")), "tag");
    EXPECT_TRUE(plain->isFinished());
    EXPECT_EQ(m_host->finished, 1);
    // finish() has reset the link, although the recorder itself is still alive.
    EXPECT_EQ(plain->delegate(), nullptr);

    // An error given as a result is posted under "error"; nothing else is reported after the first outcome.
    auto second = std::make_shared<LKAction>(m_recorder);
    second->reportResult(platform::Error{"E", 1, {}});
    // The first report left the action finished, so this error and the 5 after it return early and
    // add no event.
    second->reportError(platform::Error{"late", 2, {}});
    second->reportResult(5);
    ASSERT_EQ(m_recorder->infos.size(), 2u);
    EXPECT_EQ(m_recorder->infos[1].count("error"), 1u);
    EXPECT_EQ(m_recorder->infos[1].count("result"), 0u);
    // Two events from each action. The second also gives "delegate finished", since reportResult
    // picks the call and the value's type does not change it.
    EXPECT_EQ(m_recorder->events.size(), 4u);

    // A delegate on another thread is called there, and the reporter waits for it.
    platform::testing::RunLoopThread other;
    std::shared_ptr<LKAction> remote;
    // Built on the other loop because the constructor takes the calling thread as the delegate's.
    // Waiting here makes remote set before it is used.
    other.loop()->perform([&] { remote = std::make_shared<LKAction>(m_recorder); }, true);
    std::thread::id heardOn;
    class ThreadRecorder : public LKActionDelegate {
    public:
        explicit ThreadRecorder(std::thread::id* out) : m_out(out) {}
        void actionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any&) override {
            *m_out = std::this_thread::get_id();
        }
        std::thread::id* m_out;
    };
    auto threadRecorder = std::make_shared<ThreadRecorder>(&heardOn);
    // Replacing the delegate leaves the delegate's thread as it was, so the new one is still
    // called on the other loop.
    remote->setDelegate(threadRecorder);
    remote->reportResult(1);
    // A default id stands for no thread, so this shows that the call had been made by the time
    // reportResult returned.
    EXPECT_NE(heardOn, std::thread::id());
    EXPECT_NE(heardOn, std::this_thread::get_id());
}

TEST_F(LKActionTest, ADelegateItsOwnerLetsGoWhileItHearsTheReportIsDestroyedOnItsOwnThread) {
    // The owner (a screen's holder) lets go of the delegate in the report itself, as a screen closed by it does.
    class Released : public LKActionDelegate {
    public:
        // Takes the address of the owner's shared_ptr, so that the callback can drop that very
        // reference.
        Released(std::shared_ptr<Released>* owner, std::thread::id* destroyedOn)
            : m_owner(owner), m_destroyedOn(destroyedOn) {}
        ~Released() override { *m_destroyedOn = std::this_thread::get_id(); }
        // After this reset the delivering block holds the last strong reference. The object
        // therefore survives its own method and is destroyed when the block ends, on the
        // delegate's thread.
        void actionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any&) override { m_owner->reset(); }

    private:
        std::shared_ptr<Released>* m_owner;
        std::thread::id* m_destroyedOn;
    };
    platform::testing::RunLoopThread delegateThread;
    std::thread::id delegateThreadId;
    std::thread::id destroyedOn;
    std::shared_ptr<Released> owner;
    std::shared_ptr<LKAction> action;
    delegateThread.loop()->perform(
        [&] {
            delegateThreadId = std::this_thread::get_id();
            // The owner's address is taken before the assignment completes, but it is not used
            // until the report, when owner is set.
            owner = std::make_shared<Released>(&owner, &destroyedOn);
            action = std::make_shared<LKAction>(owner);
        },
        true);
    // The report waits for the block on the other thread, so the destructor has written
    // destroyedOn before it is read below.
    action->reportResult(1);
    EXPECT_EQ(destroyedOn, delegateThreadId);
    EXPECT_NE(destroyedOn, std::this_thread::get_id());
}

TEST_F(LKActionTest, NetworkAndAuthorizationFailuresAreAnnouncedBeforeTheActionsOwn) {
    // Both classes' failure names are observed because the table mixes plain and network actions.
    // Success names are not, so they never appear in the lists.
    for (const char* name : {"NetworkAction_FAILURE", "LKAction_FAILURE", kLKDataManagerFailedConnectNetwork,
                             kLKDataManagerDidConnectNetwork, kLKActionAuthorizationFailedNotification})
        m_recorder->observe(name);
    // Each row gives the kind of action, the error's domain and the full list of events in order.
    // The third row shows that a plain action posts no connection notice for the same domain as
    // the first. The last shows that a refused authorization is not also announced as a failed
    // connection.
    struct Case {
        bool network;
        std::string domain;
        std::vector<std::string> events;
    } cases[] = {
        {true, kLMURLErrorDomain,
         {kLKDataManagerFailedConnectNetwork, std::string("delegate failed ") + kLMURLErrorDomain,
          "NetworkAction_FAILURE"}},
        {true, kLMUnableToConnectDomain,
         {kLKDataManagerFailedConnectNetwork, std::string("delegate failed ") + kLMUnableToConnectDomain,
          "NetworkAction_FAILURE"}},
        {false, kLMURLErrorDomain, {std::string("delegate failed ") + kLMURLErrorDomain, "LKAction_FAILURE"}},
        {true, kLMHTTPServiceAuthorizationErrorDomain,
         {kLKActionAuthorizationFailedNotification,
          std::string("delegate failed ") + kLMHTTPServiceAuthorizationErrorDomain, "NetworkAction_FAILURE"}},
    };
    for (const auto& c : cases) {
        // The recorder is shared by the rows, so the events of the previous one must go first.
        m_recorder->events.clear();
        std::shared_ptr<LKAction> action = c.network ? std::make_shared<NetworkAction>(m_recorder)
                                                     : std::make_shared<LKAction>(m_recorder);
        // The code is the same in each row, since the domain alone decides what is announced.
        action->reportError(platform::Error{c.domain, -1004, {}});
        EXPECT_EQ(m_recorder->events, c.events) << c.domain << " network " << c.network;
    }
    m_recorder->events.clear();
    std::make_shared<NetworkAction>(m_recorder)->reportResult({});
    // The list is this notice and then "delegate finished", so a successful connection is
    // announced before the delegate is called.
    EXPECT_EQ(m_recorder->events.front(), kLKDataManagerDidConnectNetwork);
}

TEST_F(LKActionTest, ACancelledSequenceHearsNothingEvenWhenItsOperationEndsLater) {
    m_recorder->observe("LMActionPlus_SUCCESS");
    m_recorder->observe("LMActionPlus_FAILURE");
    auto action = std::make_shared<LMActionPlus>(m_recorder);
    action->setDataManager(m_host);
    action->addOp(std::make_shared<ValueOp>(1));
    action->addOp(std::make_shared<ValueOp>(2));
    action->start();
    // This thread has not run its loop since start(), so the first operation's return to its
    // target cannot have been handled yet.
    action->cancel();
    m_host->waitIdle();
    // Silence cannot be waited for, so the loop is given twenty turns in which a late report would
    // arrive before the list is checked.
    for (int i = 0; i < 20; ++i)
        platform::RunLoop::current()->runOnce(0.001);
    EXPECT_TRUE(m_recorder->events.empty());
    EXPECT_TRUE(action->isFinished());
    EXPECT_EQ(action->nextOpOrAction().op, nullptr); // the waiting item was cancelled and dropped
}

TEST_F(LKActionTest, SequencesChainResultsAndSkipFailuresThatAreAllowed) {
    // A then B: B gets A's output, the action reports B's output.
    {
        auto action = std::make_shared<LMActionPlus>(m_recorder);
        action->setAutochainResults(true);
        action->setDataManager(m_host);
        auto a = std::make_shared<ValueOp>(std::string("from A"));
        // Has no value of its own, so it outputs whatever the chain gives it: "from A" goes in and
        // comes out as the action's result.
        auto b = std::make_shared<ValueOp>();
        action->addOp(a);
        action->addOp(b);
        action->start();
        ASSERT_TRUE(pumpUntil([&] { return action->isFinished(); }));
        EXPECT_EQ(std::any_cast<std::string>(b->input()), "from A");
        EXPECT_EQ(std::any_cast<std::string>(m_recorder->results.back()), "from A");
        EXPECT_TRUE(action->hasStarted());
    }
    // A then an action C: nothing passes to C, the action reports C's result.
    {
        auto action = std::make_shared<LMActionPlus>(m_recorder);
        action->setAutochainResults(true);
        action->setDataManager(m_host);
        // The outer action is C's delegate, which is how C's outcome gets back to the sequence.
        auto c = std::make_shared<LMActionPlus>(action);
        // Placed first in C and given no value, so its input would show anything passed in from A.
        // It stays empty.
        auto inner = std::make_shared<ValueOp>();
        c->setAutochainResults(true);
        c->addOp(inner);
        // Has its own value, so it ignores the chained input and C ends with "from C".
        c->addOp(std::make_shared<ValueOp>(std::string("from C")));
        action->addOp(std::make_shared<ValueOp>(std::string("from A")));
        action->addAction(c);
        action->start();
        ASSERT_TRUE(pumpUntil([&] { return action->isFinished(); }));
        EXPECT_FALSE(inner->input().has_value());
        EXPECT_EQ(std::any_cast<std::string>(m_recorder->results.back()), "from C");
    }
    // A failing operation that may fail: the next input is nil and the sequence goes on; one that may not stops it.
    class Lenient : public LMActionPlus {
    public:
        using LMActionPlus::LMActionPlus;
        // The base class asks this when an operation's output is an error; the flag lets one class
        // play both halves of the loop.
        bool operationIsAllowedToFail(const std::shared_ptr<LMOperation>&) override { return lenient; }
        bool lenient = true;
    };
    for (bool lenient : {true, false}) {
        auto action = std::make_shared<Lenient>(m_recorder);
        action->lenient = lenient;
        action->setAutochainResults(true);
        action->setDataManager(m_host);
        auto after = std::make_shared<ValueOp>();
        // A marker that tells two cases apart: an input overwritten with nothing, and an input
        // never touched because the sequence stopped before this operation.
        after->setInput(std::string("stale"));
        action->addOp(std::make_shared<ValueOp>(platform::Error{"failed", 3, {}}));
        action->addOp(after);
        m_recorder->events.clear();
        action->start();
        ASSERT_TRUE(pumpUntil([&] { return action->isFinished(); }));
        if (lenient) {
            EXPECT_FALSE(after->input().has_value());
            // The operation had no value and an empty input, so the sequence finishes with an
            // empty result. The earlier error is not reported.
            EXPECT_EQ(m_recorder->events, (std::vector<std::string>{"delegate finished"}));
        } else {
            EXPECT_EQ(std::any_cast<std::string>(after->input()), "stale");
            // One event is expected, as this test observes no notifications. The text is the
            // prefix "delegate failed " followed by the domain "failed".
            EXPECT_EQ(m_recorder->events, (std::vector<std::string>{"delegate failed failed"}));
        }
    }
}

TEST_F(LKActionTest, ADelayedItemStartsItsDelayAfterThePreviousOneEnds) {
    // Put in place before the action exists, so that the delay runs on a clock which moves when
    // the test advances it.
    platform::testing::ManualClockScope clock;
    class AddsDelayed : public LMActionPlus {
    public:
        using LMActionPlus::LMActionPlus;
        void operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) override {
            // This method runs again when the delayed operation ends. Without the flag each end
            // would add another item and the sequence would not finish.
            if (!added) {
                added = true;
                endedAt = platform::Clock::currentTime();
                addOpWithDelay(delayed, 5);
            }
            // Called after the item is added, so that the base class finds more work when it moves
            // on. In the other order the sequence would be empty and would report.
            LMActionPlus::operationDidFinishWithResult(op, result);
        }
        bool added = false;
        double endedAt = 0;
        std::shared_ptr<ValueOp> delayed = std::make_shared<ValueOp>(7);
    };
    auto action = std::make_shared<AddsDelayed>(m_recorder);
    action->setDataManager(m_host);
    action->addOp(std::make_shared<ValueOp>(1));
    action->start();
    ASSERT_TRUE(pumpUntil([&] { return action->added; }));
    // Lets the sequence handle the end of the first item and begin the delay before the clock
    // moves.
    for (int i = 0; i < 20; ++i)
        platform::RunLoop::current()->runOnce(0.001);
    // 4.9 is short of the delay of 5, so the host has still been given one operation. The further
    // 0.2 makes 5.1 and releases the second.
    clock.clock().advance(4.9);
    for (int i = 0; i < 20; ++i)
        platform::RunLoop::current()->runOnce(0.001);
    EXPECT_FALSE(action->delayed->isFinished());
    EXPECT_EQ(m_host->routes.size(), 1u);
    clock.clock().advance(0.2);
    ASSERT_TRUE(pumpUntil([&] { return action->isFinished(); }));
    EXPECT_EQ(m_host->routes.size(), 2u);
    EXPECT_EQ(std::any_cast<int>(action->delayed->output()), 7);
}

TEST_F(LKActionTest, ConcurrentFetchesCollectKeyedResultsOrFailAtOnce) {
    auto action = std::make_shared<LMConcurrentFetchAction>(m_recorder);
    action->setDataManager(m_host);
    action->addOpForKey(std::make_shared<ValueOp>(1), "one");
    // Outputs nothing, so its key is left out: three operations give a dictionary of two entries.
    action->addOpForKey(std::make_shared<ValueOp>(), "nothing");
    action->addOpForKey(std::make_shared<ValueOp>(3), "three");
    action->start();
    ASSERT_TRUE(pumpUntil([&] { return action->isFinished(); }));
    // Refers to the map inside the recorder's stored result without copying it. The type must
    // match exactly, or any_cast throws.
    const auto& dictionary = std::any_cast<const std::map<std::string, std::any>&>(m_recorder->results.back());
    EXPECT_EQ(dictionary.size(), 2u);
    EXPECT_EQ(std::any_cast<int>(dictionary.at("three")), 3);

    auto failing = std::make_shared<LMConcurrentFetchAction>(m_recorder);
    failing->setDataManager(m_host);
    failing->addOpForKey(std::make_shared<ValueOp>(platform::Error{"bad", 0, {}}), "bad");
    failing->addOpForKey(std::make_shared<ValueOp>(2), "two");
    m_recorder->events.clear();
    failing->start();
    ASSERT_TRUE(pumpUntil([&] { return failing->isFinished(); }));
    // The other operation may still be queued when the action fails. Waiting for it shows that its
    // end adds no event.
    m_host->waitIdle();
    EXPECT_EQ(m_recorder->events, (std::vector<std::string>{"delegate failed bad"}));
}

TEST_F(LKActionTest, EmptyActionsReportAtOnce) {
    auto sequence = std::make_shared<LMActionPlus>(m_recorder);
    // No host is set and no loop is pumped, so the report must be made inside start() itself.
    sequence->start();
    auto fetch = std::make_shared<LMConcurrentFetchAction>(m_recorder);
    fetch->start();
    EXPECT_TRUE(sequence->isFinished());
    EXPECT_TRUE(fetch->isFinished());
    EXPECT_EQ(m_recorder->events, (std::vector<std::string>{"delegate finished", "delegate finished"}));
}

TEST_F(LKActionTest, DatabaseActionReportsTheReadOnTheDatabaseRoute) {
    lmtest::TestRoot root("LKActionTestDatabase");
    // The host hands this database to each operation as it is queued, so it has to be set before
    // the action starts.
    m_host->database = std::make_shared<LMDatabase>((root.path() / "lumora.db").string());
    ASSERT_TRUE(m_host->database->open());
    ASSERT_TRUE(m_host->database->beginTransactionName(nullptr, "seed"));
    auto nimbo = LKNimbo::nimboWithNameAndId("n", "n1");
    nimbo->linkIds = {"l1"};
    m_host->database->replaceNimbo(*nimbo);
    // The single row is committed before the action reads, which gives the count of 1 at the end.
    ASSERT_TRUE(m_host->database->commitTransaction());

    auto action = std::make_shared<LMActionDatabase>(m_recorder, kLMDBGetHappeningsAll);
    action->setDataManager(m_host);
    action->start();
    ASSERT_TRUE(pumpUntil([&] { return action->isFinished(); }));
    // Comparing the whole list shows that one operation was queued and that the action named the
    // route itself instead of leaving it at ByClass.
    ASSERT_EQ(m_host->routes, (std::vector<LMOperationRoute>{LMOperationRoute::Database}));
    EXPECT_EQ(std::any_cast<std::vector<LKNimboPointer>>(m_recorder->results.back()).size(), 1u);
}

TEST(LMActionCatalogueTest, EveryActionIsNamedOnceWithAQueuePriority) {
    std::set<std::string> names;
    for (const auto& entry : LMActionCatalogue()) {
        // insert() reports false for a name already in the set, so a duplicate fails here with its
        // name.
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        EXPECT_TRUE(entry.priority == kLKActionPriorityVeryHigh || entry.priority == kLKActionPriorityNormal ||
                    entry.priority == kLKActionPriorityLow || entry.priority == kLKActionPriorityVeryLow)
            << entry.name;
        // Compares addresses: the lookup must return the catalogue's own entry, not a copy, and
        // the catalogue must stay in one place between calls.
        EXPECT_EQ(LMActionCatalogueEntryNamed(entry.name), &entry);
    }
    // Has to be changed whenever an action is added to the catalogue or taken out.
    EXPECT_EQ(names.size(), 80u);
    // An unknown name gives null, so a caller has to check before reading the entry.
    EXPECT_EQ(LMActionCatalogueEntryNamed("LMActionNotThere"), nullptr);
    EXPECT_EQ(LMActionCatalogueEntryNamed("LMActionGetFailedAnywheres")->priority, kLKActionPriorityLow);
    EXPECT_EQ(LMActionCatalogueEntryNamed("LMActionPreloadWebPage")->priority, kLKActionPriorityVeryLow);
}

} // namespace
