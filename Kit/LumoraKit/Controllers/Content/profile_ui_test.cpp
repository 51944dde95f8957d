// The profile screen inside the organizer on a display of the test's own (Xvfb), over the real data manager and the
// local content service on the demo's seed: the titles by kind of user, the sections switched by real clicks (the
// same section clicked again changes nothing), the indicator's texts while loading, when empty and after a failure,
// the likes and nimbo counts of the followed channels asked for only when missing, the notifications that reload the
// sections, the keyboard heard by Account's visible form only, and the channel page opened from the table by a
// click. PNGs in build/screens/profile.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Kit/LumoraKit/Controllers/Content/lmchanneldetailsviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmmeviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubble.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmsubscriptionactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;
using platform::ui::testing::VirtualDisplay;

namespace {

// Set while the program's static objects are built, so the seed is in place before a fixture
// starts. The comma expression drops the call's result and yields true, which SetUp asserts.
const bool kDemoSeed = (lmhttptest::ClientTest::setSeedForTheProcess(lumora::contentservice::demoSeedOptions()), true);

// Offers five buttons although show() passes three root controllers, so a button's index is not a
// position in the roots: the profile is button 4 but the third root.
class Organizer : public LMContentTabBarViewControllerDelegate {
public:
    std::size_t numberOfButtonsForTabBarController(QXTabBarViewController&) override { return 5; }
    std::shared_ptr<Control> tabBarControllerTabButtonForIndex(QXTabBarViewController&, std::size_t index) override {
        // The order is the button order and the length must match the 5 returned above, since
        // index is used unchecked. Index 4 gives "icon_profile" and "icon_profile_selected".
        static const char* const names[] = {"explore", "create", "viewfinder", "search", "profile"};
        auto button = std::make_shared<LKWTabButton>();
        const std::string name = std::string("icon_") + names[index];
        button->normalBackgroundImage = LMResourceManager::imageNamed(name);
        button->selectedBackgroundImage = LMResourceManager::imageNamed(name + "_selected");
        return button;
    }
    void tabBarControllerDidSelectIndex(QXTabBarViewController&, std::size_t) override {}
    std::optional<float> tabBarHeightForTabBarController(QXTabBarViewController&) override { return 43.0f; }
};

// Counts how often the profile reports that it is done. One owner serves the whole test, so the
// count carries over when show() builds another screen.
class Owner : public LMMeViewControllerDelegate {
public:
    void meviewControllerDidFinish(LMMeViewController&) override { ++finished; }
    int finished = 0;
};

const std::string kFollowingEmpty = "You're not following anything yet";

class ProfileOnDisplay : public lmactionstest::DataActionsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kDemoSeed);
        DataActionsTest::SetUp();
        // A fatal failure inside the base's SetUp returns from that function only. Without this
        // check the rest would build a window on a half-made fixture.
        if (HasFatalFailure())
            return;
        std::string error;
        m_display = VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
        // The size is fixed because the keyboard test builds its frame from the same 320 by 568,
        // and the hint's width check depends on the view's width.
        m_window = std::make_shared<Window>(Rect{0, 0, 320, 568});
        m_window->setBackgroundColor(Color::whiteColor());
        m_host = std::make_shared<ViewController>();
        m_window->setRootViewController(m_host);
        m_window->addSubview(m_host->view());
        // The window has to be on the display before a test starts, because click() turns view
        // points into screen points and sends them to the display.
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    }
    void TearDown() override {
        // The observer added in NotificationsReloadTheirSections captures that test's locals by
        // reference. They are gone by now, so it is removed before anything below can post a
        // notification.
        platform::NotificationCenter::defaultCenter().removeObserver(this);
        // The screen goes first, while m_host can still dismiss it, then the window, and the base
        // last, because the profile was built on the fixture's data manager.
        close();
        m_window.reset();
        DataActionsTest::TearDown();
    }

    // The organizer with a new profile screen as its last page, shown; the view has loaded, nothing is pumped.
    std::shared_ptr<LMMeViewController> show(bool showCreateTab = true) {
        // Tests call show() several times, some in a loop; the earlier organizer has to be
        // dismissed before m_host presents another.
        close();
        m_profile = std::make_shared<LMMeViewController>(m_dataManager);
        m_profile->setTitle("profile");
        m_profile->setDelegate(m_owner);
        // Set before the screen is presented, because the flag decides whether the section
        // control, the filter and the toolbar get a superview at all.
        m_profile->setShowCreateTab(showCreateTab);
        m_profileRoot = std::make_shared<NoAutorotateNavigationController>(m_profile);
        // The first two roots are empty screens that only fill places; tests select tab 0 to make
        // the profile disappear and tab 4 to bring it back.
        std::vector<std::shared_ptr<ViewController>> roots{
            std::make_shared<NoAutorotateNavigationController>(std::make_shared<ViewController>()),
            std::make_shared<NoAutorotateNavigationController>(std::make_shared<ViewController>()), m_profileRoot};
        m_tabs = LMOrganizerTabBarViewController::create(roots);
        m_tabs->setDelegate(m_organizer);
        m_profile->setTabBarViewController(m_tabs);
        // Neither the presentation nor the tab change is animated, so the screen is up when show()
        // returns and a test can look at the first load before the event loop turns.
        m_host->presentViewController(m_tabs, false);
        m_tabs->selectIndexAnimated(4, false);
        m_window->layoutIfNeeded();
        return m_profile;
    }
    void close() {
        // m_tabs is set only while an organizer is presented, so a second close(), as in TearDown
        // after a test that closed the screen itself, dismisses nothing.
        if (m_tabs)
            m_host->dismissViewController(false);
        m_tabs.reset();
        m_profileRoot.reset();
        // The last reference the fixture holds to the screen. The release test relies on this to
        // see its weak pointer expire.
        m_profile.reset();
    }
    // No read of the screen's runs any more, and the slide is over.
    void settle() {
        // A count of zero running actions is not enough by itself: the screen must also have left
        // the loading state of sections 0 and 1 and dropped its action for the nimbo counts. The
        // wait gives up after 30 seconds, and the assertion then leaves settle() only, not the
        // calling test.
        ASSERT_TRUE(waitUntil(
            [&] {
                return m_dataManager->runningActionCount() == 0 && !m_profile->isLoadingSection(0) &&
                       !m_profile->isLoadingSection(1) && !m_profile->getNimboCountForSubscribedChannelsAction();
            },
            30));
        // The slide is not an action and none of the conditions above sees it, so the loop runs a
        // little longer before frames are compared.
        Toolkit::pump(0.35);
        m_window->layoutIfNeeded();
    }
    // Follows the seed's channels through the service; the database holds them as followed.
    void follow(const std::vector<std::string>& ids) {
        // The assertions here end follow() only, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE. The service's channel objects are collected first, and an
        // unknown id stops before anything is followed.
        std::vector<LKChannelPointer> channels;
        for (const auto& id : ids) {
            auto channel = serviceChannel(id);
            ASSERT_NE(channel, nullptr) << id;
            channels.push_back(channel);
        }
        ASSERT_TRUE(run(LMActionChangeSubscriptions::create(ids, {}, channels, m_outcomes))) << errorText();
    }
    void unfollow(const std::string& id) {
        // The ids to drop go in the second list, where follow() fills the first; no channel
        // objects are needed for them.
        ASSERT_TRUE(run(LMActionChangeSubscriptions::create({}, {id}, {}, m_outcomes))) << errorText();
    }
    // Keeps the order of the screen's list, so a comparison with it checks the order of the rows
    // as well as their presence.
    std::vector<std::string> followedIds() const {
        std::vector<std::string> ids;
        for (const auto& channel : m_profile->subscribedChannels())
            ids.push_back(channel->uuid.value_or(""));
        return ids;
    }
    // The channels the service was asked about on path since the log was cleared, sorted.
    std::vector<std::string> askedChannels(const std::string& path) const {
        // The two paths name the channel in different fields. Repeats are kept on purpose: if
        // channel-00010 were asked about twice among three channels, the result would hold four
        // ids and the comparison with three would fail.
        std::vector<std::string> ids;
        for (const auto& request : content().requestLog())
            if (request.path == path)
                ids.push_back(request.field(path == "/channels/getRating" ? "id" : "channelId"));
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    void click(const View& view, Point point) {
        // The point is in the view's own coordinates and is converted through the window to the
        // screen, so the click takes the same way as a user's and lands on whatever is really on
        // top there.
        int x = 0, y = 0;
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*m_window, view, point, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    void clickSection(int section) {
        const auto& segments = *m_profile->sectionSegmentedControl();
        // Aims at the middle of one of three equal segments. With a control 300 wide, section 1
        // gives 100 * 1.5 = 150, the centre of the second segment.
        const float width = segments.bounds().width() / 3;
        click(segments, {width * (section + 0.5f), segments.bounds().height() / 2});
        // Lets the click be delivered, so that a caller can check tabState() at once; the slide
        // and the reads are left to settle().
        Toolkit::pump(0.1);
    }
    void photograph(const std::string& name) {
        m_window->layoutIfNeeded();
        Toolkit::pump(0.3);
        const std::string folder = platform::ui::testing::screensFolder("profile");
        // An expectation rather than an assertion: a picture that can't be written fails the test
        // but lets its remaining checks run.
        EXPECT_TRUE(m_window->screenshotToPng(folder + "/" + name + ".png"));
    }
    std::string indicatorText() const { return m_profile->subscribedChannelsIndicator()->text(); }
    bool indicatorSpins() const { return m_profile->subscribedChannelsIndicator()->activityIndicator()->isAnimating(); }
    // Takes the last bubble, because the section's hint is added after those of the organizer. If
    // the section had added none, this would return one of the organizer's, so the tests also
    // compare the number of bubbles.
    std::shared_ptr<LMHintBubbleDef> ownHint() const {
        const auto& defs = m_profile->hintBubbleManager()->bubbleDefs();
        return defs.empty() ? nullptr : defs.back();
    }
    // Each call makes a new user object, with the same id and name; the local type is what makes
    // it a guest.
    static std::shared_ptr<LKUser> guest() {
        auto user = LKUser::userWithUuidUserName("guest-profile", "guest-profile");
        user->setLocalType(kLKUserGuest);
        return user;
    }

    // Shared by the process and not owned here, so TearDown leaves it alone.
    VirtualDisplay* m_display = nullptr;
    std::shared_ptr<Organizer> m_organizer = std::make_shared<Organizer>();
    std::shared_ptr<Owner> m_owner = std::make_shared<Owner>();
    std::shared_ptr<Window> m_window;
    std::shared_ptr<ViewController> m_host;
    std::shared_ptr<LMOrganizerTabBarViewController> m_tabs;
    std::shared_ptr<NoAutorotateNavigationController> m_profileRoot;
    std::shared_ptr<LMMeViewController> m_profile;
};

// The title by kind of user, and the screen that shows only the Following table.
TEST_F(ProfileOnDisplay, TitlesByUserAndTheFollowingOnlyScreen) {
    // One followed channel is enough to keep the table visible in every case below; with an empty
    // list the indicator would take its place.
    ASSERT_NO_FATAL_FAILURE(follow({"channel-00003"}));
    struct Case {
        const char* name;
        int user; // 0 registered, 1 guest, 2 none
        bool showCreateTab;
        std::string title;
    };
    const Case cases[] = {
        {"registered", 0, true, m_userName},
        {"following_only", 0, false, "Following"},
        {"guest", 1, true, "Me"},
        {"no_user", 2, true, "Me"},
    };
    // Kept so that the registered user can be put back after the guest and no-user cases.
    const auto registered = m_dataManager->localUser();
    for (const auto& c : cases) {
        // Cases with user 0 do not touch the data manager, so they must stand before the others: a
        // registered row placed after "no_user" would run without a user.
        SCOPED_TRACE(c.name);
        if (c.user == 1)
            m_dataManager->setLocalUser(guest());
        else if (c.user == 2)
            m_dataManager->setLocalUser(nullptr);
        // The user is set before the screen is built, so this checks the title chosen at loading,
        // not one updated later.
        auto profile = show(c.showCreateTab);
        settle();
        EXPECT_EQ(profile->titleView()->title(), c.title);
        EXPECT_EQ(profile->sectionSegmentedControl()->superview() != nullptr, c.showCreateTab);
        EXPECT_EQ(profile->filterSegmentedControl()->superview() != nullptr, c.showCreateTab);
        EXPECT_EQ(profile->myNimbosToolbar()->superview() != nullptr, c.showCreateTab);
        EXPECT_FALSE(profile->subscribedChannelsTable()->isHidden());
        // The table's own frame is relative to its superview, and the content view is shifted, so
        // the bounds are converted to the coordinates of the screen's view before they are
        // compared with the section control.
        const Rect table = profile->subscribedChannelsTable()->convertRectToView(
            profile->subscribedChannelsTable()->bounds(), profile->view().get());
        if (!c.showCreateTab) {
            EXPECT_EQ(profile->contentView()->frame().y(), 0.0f);
            EXPECT_EQ(table.y(), float(profile->padding())) << "the toolbar's zero frame, then the padding";
        } else {
            EXPECT_EQ(table.y(), profile->sectionSegmentedControl()->frame().maxY() + profile->padding())
                << "filter and toolbar are out of sight under the section control";
        }
        if (c.user == 0)
            photograph("title_" + std::string(c.name));
    }
    // A log-out announced while the screen shows: the title follows at once.
    m_dataManager->setLocalUser(registered);
    auto profile = show();
    settle();
    ASSERT_EQ(profile->titleView()->title(), m_userName);
    m_dataManager->setLocalUser(guest());
    // Replacing the user above is not the announcement; this is. The title is checked with no pump
    // in between, so it has to change while the notification is being delivered.
    platform::NotificationCenter::defaultCenter().postNotificationName("LKActionLogoutUser_SUCCESS");
    EXPECT_EQ(profile->titleView()->title(), "Me");
    // The log-out also makes the screen read its sections again; those reads end before the
    // registered user returns.
    settle();
    m_dataManager->setLocalUser(registered);
}

// Sections switched by real clicks: the content slides, Account hides it, the same section again changes nothing,
// and the hint names the section's view after the organizer's own.
TEST_F(ProfileOnDisplay, SectionsSwitchByClicksWithTheirHints) {
    ASSERT_NO_FATAL_FAILURE(follow({"channel-00004", "channel-00005"}));
    auto profile = show();
    settle();
    // The organizer's own bubbles, counted once, so that each step can expect exactly one more.
    const std::size_t tabHints = m_tabs->bubbleDefs().size();
    const float sectionBottom = profile->sectionSegmentedControl()->frame().maxY();
    const float toolbarBottom = profile->myNimbosToolbar()->frame().maxY();
    // With a toolbar bottom of zero, the slid and unslid positions below would be equal and the
    // steps would prove nothing about the slide.
    ASSERT_GT(toolbarBottom, 0.0f);

    struct Step {
        int section;
        float contentY;
        bool contentHidden, settingsShown;
        const char* hintTitle;
        const char* hintText;
        std::shared_ptr<View> target;
    };
    // My Nimbos puts the content right under the section control; the other two pull it up by the
    // toolbar's bottom edge. With a section bottom of 100 and a toolbar bottom of 80, the content
    // starts at 100 for section 1 and at 20 for sections 0 and 2. The order 1, 2, 0 makes each
    // step a real change from the one before, as the screen opens on section 0.
    const Step steps[] = {
        {1, sectionBottom, false, false, "My Nimbos", "View and edit Nimbos you've created", profile->nimbosGridView()},
        {2, sectionBottom - toolbarBottom, true, true, "Account", "Edit your account", profile->settingsView()},
        {0, sectionBottom - toolbarBottom, false, false, "Following", "Users and content you\u2019re following",
         profile->subscribedChannelsTable()},
    };
    EXPECT_EQ(profile->contentView()->frame().y(), sectionBottom - toolbarBottom);
    ASSERT_TRUE(ownHint());
    EXPECT_EQ(ownHint()->bubbleTitle, "Following");
    photograph("following");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.section);
        // Taken before the click, because Account is expected to leave both as the previous
        // section had them, whatever that was.
        const bool tableHidden = profile->subscribedChannelsTable()->isHidden();
        const bool indicatorHidden = profile->subscribedChannelsIndicator()->isHidden();
        clickSection(step.section);
        ASSERT_EQ(profile->tabState(), step.section);
        settle();
        EXPECT_EQ(profile->contentView()->frame().y(), step.contentY);
        // The bottom edge stays at the view's bottom while the top moves, so the slide changes the
        // content's height as well as its position.
        EXPECT_EQ(profile->contentView()->frame().maxY(), profile->view()->bounds().height());
        EXPECT_EQ(profile->contentView()->isHidden(), step.contentHidden);
        EXPECT_EQ(!profile->settingsView()->isHidden(), step.settingsShown);
        EXPECT_TRUE(profile->loginView()->isHidden()) << "a registered user never sees the form";
        if (step.section == 2) {
            EXPECT_EQ(profile->subscribedChannelsTable()->isHidden(), tableHidden) << "section 2 keeps the list as it was";
            EXPECT_EQ(profile->subscribedChannelsIndicator()->isHidden(), indicatorHidden);
            EXPECT_EQ(profile->settingsView()->email(), m_dataManager->registeredUser()->email());
        }
        // The hint of the section just left must be replaced, not added to, or the count would
        // grow with each step.
        ASSERT_EQ(m_profile->hintBubbleManager()->bubbleDefs().size(), tabHints + 1);
        EXPECT_EQ(ownHint()->bubbleTitle, step.hintTitle);
        EXPECT_EQ(ownHint()->bubbleText, step.hintText);
        EXPECT_EQ(ownHint()->targetView, step.target);
        EXPECT_EQ(ownHint()->bubbleWidth, 200.0f);
        // Half the view's width less 25: a view 320 wide gives 135.
        EXPECT_EQ(ownHint()->disclosureWidth, profile->view()->bounds().width() / 2 - 25);
        photograph(step.section == 1 ? "section_mynimbos" : step.section == 2 ? "section_account" : "following_back");

        // The same segment again: no slide, no new hint.
        const auto hint = ownHint();
        // Together with the hint kept above, this is the state before the second click. The hints
        // are compared as pointers, so an equal bubble built anew would still fail.
        const Rect frame = profile->contentView()->frame();
        clickSection(step.section);
        settle();
        EXPECT_EQ(profile->tabState(), step.section);
        EXPECT_EQ(ownHint(), hint);
        EXPECT_EQ(profile->contentView()->frame(), frame);
    }

    // A guest in Account sees the form, once the screen appears again.
    clickSection(2);
    settle();
    const auto registered = m_dataManager->localUser();
    m_dataManager->setLocalUser(guest());
    m_tabs->selectIndexAnimated(0, false);
    // Leaving the tab and coming back makes the screen appear again. That is when it chooses
    // between settings and form for the new user, since no notification is posted here.
    m_tabs->selectIndexAnimated(4, false);
    settle();
    EXPECT_FALSE(profile->loginView()->isHidden());
    EXPECT_TRUE(profile->settingsView()->isHidden());
    EXPECT_EQ(ownHint()->bubbleText, "Join Lumora to unlock more features");
    EXPECT_EQ(ownHint()->targetView, profile->loginView());
    EXPECT_EQ(profile->titleView()->title(), "Me") << "the title follows a user change made elsewhere";
    photograph("section_account_guest");
    m_dataManager->setLocalUser(registered);
}

