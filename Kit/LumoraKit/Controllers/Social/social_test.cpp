// Sharing on a social network without a display: the feed post through a scripted SDK, sorted by the SDK's error
// categories; the share-text composer; the address of the web share page.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Social/lmsharecomposeviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Social/lmsharefacebookdelegate.h"
#include "Kit/LumoraKit/Controllers/Social/lmsocialnetcomposeviewcontroller.h"
#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/testsupport/socialnetworkfake.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;
using platform::ManualClock;
using platform::SocialNetworkError;
using platform::SocialNetworkSDK;
using platform::SocialNetworkSessionState;
using platform::testing::FakeSocialNetworkSDK;

namespace {

// Keeps each result code in order of arrival, so a comparison with a one-element list catches a
// second finish as well as a wrong code.
class RecordingShareReceiver : public LMShareResultReceiver {
public:
    std::vector<int> results;
    void finish(int result) override { results.push_back(result); }
};

// Puts a hand-driven clock and a scripted SDK in the places where the code under test looks for
// them. Time moves only when a step advances it, so delays of one or two seconds are checked
// without waiting for them.
class SocialClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Clock::setCurrent(m_clock);
        m_start = m_clock->now();
        platform::SharedProvider<SocialNetworkSDK>::set(m_sdk);
    }
    void TearDown() override {
        // The fake and the manual clock are installed process-wide; without this they would still
        // be in force for the tests that run afterwards.
        platform::SharedProvider<SocialNetworkSDK>::set(nullptr);
        platform::Clock::setCurrent(nullptr);
    }
    // Handles what is due on the main loop, lets the user act on what is shown, then moves a tenth of a second on.
    void step(const std::function<void()>& user = {}) {
        // Runs until nothing more is due, because one handled item may queue another for the same
        // moment. Only then does the user look at the screen.
        while (platform::RunLoop::main()->runOnce(0)) {
        }
        if (user)
            user();
        // The clock moves after the user has acted, so whatever a tap sets off at once still
        // carries the time at which the alert was seen.
        m_clock->advance(0.1);
    }
    double sinceStart(double t) const { return t - m_start; }
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeSocialNetworkSDK> m_sdk = std::make_shared<FakeSocialNetworkSDK>();
    double m_start = 0;
};

// Chooses the alert's button by a touch on it, as a person would.
void tapAlertButton(LMAlertView& alert, int index) {
    // The index counts the buttons in the order of the alert's titles; at() throws for one that
    // does not exist, so -1 must never get this far.
    auto controller = alert.controller()->alert();
    auto& button = controller->actionButtons().at(index);
    // The button's bounds are in its own coordinates, while the touch is sent to the alert's
    // window; converting to no particular view gives window coordinates.
    const Rect f = button->convertRectToView(button->bounds(), nullptr);
    const Point p{f.midX(), f.midY()};
    // Began and Ended at the same point make a tap.
    alert.alertWindow()->sendTouch(TouchPhase::Began, p);
    alert.alertWindow()->sendTouch(TouchPhase::Ended, p);
}

using Err = std::optional<SocialNetworkError>;
// Gives an optional, because the answer queues hold errors and successes alike, a success being an
// empty optional. With notify set, the error carries a message meant for the user.
Err category(int c, bool notify = false, const std::string& message = {}) {
    return FakeSocialNetworkSDK::error(c, notify, message);
}

// One posting from the composer's Share: how the SDK stands and answers, which alert button the user takes.
struct FacebookCase {
    const char* name;
    bool sessionOpen;
    std::vector<std::string> permissions;
    // The fake takes one answer from the front for each request, and a queue that has run out
    // means success. A single category(4) in graphAnswers therefore fails the first post and lets
    // the second through.
    std::deque<Err> permissionAnswers;
    std::deque<Err> graphAnswers;
    // One entry for each log-in, listing the calls its handler gets in turn, so a case can have
    // the handler called several times for a single log-in.
    std::deque<std::vector<FakeSocialNetworkSDK::StateCall>> openAnswers;
    int alertChoice; // the button chosen in an alert with a delegate (Retry alert); -1: none expected
    // Expected: the SDK's calls by name, when each feed post went (seconds after Share), the results, the alert.
    std::vector<std::string> calls;
    std::vector<double> postTimes;
    // Codes as the receiver hears them: 0 posted, 1 failed after an alert, 2 cancelled, 4 failed
    // without a message.
    std::vector<int> results;
    std::string alert; // "title|message|buttons", empty for none
};

