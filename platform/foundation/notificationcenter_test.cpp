/*
 * Checks which observers a post reaches by name and sender, how removal acts before and during a
 * post, and which posts a change of application state causes. Handlers write into locals captured
 * by reference, and delivery is synchronous, so results can be compared as soon as the posting
 * call returns. The observer keys are addresses of local ints whose values are not read; only
 * their identity counts.
 */
#include "platform/foundation/notificationcenter.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/application.h"
#include "platform/foundation/runloop.h"
#include "platform/testsupport/foundationtesting.h"

namespace platform {
namespace {

TEST(NotificationCenterTest, ObserversSeeTheirNameAndSender) {
    NotificationCenter center;
    auto sender = std::make_shared<int>(1);
    auto other = std::make_shared<int>(2);
    std::vector<std::string> seen;
    int observerA = 0, observerB = 0, observerC = 0;
    center.addObserver(&observerA, "LKNimbosChangedNotification", nullptr,
                       [&](const Notification& n) { seen.push_back("A:" + n.name); });
    // B filters on the raw address, so sender has to stay alive throughout: a freed address could
    // be given to another object.
    center.addObserver(&observerB, "LKNimbosChangedNotification", sender.get(),
                       [&](const Notification& n) { seen.push_back("B:" + n.name); });
    center.addObserver(&observerC, "", nullptr, [&](const Notification& n) { seen.push_back("C:" + n.name); });

    struct Case {
        std::string name;
        std::shared_ptr<void> object;
        std::vector<std::string> expected;
    };
    // Expected entries follow the order of registration. A post from other, or with a null object,
    // misses B, whose sender filter is not null.
    const std::vector<Case> cases = {
        {"LKNimbosChangedNotification",
         sender,
         {"A:LKNimbosChangedNotification", "B:LKNimbosChangedNotification", "C:LKNimbosChangedNotification"}},
        {"LKNimbosChangedNotification", other, {"A:LKNimbosChangedNotification", "C:LKNimbosChangedNotification"}},
        {"LKNimbosChangedNotification", nullptr, {"A:LKNimbosChangedNotification", "C:LKNimbosChangedNotification"}},
        {"LKSignedOutNotification", sender, {"C:LKSignedOutNotification"}},
    };
    for (const auto& c : cases) {
        seen.clear();
        center.postNotificationName(c.name, c.object);
        EXPECT_EQ(seen, c.expected) << c.name;
    }

    // Removal by observer, or by observer and name: an observer of every name stays when one name is removed.
    center.removeObserver(&observerA);
    // The null object here also matches an entry registered with a specific sender. The post below
    // comes from that very sender, so B would show up again had its entry survived.
    center.removeObserver(&observerB, "LKNimbosChangedNotification", nullptr);
    center.removeObserver(&observerC, "LKSignedOutNotification", nullptr);
    seen.clear();
    center.postNotificationName("LKNimbosChangedNotification", sender);
    EXPECT_EQ(seen, (std::vector<std::string>{"C:LKNimbosChangedNotification"}));
}

TEST(NotificationCenterTest, UserInfoAndRemovalDuringAPost) {
    NotificationCenter center;
    int first = 0, second = 0;
    int secondCalls = 0;
    double value = 0;
    // Calling back into the center works because handlers run without its non-recursive mutex
    // held.
    center.addObserver(&first, "LKTrackingStateChangedNotification", nullptr, [&](const Notification& n) {
        // any_cast needs the exact stored type: 2.0 is stored as a double, while an int 2 would
        // throw std::bad_any_cast.
        value = std::any_cast<double>(n.userInfo.at("value"));
        center.removeObserver(&second); // a later observer removed here is not called for this post
    });
    center.addObserver(&second, "LKTrackingStateChangedNotification", nullptr,
                       [&](const Notification&) { ++secondCalls; });
    center.postNotificationName("LKTrackingStateChangedNotification", nullptr, {{"value", 2.0}});
    EXPECT_EQ(value, 2.0);
    EXPECT_EQ(secondCalls, 0);
}

TEST(NotificationCenterTest, PostOnMainThreadWaitsForMainObservers) {
    NotificationCenter center;
    int observer = 0;
    std::atomic<bool> onMain{false};
    center.addObserver(&observer, "LKActionDone", nullptr,
                       [&](const Notification&) { onMain = RunLoop::isMainThread(); });
    std::atomic<bool> returned{false};
    std::thread poster([&] {
        center.postNotificationOnMainThread(Notification{"LKActionDone", nullptr, {}}, true);
        EXPECT_TRUE(onMain.load()); // delivered before the wait ended
        returned = true;
    });
    // Turn the loop before joining: the poster waits for a delivery on the main thread, so an
    // early join would leave each thread waiting for the other.
    EXPECT_TRUE(testing::pumpUntil([&] { return returned.load(); }));
    poster.join();
}

TEST(ApplicationTest, StateChangesPostTheirNotifications) {
    auto& application = Application::sharedApplication();
    std::vector<std::string> seen;
    int observer = 0;
    for (const char* name : {kApplicationDidBecomeActiveNotification, kApplicationWillEnterForegroundNotification,
                             kApplicationDidEnterBackgroundNotification})
        NotificationCenter::defaultCenter().addObserver(&observer, name, nullptr,
                                                        [&](const Notification& n) { seen.push_back(n.name); });
    struct Step {
        ApplicationState state;
        std::vector<std::string> expected;
    };
    // Each step starts from the state the one before it left. The first expects no post, so it
    // relies on the application not starting in Background or Inactive, from which a move to
    // Active does post.
    const std::vector<Step> steps = {
        {ApplicationState::Active, {}},
        {ApplicationState::Background, {kApplicationDidEnterBackgroundNotification}},
        {ApplicationState::Active,
         {kApplicationWillEnterForegroundNotification, kApplicationDidBecomeActiveNotification}},
        {ApplicationState::Inactive, {}},
        {ApplicationState::Active, {kApplicationDidBecomeActiveNotification}},
    };
    for (const auto& step : steps) {
        seen.clear();
        application.setApplicationState(step.state);
        EXPECT_EQ(application.applicationState(), step.state);
        EXPECT_EQ(seen, step.expected);
    }
    // The default center outlives this test and the handlers refer to the local seen, so they must
    // go before it does. One call removes all three, as they share a key.
    NotificationCenter::defaultCenter().removeObserver(&observer);
    EXPECT_EQ(Device::systemVersion(), "8.0");
    EXPECT_FALSE(Device::machine().empty());
    EXPECT_EQ(Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleName"), "Lumora");
}

} // namespace
} // namespace platform
