// The host application without a display, on the manual clock: the rating policy against a recording rating prompt,
// the splash resource name, the URLs the system opens in the application, and the launch of the kit.

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmwindow.h"
#include "Kit/LumoraKit/Controllers/Links/lmsharedurlcoder.h"
#include "Kit/LumoraKit/Controllers/Links/lmurlhandler.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Kernel/lkviewcontroller-private.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "app/appdelegate.h"
#include "app/apprating.h"
#include "app/maincontroller.h"
#include "platform/foundation/application.h"
#include "platform/foundation/ratingprompt.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

// Writes each call down as a word pair, with "may" when prompting is allowed and "no" when it is
// not. The tests compare whole lists, so the number and order of calls count as well.
class RecordingRatingPrompt : public platform::RatingPrompt {
public:
    void appLaunched(bool canPrompt) override { calls.push_back(std::string("launched ") + (canPrompt ? "may" : "no")); }
    void appEnteredForeground(bool canPrompt) override {
        calls.push_back(std::string("foreground ") + (canPrompt ? "may" : "no"));
    }
    void userDidSignificantEvent(bool canPrompt) override {
        calls.push_back(std::string("event ") + (canPrompt ? "may" : "no"));
    }
    std::vector<std::string> calls;
};

class HostApplicationTest : public ::testing::Test {
protected:
    // The recording prompt has to be in place before a test calls AppRating::create(), which
    // configures whichever prompt is shared at that moment. Empty makers and an empty service
    // configuration replace whatever an earlier test left in these process-wide settings.
    void SetUp() override {
        m_prompt = std::make_shared<RecordingRatingPrompt>();
        platform::RatingPrompt::setShared(m_prompt);
        LKDataManager::setMakers({});
        LKDataManager::setServiceConfiguration({});
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
    }
    // Undoes what the tests change for the whole process: the screen size from the splash test,
    // the shared data manager, the kit's default window, and the feature switch, which the kit's
    // launch raises above 0xFF.
    void TearDown() override {
        platform::RatingPrompt::setShared(nullptr);
        platform::ui::Screen::main().setBounds({0, 0, 320, 568}, {0, 20, 320, 548});
        LKDataManager::closeShared();
        LMWindow::cleanupDefaultWindow();
        LKDataManager::setEnabledFeatures(0xFF);
    }
    static std::shared_ptr<LKNimbo> nimbo(bool ratingPrompt, const std::string& revision) {
        auto made = std::make_shared<LKNimbo>();
        made->ratingPrompt = ratingPrompt;
        made->revisionId = revision;
        return made;
    }
    // The tests check the outcome straight after posting, so they rely on the notification centre
    // calling its observers before it returns.
    void post(const char* name, platform::UserInfo info = {}) {
        platform::NotificationCenter::defaultCenter().postNotificationName(name, nullptr, std::move(info));
    }

    lmtest::TestRoot m_root{"hostapp"};
    // Time moves only when a test advances it, so a view can be made to last exactly 2.0 s.
    platform::testing::ManualClockScope m_clock;
    std::shared_ptr<RecordingRatingPrompt> m_prompt;
};

// Creating the rating object is enough to set all of this. The three events needed match the three
// that one flagged view sends in the tests below.
TEST_F(HostApplicationTest, TheRatingPromptIsConfiguredForThreeSignificantEvents) {
    auto rating = AppRating::create();
    const auto configuration = platform::RatingPrompt::shared()->configuration();
    EXPECT_EQ(configuration.appID, AppRating::kAppStoreID);
    EXPECT_EQ(configuration.daysUntilPrompt, -1);
    EXPECT_EQ(configuration.usesUntilPrompt, -1);
    EXPECT_EQ(configuration.significantEventsUntilPrompt, 3);
    EXPECT_EQ(configuration.timeBeforeReminding, 1);
    EXPECT_TRUE(configuration.opensStoreApplication);
}