// The keyboard's notifications reach the visible form of Account, and nothing outside it.
TEST_F(ProfileOnDisplay, KeyboardReachesTheVisibleFormOnlyInAccount) {
    auto profile = show();
    settle();
    const auto registered = m_dataManager->localUser();
    struct Step {
        const char* name;
        int section;
        bool guest;
        bool settingsHears, formHears;
    };
    // The last row keeps the guest but leaves Account, which shows that the section matters as
    // well as the kind of user.
    const Step steps[] = {
        {"following", 0, false, false, false},
        {"account_registered", 2, false, true, false},
        {"following_again", 0, false, false, false},
        {"account_guest", 2, true, false, true},
        {"my_nimbos_guest", 1, true, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        m_dataManager->setLocalUser(step.guest ? guest() : registered);
        // The screen appears again, as after a log-in or log-out elsewhere.
        m_tabs->selectIndexAnimated(0, false);
        // The user was changed without a notification, so the screen has to reappear before the
        // click for Account to pick the right form.
        m_tabs->selectIndexAnimated(4, false);
        clickSection(step.section);
        settle();
        ASSERT_EQ(profile->tabState(), step.section);
        platform::NotificationCenter::defaultCenter().postNotificationName(
            kKeyboardWillShowNotification, nullptr,
            {{kKeyboardFrameEndUserInfoKey, Rect{0, 568 - kKeyboardHeight, 320, kKeyboardHeight}}});
        // A minimum y of -1 means that no keyboard is known; a value from 0 up means that the view
        // took the frame just posted.
        EXPECT_EQ(profile->settingsView()->keyboardMinY() >= 0, step.settingsHears);
        EXPECT_EQ(profile->loginView()->keyboardMinY() >= 0, step.formHears);
        // Puts a view that heard the keyboard back to -1, so the next step starts clean; a view
        // that heard nothing must simply still be at -1.
        platform::NotificationCenter::defaultCenter().postNotificationName(kKeyboardWillHideNotification);
        EXPECT_EQ(profile->settingsView()->keyboardMinY(), -1.0f);
        EXPECT_EQ(profile->loginView()->keyboardMinY(), -1.0f);
    }
    m_dataManager->setLocalUser(registered);
}

// The indicator stands in for an empty list: spinning without text while the first load runs, the empty text after
// it, "Failed to load" when the first load failed, and the list kept when a later load fails.
TEST_F(ProfileOnDisplay, IndicatorTextsWhileLoadingEmptyAndFailed) {
    const platform::Error failure{"LMTestFailure", 1, {}};
    struct Case {
        const char* name;
        bool followFirst;
        bool failFirstLoad;
        bool failReload;
        std::string text; // "" with the list shown
        bool tableShown;
    };
    // The rows with an empty list come first, because a follow lasts for the rest of the test.
    // Each row builds a new screen, so a failure from one does not reach the next.
    const Case cases[] = {
        {"empty", false, false, false, kFollowingEmpty, false},
        {"first_load_failed", false, true, false, "Failed to load", false},
        {"empty_then_reload_failed", false, false, true, kFollowingEmpty, false},
        {"listed", true, false, false, "", true},
        {"listed_then_reload_failed", true, false, true, "", true},
    };
    // The second row that needs channels reuses those already followed instead of following them
    // again.
    bool followed = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.followFirst && !followed) {
            ASSERT_NO_FATAL_FAILURE(follow({"channel-00006", "channel-00007"}));
            followed = true;
        }
        auto profile = show();
        // The first load runs (its database read reports on a later turn).
        ASSERT_TRUE(profile->getSubscribedChannelsAction());
        // Checked before the loop runs again, while the first read cannot have reported yet; after
        // a pump the spinner and the empty text might already be gone.
        EXPECT_TRUE(profile->isLoadingSection(0));
        EXPECT_TRUE(indicatorSpins());
        EXPECT_EQ(indicatorText(), "");
        EXPECT_FALSE(profile->subscribedChannelsIndicator()->isHidden());
        EXPECT_TRUE(profile->subscribedChannelsTable()->isHidden());
        if (c.failFirstLoad)
            profile->actionDidFailWithError(profile->getSubscribedChannelsAction(), failure);
        settle();
        if (c.failReload) {
            // Starts a new read, so the action passed to the failure below is the reload's and not
            // the finished first one. Either way the text or the list from the first load must
            // survive.
            profile->getSubscribedChannels();
            profile->actionDidFailWithError(profile->getSubscribedChannelsAction(), failure);
            settle();
        }
        EXPECT_FALSE(profile->isLoadingSection(0));
        EXPECT_EQ(!profile->subscribedChannelsTable()->isHidden(), c.tableShown);
        EXPECT_EQ(profile->subscribedChannelsIndicator()->isHidden(), c.tableShown);
        // The indicator's text and spinner are checked only where it is visible.
        if (!c.tableShown) {
            EXPECT_EQ(indicatorText(), c.text);
            EXPECT_FALSE(indicatorSpins());
        } else {
            EXPECT_EQ(profile->subscribedChannels().size(), 2u);
        }
        photograph(std::string("indicator_") + c.name);
    }
}