// Flattens an alert into one string so that a case can state it whole, for example "Failed to
// share|Slow down|OK". The comma goes before each button title but the first.
std::string describeAlert(const LMAlertView& alert) {
    std::string buttons;
    for (const auto& title : alert.buttonTitles())
        buttons += (buttons.empty() ? "" : ",") + title;
    return alert.title() + "|" + alert.message() + "|" + buttons;
}

// Runs each case from Share to the final result code and compares four things: the SDK calls in
// order, the times of the feed posts, the codes received and the alert shown. All cases use the
// same fake and the same running clock, so each one sets up its own state first.
TEST_F(SocialClockTest, FacebookPostBySessionStateAndErrorCategory) {
    using S = SocialNetworkSessionState;
    // Serves both as the permissions a session already holds and as the list the delegate is
    // expected to ask for.
    const std::vector<std::string> publish{"publish_actions"};
    // Post times add up the one-second delays. For category 2 the first post goes at 0 and fails,
    // the session is closed, the log-in comes at 1, and the attempt after it posts at 2, hence {0,
    // 2}. Category 4 keeps its session and needs one delay only, hence {0, 1}. A Retry tapped by
    // the user adds no delay, hence {0, 0}.
    const FacebookCase cases[] = {
        {"open session holding publish_actions: posts at once",
         true,
         publish,
         {},
         {},
         {},
         -1,
         {"graphRequest"},
         {0},
         {0},
         ""},
        {"open session without it: asks for it, friends audience, then posts",
         true,
         {},
         {},
         {},
         {},
         -1,
         {"requestNewPublishPermissions", "graphRequest"},
         {0},
         {0},
         ""},
        {"no session: log-in, the attempt again one second later",
         false,
         {},
         {},
         {},
         {},
         -1,
         {"openActiveSession", "requestNewPublishPermissions", "graphRequest"},
         {1},
         {0},
         ""},
        {"log-in handler: opening, then open, then open again acts once",
         false,
         {},
         {},
         {},
         {{{S::Opening, std::nullopt}, {S::Open, std::nullopt}, {S::Open, std::nullopt}}},
         -1,
         {"openActiveSession", "requestNewPublishPermissions", "graphRequest"},
         {1},
         {0},
         ""},
        {"category 1 told to the user: Retry runs again at once",
         true,
         publish,
         {},
         {category(1, true, "The network is busy")},
         {},
         1,
         {"graphRequest", "graphRequest"},
         {0, 0},
         {0},
         "Failed to share|The network is busy|Cancel,Retry"},
        {"category 1 told to the user: Cancel reports cancelled",
         true,
         publish,
         {},
         {category(1, true, "The network is busy")},
         {},
         0,
         {"graphRequest"},
         {0},
         {2},
         "Failed to share|The network is busy|Cancel,Retry"},
        {"category 1 not told: retries at once",
         true,
         publish,
         {},
         {category(1)},
         {},
         -1,
         {"graphRequest", "graphRequest"},
         {0, 0},
         {0},
         ""},
        {"category 2: session closed, credentials renewed, log-in again after one second",
         true,
         publish,
         {},
         {category(2)},
         {},
         -1,
         {"graphRequest", "closeAndClear", "renewSystemCredentials", "openActiveSession",
          "requestNewPublishPermissions", "graphRequest"},
         {0, 2},
         {0},
         ""},
        {"category 2, and again on the post after the log-in: gives up",
         true,
         publish,
         {},
         {category(2), category(2)},
         {},
         -1,
         {"graphRequest", "closeAndClear", "renewSystemCredentials", "openActiveSession",
          "requestNewPublishPermissions", "graphRequest"},
         {0, 2},
         {4},
         ""},
        {"category 3 on the permission request: as 2",
         true,
         {},
         {category(3)},
         {},
         {},
         -1,
         {"requestNewPublishPermissions", "closeAndClear", "renewSystemCredentials", "openActiveSession",
          "requestNewPublishPermissions", "graphRequest"},
         {2},
         {0},
         ""},
        {"category 4: retried after one second",
         true,
         publish,
         {},
         {category(4)},
         {},
         -1,
         {"graphRequest", "graphRequest"},
         {0, 1},
         {0},
         ""},
        {"category 5 twice: the retry gives up, generic failure",
         true,
         publish,
         {},
         {category(5), category(5)},
         {},
         -1,
         {"graphRequest", "graphRequest"},
         {0, 1},
         {4},
         ""},
        {"category 5, then a told error on the retry: its alert and failed",
         true,
         publish,
         {},
         {category(5), category(5, true, "Slow down")},
         {},
         -1,
         {"graphRequest", "graphRequest"},
         {0, 1},
         {1},
         "Failed to share|Slow down|OK"},
        {"category 6 from the log-in: cancelled without alert",
         false,
         {},
         {},
         {},
         {{{S::ClosedLoginFailed, category(6, true, "You cancelled")}, {S::Open, std::nullopt}}},
         -1,
         {"openActiveSession"},
         {},
         {2},
         ""},
        {"category 6 from the permission request: cancelled",
         true,
         {},
         {category(6)},
         {},
         {},
         -1,
         {"requestNewPublishPermissions"},
         {},
         {2},
         ""},
        {"other category told: its alert, failed",
         true,
         publish,
         {},
         {category(0, true, "Bad link")},
         {},
         -1,
         {"graphRequest"},
         {0},
         {1},
         "Failed to share|Bad link|OK"},
        {"other category not told: generic failure",
         true,
         publish,
         {},
         {category(7)},
         {},
         -1,
         {"graphRequest"},
         {0},
         {4},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake is shared by all the cases, so its log and every scripted queue are replaced
        // here; an answer left over from one case would otherwise be given in the next.
        m_sdk->calls.clear();
        // Both flags follow the one column: the table knows an open session or none at all, not
        // one that exists but is closed.
        m_sdk->sessionExists = c.sessionOpen;
        m_sdk->sessionOpen = c.sessionOpen;
        m_sdk->permissions = c.permissions;
        m_sdk->permissionAnswers = c.permissionAnswers;
        m_sdk->graphAnswers = c.graphAnswers;
        m_sdk->openAnswers = c.openAnswers;
        auto receiver = std::make_shared<RecordingShareReceiver>();
        // The delegate derives from enable_shared_from_this, so it is created in a shared_ptr.
        auto facebook = std::make_shared<LMShareFacebookDelegate>();
        facebook->delegate = receiver;
        facebook->link = "https://share.lumora.test/c/abc";
        // The clock is not set back between cases, so post times are measured from here.
        const double began = m_clock->now();
        facebook->continueWithText("Look at this");
        std::string alertSeen;
        // Forty steps of a tenth make four seconds. The latest expected post goes at two, and the
        // remaining time would show an attempt or a result too many.
        for (int i = 0; i < 40; ++i) {
            step([&] {
                auto alert = facebook->alertView();
                // The delegate may still return an alert that has been answered; only one on
                // screen is recorded and tapped.
                if (alert && alert->isVisible()) {
                    alertSeen = describeAlert(*alert);
                    // Two buttons mean the Retry alert, where the case decides. The failure alert
                    // has OK alone, at index 0, and is closed in the same way in every case.
                    if (alert->buttonTitles().size() == 2) {
                        // An ASSERT inside a lambda leaves the lambda only: the tap is skipped,
                        // the failure is recorded and the loop goes on.
                        ASSERT_GE(c.alertChoice, 0) << "a Retry alert that the case does not expect";
                        // The text must be kept while the alert waits, as Retry posts it again,
                        // and must be gone as soon as either button has been chosen.
                        EXPECT_EQ(facebook->keptText(), "Look at this");
                        tapAlertButton(*alert, c.alertChoice);
                        EXPECT_FALSE(facebook->keptText());
                    } else {
                        tapAlertButton(*alert, 0);
                    }
                }
            });
        }
        std::vector<std::string> names;
        std::vector<double> postTimes;
        for (const auto& call : m_sdk->calls) {
            names.push_back(call.name);
            if (call.name == "graphRequest") {
                // Repeated steps of 0.1 do not add up exactly in binary. Rounding to tenths turns
                // an elapsed 0.9999999 into 1, so the lists can be compared for equality.
                postTimes.push_back(std::round((call.time - began) * 10) / 10);
                EXPECT_EQ(call.path, "/me/feed");
                EXPECT_EQ(call.method, "POST");
                // The whole map is compared, so an additional parameter fails the test just as a
                // missing one does.
                EXPECT_EQ(call.parameters,
                          (std::map<std::string, std::string>{{"message", "Look at this"},
                                                              {"link", "https://share.lumora.test/c/abc"}}));
            }
            if (call.name == "requestNewPublishPermissions") {
                EXPECT_EQ(call.permissions, publish);
                // The value of LMShareFacebookDelegate::kFriendsAudience, written out so that a
                // change of the constant is noticed.
                EXPECT_EQ(call.audience, 20);
            }
            if (call.name == "openActiveSession") {
                // The log-in asks for no permissions; publishing is requested in a call of its own
                // once the session is open. The log-in must be allowed to show its screen, since
                // the user has just tapped Share.
                EXPECT_TRUE(call.permissions.empty());
                EXPECT_TRUE(call.allowLoginUI);
            }
        }
        // Compares the complete sequence, so a superfluous log-in or a wrong order fails, not just
        // a missing call.
        EXPECT_EQ(names, c.calls);
        EXPECT_EQ(postTimes, c.postTimes);
        // Each case expects a single code, which also proves that a retried attempt does not
        // report its first failure.
        EXPECT_EQ(receiver->results, c.results);
        // Holds the last alert seen and stays empty if none came up, as for category 6, whose
        // message is not shown.
        EXPECT_EQ(alertSeen, c.alert);
    }
}

// Joins the real composer to the real delegate: the back arrow must end in result 2 without the
// SDK being called at all.
TEST_F(SocialClockTest, ComposerCancelReportsCancelledThroughTheFacebookDelegate) {
    auto receiver = std::make_shared<RecordingShareReceiver>();
    auto facebook = std::make_shared<LMShareFacebookDelegate>();
    facebook->delegate = receiver;
    auto composer = std::make_shared<LMShareComposeViewController>();
    composer->setTitle("Facebook");
    composer->defaultText = "Check out what I saw";
    composer->delegate = facebook;
    auto navigation = std::make_shared<NavigationController>(composer);
    // Called for its effect, not its result: the composer's back button has to exist before the
    // next line uses it.
    navigation->view();
    composer->backButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(receiver->results, std::vector<int>{2});
    EXPECT_TRUE(m_sdk->calls.empty());
}

// ----- the share-text composer

class RecordingComposeDelegate : public LMShareComposeDelegate {
public:
    // One list for both outcomes, so their order can be checked too; the prefix keeps a shared
    // text that reads "cancel" apart from a real cancel.
    std::vector<std::string> heard;
    void cancel() override { heard.push_back("cancel"); }
    void continueWithText(const std::string& text) override { heard.push_back("continue:" + text); }
};

// Follows the composer from layout through Share to the back arrow. The link is set as well, yet
// the text handed on must not contain it.
TEST(SocialComposer, LayoutBarAndShare) {
    auto delegate = std::make_shared<RecordingComposeDelegate>();
    auto composer = std::make_shared<LMShareComposeViewController>();
    composer->setTitle("Facebook");
    composer->defaultText = "Check out what I saw";
    composer->setLink("https://share.lumora.test/s/1");
    composer->delegate = delegate;
    auto navigation = std::make_shared<NavigationController>(composer);
    auto window = std::make_shared<Window>();
    window->setRootViewController(navigation);
    window->addSubview(navigation->view());
    navigation->view()->setFrame(window->bounds());
    // No display presents this window, so the appearance call and the layout pass are made by hand
    // before any frame is read.
    navigation->viewWillAppear(false);
    navigation->view()->layoutIfNeeded();

    // The bar: title view 35 high with the title, the back arrow (type 11, 40 x 40) and the 40 x 40 balance.
    auto bar = navigation->navigationBar();
    EXPECT_EQ(bar->barStyle(), 1);
    EXPECT_EQ(bar->barTintColor(), LKColor::themeColour());
    EXPECT_FALSE(bar->isTranslucent());
    ASSERT_EQ(bar->titleView(), composer->titleView());
    EXPECT_EQ(composer->titleView()->title(), "Facebook");
    EXPECT_EQ(composer->titleView()->frame().height(), 35);
    ASSERT_EQ(bar->leftView(), composer->backButton());
    EXPECT_EQ(composer->backButton()->lkButtonType(), 11);
    EXPECT_EQ(composer->backButton()->frame().size, (Size{40, 40}));
    ASSERT_NE(bar->rightView(), nullptr);
    EXPECT_EQ(bar->rightView()->frame().size, (Size{40, 40}));

    // The text view and the button where the screen puts them, in a 320-point-wide view.
    EXPECT_EQ(composer->textView()->frame(), (Rect{10, 20, 300, 120}));
    EXPECT_EQ(composer->textView()->text(), "Check out what I saw");
    // Centred: 80 + 160 + 80 = 320. The text view ends at 20 + 120 = 140, so the button starts 15
    // points below it.
    EXPECT_EQ(composer->doneButton()->frame(), (Rect{80, 155, 160, 40}));
    EXPECT_EQ(composer->doneButton()->text(), "Share");
    EXPECT_EQ(composer->view()->backgroundColor(), LKColor::tableCellBackgroundColor());
    EXPECT_FALSE(composer->loadingView()->isShowing());
    // The view starts under the 44-point bar and takes the remaining 524 points. The darkener
    // covers just this view, which leaves the back arrow uncovered while a share is running.
    EXPECT_EQ(composer->view()->frame(), (Rect{0, 44, 320, 568 - 44}));
    EXPECT_EQ(composer->loadingView()->frame(), composer->view()->bounds());

    // The user edits, then shares: the edited text goes on, the screen stays disabled and darkened.
    composer->textView()->insertText(" #lumora");
    composer->doneButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(delegate->heard, std::vector<std::string>{"continue:Check out what I saw #lumora"});
    // A disabled button keeps a second tap from sending the same text again while the first share
    // is under way.
    EXPECT_FALSE(composer->doneButton()->isEnabled());
    EXPECT_TRUE(composer->loadingView()->isShowing());
    // Going away lifts the darkener.
    navigation->viewWillDisappear(false);
    EXPECT_FALSE(composer->loadingView()->isShowing());

    composer->backButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    // The back arrow still works after Share has disabled the other button.
    EXPECT_EQ(delegate->heard.back(), "cancel");
}

// ----- the web share page

TEST(SocialWebPage, ShareAddressIsHttpsWithTheLinkEncoded) {
    // There is no fixture here, so the test installs the fake itself; the null set further down
    // removes it again.
    auto sdk = std::make_shared<FakeSocialNetworkSDK>();
    platform::SharedProvider<SocialNetworkSDK>::set(sdk);
    struct Case {
        std::string host;
        std::string link;
        std::string expected;
    };
    // The hosts cover the three branches of startURL: https kept, http replaced, and no scheme,
    // where https is put in front. In the second link the space, "?", "=" and "&" become %20, %3F,
    // %3D and %26.
    const Case cases[] = {
        {"https://social.lumora.test", "https://share.lumora.test/c/abc",
         "https://social.lumora.test/sharer.php?u=https%3A%2F%2Fshare.lumora.test%2Fc%2Fabc"},
        // A plain-http host is still asked over https; a trailing slash does not double.
        {"http://social.lumora.test/", "https://share.lumora.test/c/a b?x=1&y=2",
         "https://social.lumora.test/sharer.php?u=https%3A%2F%2Fshare.lumora.test%2Fc%2Fa%20b%3Fx%3D1%26y%3D2"},
        {"social.lumora.test", "lumora://?channelid=ch-1&action=subscribe",
         "https://social.lumora.test/sharer.php?u=lumora%3A%2F%2F%3Fchannelid%3Dch-1%26action%3Dsubscribe"},
    };
    for (const auto& c : cases) {
        sdk->shareHost = c.host;
        // A plain local object will do, because startURL only builds a string. Loading the view
        // would call shared_from_this, which needs a shared_ptr owner.
        LMFacebookComposeViewController page;
        page.shareURL = c.link;
        EXPECT_EQ(page.startURL(), c.expected);
        // With no completion text, a finished page is never taken for a completed share.
        EXPECT_EQ(page.completionMatch(), std::nullopt);
    }
    // The plain SDK has no application id and the network's own host.
    platform::SharedProvider<SocialNetworkSDK>::set(nullptr);
    // With null set, get() still returns a usable SDK, the built-in one; its empty application id
    // and its host are what the code meets when nothing was installed.
    EXPECT_EQ(platform::SharedProvider<SocialNetworkSDK>::get()->defaultAppID(), "");
    LMFacebookComposeViewController page;
    page.shareURL = "https://share.lumora.test/x";
    EXPECT_EQ(page.startURL(), "https://www.facebook.com/sharer.php?u=https%3A%2F%2Fshare.lumora.test%2Fx");
}

} // namespace