// One view per row: how long it lasted, what the lookup found, and the events the prompt heard.
TEST_F(HostApplicationTest, ViewsCountForTheRatingPromptByLengthAndNimbo) {
    struct Case {
        const char* label;
        double seconds;
        std::shared_ptr<LKNimbo> found; // null: the lookup failed
        std::vector<std::string> events;
    };
    // An ordinary view sends one event that may prompt. A flagged one sends three, of which only
    // the last may, so a single view gives at most one chance to prompt.
    const std::vector<std::string> one = {"event may"};
    const std::vector<std::string> three = {"event no", "event no", "event may"};
    // The limit is inclusive: 1.9 s sends nothing and 2.0 s counts, flagged or not. A flag is
    // worth three events unless the third part of the revision contains "bad": "a-b-xbadx" falls
    // back to one, while "a-bad-c" keeps three. A failed lookup still counts as an ordinary view.
    const std::vector<Case> cases = {
        {"1.9 s", 1.9, nimbo(false, "a-b-c"), {}},
        {"2.0 s", 2.0, nimbo(false, "a-b-c"), one},
        {"flagged, 1.9 s", 1.9, nimbo(true, "a-b-c"), {}},
        {"flagged", 5, nimbo(true, "a-b-good"), three},
        {"flagged, bad third part", 5, nimbo(true, "a-b-xbadx"), one},
        {"flagged, bad second part", 5, nimbo(true, "a-bad-c"), three},
        {"flagged, two parts", 5, nimbo(true, "a-bad"), three},
        {"flagged, no revision", 5, nimbo(true, ""), three},
        {"failed lookup", 3, nullptr, one},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new object for each row, so that no flag or start time carries over; the record is
        // cleared after creation so that it holds only this view's events.
        auto rating = AppRating::create();
        m_prompt->calls.clear();
        post(kLKTrackingModeChangedNotification, {{"value", std::string("nimbo-1")}});
        EXPECT_TRUE(rating->nimboStarted());
        EXPECT_EQ(rating->nimboStartTime(), platform::Clock::currentTime());
        // The row's answer is delivered by calling the rating object's callbacks directly, with no
        // action, so the result does not depend on a real lookup.
        if (c.found)
            rating->actionDidFinishWithResult(nullptr, std::any(c.found));
        else
            rating->actionDidFailWithError(nullptr, platform::Error{"LMDBOpGetHappenings", 1});
        m_clock.clock().advance(c.seconds);
        post(kLKTrackingModeEndedNotification);
        EXPECT_EQ(m_prompt->calls, c.events);
        EXPECT_FALSE(rating->nimboStarted());
    }
}

// The flag outlives a view that is too short. View "n" sets it but lasts 1 s and sends nothing;
// view "m" lasts 2 s, sends the three events and clears it.
TEST_F(HostApplicationTest, AFlaggedNimboIsSpentOnlyByAViewLongEnough) {
    auto rating = AppRating::create();
    post(kLKTrackingModeEndedNotification); // no view started: nothing
    EXPECT_TRUE(m_prompt->calls.empty());
    post(kLKTrackingModeChangedNotification, {{"value", std::string("n")}});
    rating->actionDidFinishWithResult(nullptr, std::any(nimbo(true, "1-2-3")));
    m_clock.clock().advance(1);
    post(kLKTrackingModeEndedNotification);
    EXPECT_TRUE(m_prompt->calls.empty());
    EXPECT_TRUE(rating->impressiveNimbo()) << "kept for the next view of 2 s";
    // No lookup result is delivered for "m", so its three events can come only from the flag kept
    // from "n".
    post(kLKTrackingModeChangedNotification, {{"value", std::string("m")}});
    m_clock.clock().advance(2);
    post(kLKTrackingModeEndedNotification);
    EXPECT_EQ(m_prompt->calls, (std::vector<std::string>{"event no", "event no", "event may"}));
    EXPECT_FALSE(rating->impressiveNimbo());
    post(kLKTrackingModeEndedNotification); // the view has ended already
    EXPECT_EQ(m_prompt->calls.size(), 3u);
}

// The other tests hand over the lookup's result themselves; here the start of a view has to set a
// real action going in the shared manager, which must be open beforehand.
TEST_F(HostApplicationTest, TheNimboIsLookedUpThroughTheSharedDataManager) {
    auto manager = LKDataManager::open();
    auto rating = AppRating::create();
    post(kLKTrackingModeChangedNotification, {{"value", std::string("nimbo-unknown")}});
    EXPECT_EQ(manager->runningActionCount(), 1u) << "the lookup runs";
    // An unknown nimbo gives no result: the view counts one event.
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return manager->runningActionCount() == 0; }));
    m_clock.clock().advance(2);
    post(kLKTrackingModeEndedNotification);
    EXPECT_EQ(m_prompt->calls, std::vector<std::string>{"event may"});
}

// Only the third part matters, and "bad" is matched anywhere in it, with case observed. "--bad"
// splits into two empty parts and "bad", so it is refused; in "a-b--bad" the third part is empty
// and "bad" is the fourth, so it passes. Fewer than three parts also pass.
TEST_F(HostApplicationTest, RevisionIdsAreSplitAtDashes) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"", true},        {"abc", true},        {"a-b", true},      {"a-b-c", true},   {"a-b-bad", false},
        {"a-b-xbadx-d", false}, {"a-bad-c", true}, {"--bad", false}, {"a-b-BAD", true}, {"a-b--bad", true},
    };
    for (const auto& [revision, notBad] : table)
        EXPECT_EQ(AppRating::isNotBadNimbo(revision), notBad) << revision;
}