// Likes and nimbo counts are asked for the channels that lack them, once: a reload of the same list asks nothing,
// a newly followed channel is asked alone, and a channel whose likes failed is asked again at the next load.
TEST_F(ProfileOnDisplay, LikesAndCountsAskedForOnlyWhenMissing) {
    // Written in ascending order, because askedChannels() returns its ids sorted.
    const std::vector<std::string> first{"channel-00010", "channel-00011", "channel-00012"};
    ASSERT_NO_FATAL_FAILURE(follow(first));
    // Cleared after the follow, so that the log holds only what the screen itself asks for.
    content().clearRequestLog();
    auto profile = show();
    settle();
    EXPECT_EQ(askedChannels("/channels/getRating"), first);
    EXPECT_EQ(askedChannels("/nimbo/byChannel"), first);
    ASSERT_EQ(profile->subscribedChannels().size(), 3u);
    for (const auto& channel : profile->subscribedChannels()) {
        EXPECT_NE(channel->likeDetails(), nullptr) << *channel->uuid;
        EXPECT_EQ(channel->numberOfNimbos, 10u) << *channel->uuid;
    }
    auto cell = std::dynamic_pointer_cast<LMTableViewCellLarge>(
        profile->subscribedChannelsTable()->cellForRowAtIndexPath(IndexPath::forRowInSection(0, 0)));
    ASSERT_NE(cell, nullptr);
    // Compares pointers: the row must hold the very object of the list, the one that receives the
    // likes and the count.
    EXPECT_EQ(cell->channel(), profile->subscribedChannels()[0]);
    photograph("following_likes_counts");

    // The channel sync reloads the list: new channel objects, the same channels, nothing asked.
    const auto before = profile->subscribedChannels();
    content().clearRequestLog();
    platform::NotificationCenter::defaultCenter().postNotificationName("LMActionSyncChannels_SUCCESS");
    // The read must already be under way when the post returns. Without this, settle() could pass
    // at once and the checks for no requests would hold for a reload that never happened.
    ASSERT_TRUE(profile->getSubscribedChannelsAction());
    settle();
    ASSERT_EQ(profile->subscribedChannels().size(), 3u);
    // The earlier list is a copy that keeps the old objects alive, so a new channel can't reuse an
    // old address and the pointers differ only if the objects do.
    EXPECT_NE(profile->subscribedChannels()[0], before[0]) << "the reload read the database again";
    EXPECT_TRUE(askedChannels("/channels/getRating").empty());
    EXPECT_TRUE(askedChannels("/nimbo/byChannel").empty());
    // The new objects have their likes and counts although nothing was asked, so the screen must
    // carry over what it already knew.
    for (const auto& channel : profile->subscribedChannels()) {
        EXPECT_NE(channel->likeDetails(), nullptr);
        EXPECT_EQ(channel->numberOfNimbos, 10u);
    }

    // A channel followed anywhere: the subscription change reloads the list, and only it is asked for.
    content().clearRequestLog();
    ASSERT_NO_FATAL_FAILURE(follow({"channel-00013"}));
    settle();
    EXPECT_EQ(profile->subscribedChannels().size(), 4u);
    EXPECT_EQ(askedChannels("/channels/getRating"), std::vector<std::string>{"channel-00013"});
    EXPECT_EQ(askedChannels("/nimbo/byChannel"), std::vector<std::string>{"channel-00013"});

    // Its likes fail: it keeps none, the count still comes, and the next load asks for its likes alone.
    content().clearRequestLog();
    // Set up before the follow, since announcing the follow is what makes the screen ask for the
    // new channel's likes.
    content().answer503("/channels/getRating", -1, 1);
    ASSERT_NO_FATAL_FAILURE(follow({"channel-00014"}));
    settle();
    std::shared_ptr<LKChannel> failed;
    for (const auto& channel : profile->subscribedChannels())
        if (channel->uuid == "channel-00014")
            failed = channel;
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->likeDetails(), nullptr);
    // Likes and counts are separate requests, so the failure of one must not hold back the other.
    EXPECT_EQ(failed->numberOfNimbos, 10u);
    content().clearRequestLog();
    profile->getSubscribedChannels();
    settle();
    // Only channel-00014 lacks likes and no channel lacks a count, so one id is expected here and
    // none on the other path.
    EXPECT_EQ(askedChannels("/channels/getRating"), std::vector<std::string>{"channel-00014"});
    EXPECT_TRUE(askedChannels("/nimbo/byChannel").empty());
}

// Which reads each notification starts, and an unfollow that takes the row away before the reload ends.
TEST_F(ProfileOnDisplay, NotificationsReloadTheirSections) {
    ASSERT_NO_FATAL_FAILURE(follow({"channel-00020", "channel-00021", "channel-00022"}));
    auto profile = show();
    settle();
    struct Case {
        std::string notification; // a nimbo sync state when it starts with '#'
        bool following, myNimbos, myChannels;
    };
    // The two nimbo reads, private and public, start together and share one column. Each false
    // matters as much as a true: it shows that a notification does not start reads it has no
    // reason for.
    const Case cases[] = {
        {"#0", false, false, false},
        {"#1", false, false, false},
        {"#2", false, true, false},
        {"#3", false, true, false},
        {"LMActionMoveNimbo_SUCCESS", false, true, false},
        {"LMActionSyncChannels_SUCCESS", true, false, true},
        {"LMActionChangeSubscriptions_SUCCESS", true, false, false},
        {"LMActionChangeChannelPrivacy_SUCCESS", false, false, true},
        {"LMActionGetCurrentUser_SUCCESS", true, true, true},
        {"LKActionLoginWithAccessToken_SUCCESS", true, true, true},
        {"LKActionLogoutUser_SUCCESS", true, true, true},
        {"LMActionCreateChannel_SUCCESS", false, false, true},
        {"LMActionDeleteChannel_SUCCESS", false, false, true},
        {"LMActionGetChannels_SUCCESS", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notification);
        // All reads are over before each case, so an action found afterwards was started by this
        // case and not left from the previous one.
        settle();
        if (c.notification[0] == '#')
            m_dataManager->setNimbosSyncState(c.notification[1] - '0');
        else
            platform::NotificationCenter::defaultCenter().postNotificationName(c.notification);
        // Checked without pumping, because a read that ends quickly could otherwise be gone before
        // it is seen.
        EXPECT_EQ(profile->getSubscribedChannelsAction() != nullptr, c.following);
        EXPECT_EQ(profile->getMyPrivateNimbosAction() != nullptr, c.myNimbos);
        EXPECT_EQ(profile->getMyPublicNimbosAction() != nullptr, c.myNimbos);
        EXPECT_EQ(profile->getMyChannelsAction() != nullptr, c.myChannels);
    }
    settle();

    // Unfollowing anywhere: the row goes as the change is announced, while the list is read again.
    std::vector<std::string> seenAtOnce;
    bool reloading = false;
    // Looks at the screen during the announcement itself. By the time unfollow() returns, the
    // reload might have finished, and a list without the channel would no longer show that the row
    // went first. The lambda writes to this test's locals, so it must not outlive them; TearDown
    // removes it.
    platform::NotificationCenter::defaultCenter().addObserver(
        this, "LMActionChangeSubscriptions_SUCCESS", nullptr, [&](const platform::Notification&) {
            seenAtOnce = followedIds();
            reloading = profile->getSubscribedChannelsAction() != nullptr;
        });
    ASSERT_NO_FATAL_FAILURE(unfollow("channel-00021"));
    EXPECT_EQ(seenAtOnce, (std::vector<std::string>{"channel-00020", "channel-00022"}));
    EXPECT_TRUE(reloading);
    // The table has to follow the list at once; a row count of 3 over a list of two channels would
    // ask for a row that does not exist.
    EXPECT_EQ(profile->subscribedChannelsTable()->numberOfRowsInSection(0), 2);
    settle();
    EXPECT_EQ(followedIds(), (std::vector<std::string>{"channel-00020", "channel-00022"}));
}