// Both rectangles lose a single point of height, 568 to 567 and 548 to 547, which pins the change
// of name to that one step.
TEST_F(HostApplicationTest, TheSplashImageNameFollowsTheApplicationFrame) {
    auto& screen = platform::ui::Screen::main();
    screen.setBounds({0, 0, 320, 568}, {0, 20, 320, 548});
    EXPECT_EQ(MainController::deviceSpecificNameForSplashResource("Default"), "Default-568h");
    screen.setBounds({0, 0, 320, 567}, {0, 20, 320, 547});
    EXPECT_EQ(MainController::deviceSpecificNameForSplashResource("Default"), "Default");
}

TEST_F(HostApplicationTest, SharedLinksGoToTheKitAndOthersGetTheNotice) {
    AppDelegate app;
    ASSERT_TRUE(app.applicationDidFinishLaunchingWithOptions());
    // The link comes from the kit's own encoder, so the test does not depend on the form of the
    // URL.
    const std::string link = LMSharedURLCoder::sharedSharedURLCoder()->encodeSharedURLForChannel("channel-7");
    // No user yet: the handler keeps the link for later, and the answer is YES.
    EXPECT_TRUE(app.applicationOpenURLSourceApplicationAnnotation(link, "", ""));
    EXPECT_TRUE(LMURLHandler::sharedURLHandler()->pendingShareURL().has_value());
    auto* key = platform::ui::Window::keyWindow();
    // Fatal on a mismatch, because key is dereferenced next and may be null.
    ASSERT_EQ(key, app.window().get());
    // Counted before the refused URL, so the one view added afterwards must be the notice, found
    // at the back of the list.
    const auto before = key->subviews().size();
    EXPECT_FALSE(app.applicationOpenURLSourceApplicationAnnotation("https://example.org/not-a-share-link", "", ""));
    ASSERT_EQ(key->subviews().size(), before + 1);
    auto bubble = std::dynamic_pointer_cast<LMTalkBubble>(key->subviews().back());
    ASSERT_NE(bubble, nullptr);
    EXPECT_EQ(bubble->text(), "There was a problem with that share link");
}

// Checks the launch in two stages: straight after the delegate returns, only the splash and the
// rating prompt have acted; one turn of the run loop later, the kit is showing in its own window.
TEST_F(HostApplicationTest, TheKitStartsOnlyAfterTheSplashHasAppeared) {
    // The maker is set for the whole process, and TearDown does not reset it, so the last line of
    // the test empties it again.
    LKViewControllerPrivate::setRootMaker([](LKViewControllerPrivate&, bool) { return nullptr; });
    // A known starting value, so that the later 0x1FF, which is 0xFF with the bit 0x100 added, can
    // be put down to the kit's launch.
    LKDataManager::setEnabledFeatures(0xFF);
    AppDelegate app;
    ASSERT_TRUE(app.applicationDidFinishLaunchingWithOptions());
    EXPECT_EQ(m_prompt->calls, std::vector<std::string>{"launched may"});
    auto main = std::dynamic_pointer_cast<MainController>(app.window()->rootViewController());
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->splashImageView()->frame(), platform::ui::Screen::main().bounds());
    EXPECT_TRUE(app.window()->isKeyWindow());
    EXPECT_EQ(LKDataManager::enabledFeaturesSwitch(), 0xFFu) << "nothing of the kit before the run loop turns";

    // Runs the work that the appearance of the splash left for the run loop, which is where the
    // kit gets started.
    platform::RunLoop::current()->runOnce(0.001);
    auto kit = std::dynamic_pointer_cast<LKViewControllerPrivate>(LMWindow::defaultWindow()->rootViewController());
    ASSERT_NE(kit, nullptr);
    EXPECT_TRUE(kit->isShowing());
    EXPECT_FALSE(kit->showsCloseButton());
    EXPECT_EQ(LKDataManager::enabledFeaturesSwitch(), 0x1FFu) << "the scanning animation is on";
    EXPECT_EQ(kit->delegate(), nullptr);

    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    // Called directly, because the observers that would pass the state change on are added in
    // LumoraApplicationMain, which the tests do not run.
    app.applicationWillEnterForeground();
    EXPECT_EQ(m_prompt->calls.back(), "foreground may");
    kit->dismiss();
    LKViewControllerPrivate::setRootMaker({});
}

} // namespace