// A click on a row opens the channel page on the profile's stack; its back pops it, a nimbo made from it closes
// the organizer through the owner.
TEST_F(ProfileOnDisplay, ChannelPageFromARowClick) {
    ASSERT_NO_FATAL_FAILURE(follow({"channel-00030", "channel-00031"}));
    auto profile = show();
    settle();
    ASSERT_EQ(profile->subscribedChannels().size(), 2u);
    // Gives null when the row has no cell or when the top screen after the click is not a channel
    // page. It uses EXPECT because the ASSERT macros return without a value and can't stand in a
    // lambda that returns one.
    auto openRow = [&](int row) -> std::shared_ptr<LMChannelDetailsViewController> {
        auto cell = profile->subscribedChannelsTable()->cellForRowAtIndexPath(IndexPath::forRowInSection(row, 0));
        EXPECT_NE(cell, nullptr);
        if (!cell)
            return nullptr;
        click(*cell, {cell->bounds().midX(), cell->bounds().midY()});
        // Gives the push time to finish, so the back button can be clicked where it finally
        // stands.
        Toolkit::pump(0.6);
        return std::dynamic_pointer_cast<LMChannelDetailsViewController>(m_profileRoot->topViewController());
    };
    auto page = openRow(1);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->channel(), profile->subscribedChannels()[1]);
    // The page presents from the organizer, not from the profile's navigation stack; the reference
    // is weak and is locked to compare it.
    EXPECT_EQ(page->modalContextViewController.lock(), m_tabs);
    photograph("channel_page_from_row");
    ASSERT_NE(page->backButton(), nullptr);
    click(*page->backButton(), {page->backButton()->bounds().midX(), page->backButton()->bounds().midY()});
    Toolkit::pump(0.6);
    EXPECT_EQ(m_profileRoot->topViewController(), profile);
    // Going back is not finishing: the owner hears nothing until a result arrives.
    EXPECT_EQ(m_owner->finished, 0);

    page = openRow(0);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->channel(), profile->subscribedChannels()[0]);
    // The page's result is handed to the profile directly, so no nimbo has to be made. Nothing is
    // pumped before the checks, so both the pop and the call to the owner must happen inside this
    // call.
    profile->channelDetailsViewControllerDidFinishWithResult(*page, 1);
    EXPECT_EQ(m_profileRoot->topViewController(), profile) << "popped without animation";
    EXPECT_EQ(m_owner->finished, 1);
}

// Released while its reads run: the screen goes, its reads are cancelled, and later notifications find nobody.
TEST_F(ProfileOnDisplay, ReleasedWhileReadingCancelsItsReads) {
    ASSERT_NO_FATAL_FAILURE(follow({"channel-00040"}));
    // Held weakly from the start; a shared pointer here would keep the screen alive and the wait
    // below could never succeed.
    std::weak_ptr<LMMeViewController> released = show();
    // Holds the actions themselves, so they can still be asked whether they were cancelled once
    // the screen that started them is gone.
    std::vector<std::shared_ptr<LKAction>> reads;
    for (const auto& action : {m_profile->getSubscribedChannelsAction(), m_profile->getMyPrivateNimbosAction(),
                               m_profile->getMyPublicNimbosAction(), m_profile->getMyChannelsAction()})
        if (action)
            reads.push_back(action);
    // Nothing has been pumped since show(), so all four reads must still be there; fewer would
    // mean that the test cancels less than it claims to.
    ASSERT_EQ(reads.size(), 4u);
    close();
    // Waits instead of checking at once, because the dismissed screen may be let go only on a
    // later turn of the loop.
    ASSERT_TRUE(waitUntil([&] { return released.expired(); }, 10));
    for (const auto& action : reads)
        EXPECT_TRUE(action->isCancelled()) << action->className();
    for (const char* name : {"LMActionSyncChannels_SUCCESS", "LKActionLogoutUser_SUCCESS", "LMActionMoveNimbo_SUCCESS"})
        platform::NotificationCenter::defaultCenter().postNotificationName(name);
    // A cancelled read must also leave the data manager's running actions, or settle() in other
    // uses would wait for it until its limit.
    EXPECT_TRUE(waitUntil([&] { return m_dataManager->runningActionCount() == 0; }, 10));
}

} // namespace
