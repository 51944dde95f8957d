// The profile's Account section inside the organizer on a display of the test's own, against the local content
// service through the real data manager, typed and clicked through XTest: join, change the e-mail (a second change
// while one runs starts nothing; a refused one keeps the typed address), the edit-password screen pushed and
// popped, log out (a second press starts nothing), a wrong password and then a log-in; a log-out still running when
// the screen is released (run under AddressSanitizer); the join prompt over public content opening the log-in
// screen over the organizer. PNGs in build/screens/profile/account_*.png.

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Content/lmeditpasswordviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmmeviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/testsupport/accountscreentest.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

namespace {

using namespace platform::ui;
namespace uitest = platform::ui::testing;

// The root's part: five tabs, the organizer 43 points high over the kit's background.
class OrganizerOwner : public LMContentTabBarViewControllerDelegate {
public:
    std::size_t numberOfButtonsForTabBarController(QXTabBarViewController&) override { return 5; }
    std::shared_ptr<Control> tabBarControllerTabButtonForIndex(QXTabBarViewController&, std::size_t) override {
        return std::make_shared<LKWTabButton>();
    }
    void tabBarControllerDidSelectIndex(QXTabBarViewController&, std::size_t) override {}
    std::optional<float> tabBarHeightForTabBarController(QXTabBarViewController&) override { return 43.0f; }
    std::shared_ptr<View> backgroundViewForTabBarController(QXTabBarViewController&) override {
        auto background = std::make_shared<LMBackgroundView>();
        background->setOffset(44);
        return background;
    }
};

class AccountOnDisplay : public accounttest::AccountScreenTest {
protected:
    void SetUp() override {
        AccountScreenTest::SetUp();
        if (HasFatalFailure())
            return;
        m_folder = uitest::screensFolder("profile");
    }
    void TearDown() override {
        closeOrganizer();
        AccountScreenTest::TearDown();
    }
    // The organizer with the profile as its last page, shown on the profile tab, the profile in section.
    void openProfile(int section) {
        m_me = std::make_shared<LMMeViewController>(m_dm);
        m_me->setTitle("profile");
        std::vector<std::shared_ptr<ViewController>> roots = {
            std::make_shared<NavigationController>(std::make_shared<ViewController>()),
            std::make_shared<NavigationController>(std::make_shared<ViewController>()),
            std::make_shared<NoAutorotateNavigationController>(m_me)};
        m_tabs = LMOrganizerTabBarViewController::create(roots);
        m_tabs->setDelegate(m_owner);
        m_me->setTabBarViewController(m_tabs);
        m_host = std::make_shared<ViewController>();
        showWindowWith(m_host);
        m_host->presentViewController(m_tabs, false);
        m_tabs->selectIndexAnimated(4, false);
        m_window->layoutIfNeeded();
        ASSERT_TRUE(waitUntil([&] { return m_me->isViewLoaded() && !m_me->needsLayout(); }, 10));
        Toolkit::pump(0.3);
        if (section != 0) {
            ASSERT_NO_FATAL_FAILURE(clickMiddle(*m_me->sectionSegmentedControl()->labels()[static_cast<std::size_t>(section)]));
            ASSERT_TRUE(waitUntil([&] { return m_me->tabState() == section; }, 5));
            Toolkit::pump(0.4);
        }
    }
    void closeOrganizer() {
        if (m_host && m_host->presentedViewController())
            m_host->dismissViewController(false);
        m_me.reset();
        m_tabs.reset();
        m_host.reset();
    }
    // Waits for the account HUD to show a result; its text.
    std::string hudResult() {
        EXPECT_TRUE(waitUntil(
            [&] { return m_me->loadingView() && !m_me->loadingView()->completionTextView()->text().empty(); }, 30));
        return m_me->loadingView() ? m_me->loadingView()->completionTextView()->text() : "";
    }
    // The HUD covers the screen and takes its touches: the next click waits until it has gone.
    void waitForHUDToGo() {
        if (auto hud = m_me->loadingView()) {
            ASSERT_TRUE(waitUntil([&] { return hud->superview() == nullptr; }, 10));
        }
    }
    std::string hudRunningText() const {
        return m_me->loadingView() ? m_me->loadingView()->textView()->text() : "";
    }
    int requestsTo(const std::string& path, int status) const {
        int n = 0;
        for (const auto& r : log())
            n += r.path == path && r.status == status;
        return n;
    }
    void typeInto(const std::shared_ptr<LMTextField>& field, const std::string& text) { type(field, text); }

    std::shared_ptr<OrganizerOwner> m_owner = std::make_shared<OrganizerOwner>();
    std::shared_ptr<ViewController> m_host;
    std::shared_ptr<LMOrganizerTabBarViewController> m_tabs;
    std::shared_ptr<LMMeViewController> m_me;
    std::string m_folder;
};

TEST_F(AccountOnDisplay, JoinChangeEmailPasswordScreenLogOutAndLogIn) {
    resetAccount();
    ASSERT_NO_FATAL_FAILURE(openProfile(LMMeViewController::kSectionAccount));
    auto form = m_me->loginView();
    auto settings = m_me->settingsView();
    EXPECT_EQ(m_me->titleView()->title(), "Me");
    EXPECT_FALSE(form->isHidden());
    EXPECT_TRUE(settings->isHidden());
    EXPECT_TRUE(m_me->contentView()->isHidden());
    EXPECT_EQ(form->state(), 1); // join
    ASSERT_TRUE(m_window->screenshotToPng(m_folder + "/account_form.png"));

    // Join.
    const std::string name = logintest::accountName("jo");
    const std::string password = "Jo-secret-1";
    clearLog();
    ASSERT_NO_FATAL_FAILURE(typeInto(form->usernameTextField(), name));
    ASSERT_NO_FATAL_FAILURE(typeInto(form->passwordTextField(), password));
    ASSERT_NO_FATAL_FAILURE(typeInto(form->confirmPasswordTextField(), password));
    ASSERT_NO_FATAL_FAILURE(typeInto(form->emailTextField(), "jo@example.test"));
    pressReturn(); // from the last field: submits
    ASSERT_TRUE(waitUntil([&] { return m_me->loadingView() != nullptr; }, 10));
    EXPECT_EQ(hudRunningText(), "Joining...");
    EXPECT_FALSE(form->usernameTextField()->isUserInteractionEnabled());
    EXPECT_EQ(hudResult(), "You have now joined!");
    ASSERT_EQ(m_dm->loginState(), kLKLoginStateRegistered);
    EXPECT_EQ(m_me->titleView()->title(), m_dm->registeredUser()->displayName());
    EXPECT_EQ(m_me->titleView()->title(), name);
    EXPECT_TRUE(form->isHidden());
    EXPECT_FALSE(settings->isHidden());
    EXPECT_EQ(settings->email(), "jo@example.test");
    EXPECT_EQ(settings->emailTextField()->text(), "jo@example.test");
    EXPECT_TRUE(form->usernameTextField()->text().empty());
    EXPECT_TRUE(form->usernameTextField()->isUserInteractionEnabled());
    EXPECT_EQ(requestsTo("/user/register", 200), 1);
    Toolkit::pump(0.5);
    ASSERT_TRUE(m_window->screenshotToPng(m_folder + "/account_joined.png"));
    waitForHUDToGo();

    // Change the e-mail address; a second change while the first runs starts nothing.
    clearLog();
    content().stall("/user/edit", 1500);
    ASSERT_NO_FATAL_FAILURE(typeInto(settings->emailTextField(), "jo.new@example.test"));
    ASSERT_NO_FATAL_FAILURE(pressReturn());
    ASSERT_TRUE(waitUntil([&] { return m_me->changeEmailAction() != nullptr; }, 10));
    EXPECT_EQ(hudRunningText(), "Changing email...");
    // The HUD covers the form; the settings' report of a second address comes as it would from the field.
    auto firstChange = m_me->changeEmailAction();
    m_me->settingsViewDidChangeEmail(*settings, "jo.other@example.test");
    EXPECT_EQ(m_me->changeEmailAction(), firstChange);
    EXPECT_EQ(hudResult(), "Email changed.");
    EXPECT_EQ(settings->email(), "jo.new@example.test");
    EXPECT_EQ(m_dm->registeredUser()->email(), "jo.new@example.test");
    const auto edits = logintest::LoginServiceTest::requestsTo("/user/edit");
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].field("email"), "jo.new@example.test");
    EXPECT_EQ(edits[0].status, 200);

    // A refused change: its own text, the typed address kept.
    waitForHUDToGo();
    content().answer503("/user/edit", -1);
    ASSERT_NO_FATAL_FAILURE(typeInto(settings->emailTextField(), "jo.refused@example.test"));
    ASSERT_NO_FATAL_FAILURE(pressReturn());
    ASSERT_TRUE(waitUntil([&] { return m_me->changeEmailAction() != nullptr; }, 10));
    EXPECT_EQ(hudResult(), "Email change failed.");
    EXPECT_EQ(settings->emailTextField()->text(), "jo.refused@example.test");
    EXPECT_EQ(m_dm->registeredUser()->email(), "jo.new@example.test");
    content().clearControls();
    waitForHUDToGo();

    // The edit-password screen: pushed with the organizer and the profile, popped by its back button.
    ASSERT_NO_FATAL_FAILURE(clickMiddle(*settings->editPasswordButton()));
    auto* navigation = m_me->navigationController();
    ASSERT_NE(navigation, nullptr);
    ASSERT_TRUE(waitUntil([&] { return navigation->topViewController() != m_me; }, 10));
    auto passwordScreen = std::dynamic_pointer_cast<LMEditPasswordViewController>(navigation->topViewController());
    ASSERT_NE(passwordScreen, nullptr);
    EXPECT_EQ(passwordScreen->tabController.lock(), m_tabs);
    EXPECT_EQ(passwordScreen->delegate.lock(), m_me);
    ASSERT_TRUE(waitUntil([&] { return passwordScreen->backButton() && passwordScreen->view()->window(); }, 10));
    Toolkit::pump(0.5);
    ASSERT_NO_FATAL_FAILURE(clickMiddle(*passwordScreen->backButton()));
    ASSERT_TRUE(waitUntil([&] { return navigation->topViewController() == m_me; }, 10));
    Toolkit::pump(0.5);

    // Log out; a second press while it runs starts nothing.
    clearLog();
    content().stall("/user/logout", 1500);
    ASSERT_NO_FATAL_FAILURE(clickMiddle(*settings->logoutButton()));
    ASSERT_TRUE(waitUntil([&] { return m_me->logoutAction() != nullptr; }, 10));
    EXPECT_EQ(hudRunningText(), "Logging out...");
    auto firstLogout = m_me->logoutAction();
    m_me->settingsViewDidPressLogout(*settings);
    EXPECT_EQ(m_me->logoutAction(), firstLogout);
    EXPECT_EQ(hudResult(), "Logged out");
    EXPECT_EQ(requestsTo("/user/logout", 200), 1);
    EXPECT_EQ(m_dm->loginState(), kLKLoginStateNoUser);
    EXPECT_EQ(m_me->titleView()->title(), "Me");
    EXPECT_FALSE(form->isHidden());
    EXPECT_TRUE(settings->isHidden());
    for (const auto& field : {form->usernameTextField(), form->passwordTextField(), form->confirmPasswordTextField(),
                              form->emailTextField()})
        EXPECT_TRUE(field->text().empty());
    Toolkit::pump(0.5);
    ASSERT_TRUE(m_window->screenshotToPng(m_folder + "/account_logged_out.png"));
    waitForHUDToGo();

    // Log in: a wrong password first (the manager's text, the form given back as typed), then the right one.
    // The form is still scrolled as the join left it: the user takes it back to its top first.
    form->formScrollView()->setContentOffset({0, 0});
    Toolkit::pump(0.2);
    ASSERT_NO_FATAL_FAILURE(clickMiddle(*form->registerSwitch()));
    ASSERT_TRUE(waitUntil([&] { return form->state() == 0; }, 5));
    Toolkit::pump(0.4);
    clearLog();
    ASSERT_NO_FATAL_FAILURE(typeInto(form->usernameTextField(), name));
    ASSERT_NO_FATAL_FAILURE(typeInto(form->passwordTextField(), "Not-the-one-9"));
    // With the keyboard down the whole form takes clicks again.
    TextField::firstResponder()->resignFirstResponder();
    Toolkit::pump(0.5);
    ASSERT_NO_FATAL_FAILURE(clickMiddle(*form->submitFormButton()));
    ASSERT_TRUE(waitUntil([&] { return m_me->loadingView() && hudRunningText() == "Logging in..."; }, 10));
    EXPECT_EQ(hudResult(), "There was a login problem - please check your username and password");
    EXPECT_EQ(form->usernameTextField()->text(), name);
    EXPECT_EQ(form->passwordTextField()->text(), "Not-the-one-9");
    EXPECT_TRUE(form->usernameTextField()->isUserInteractionEnabled());
    EXPECT_FALSE(form->isHidden());
    EXPECT_EQ(m_me->titleView()->title(), "Me");
    waitForHUDToGo();
    ASSERT_NO_FATAL_FAILURE(typeInto(form->passwordTextField(), password));
    pressReturn(); // the password field's Return logs in
    ASSERT_TRUE(waitUntil([&] { return hudRunningText() == "Logging in..."; }, 10));
    EXPECT_EQ(hudResult(), "Login successful!");
    EXPECT_EQ(m_dm->loginState(), kLKLoginStateRegistered);
    EXPECT_EQ(m_me->titleView()->title(), name);
    EXPECT_FALSE(settings->isHidden());
    EXPECT_EQ(settings->email(), "jo.new@example.test");
    Toolkit::pump(0.5);
    ASSERT_TRUE(m_window->screenshotToPng(m_folder + "/account_logged_in.png"));
}

// The screen released while its log-out runs: the log-out ends on its own (the account signed out), and its report
// reaches nobody. Run under AddressSanitizer this shows no use of the released screen.
TEST_F(AccountOnDisplay, LogOutReleasedMidFlight) {
    const std::string name = logintest::accountName("rel");
    signInRegistered(name, "Rel-secret-1");
    ASSERT_NO_FATAL_FAILURE(openProfile(LMMeViewController::kSectionAccount));
    ASSERT_FALSE(m_me->settingsView()->isHidden());
    clearLog();
    content().stall("/user/logout", 1500);
    ASSERT_NO_FATAL_FAILURE(clickMiddle(*m_me->settingsView()->logoutButton()));
    ASSERT_TRUE(waitUntil([&] { return m_me->logoutAction() != nullptr; }, 10));
    std::weak_ptr<LKAction> logout = m_me->logoutAction();
    std::weak_ptr<LMMeViewController> released = m_me;
    std::weak_ptr<View> releasedView = m_me->view();
    closeOrganizer();
    ASSERT_TRUE(waitUntil([&] { return released.expired() && releasedView.expired(); }, 1));
    ASSERT_FALSE(logout.expired()); // still running, held by the data manager
    EXPECT_FALSE(logout.lock()->isFinished());
    ASSERT_TRUE(waitUntil([&] { return logout.expired() || logout.lock()->isFinished(); }, 30));
    EXPECT_EQ(requestsTo("/user/logout", 200), 1);
    EXPECT_EQ(m_dm->loginState(), kLKLoginStateNoUser);
    // Whatever the log-out still posts (its success notice) finds nobody.
    Toolkit::pump(0.5);
}

// A guest asking for public content gets the join prompt; its register button brings the shell's log-in screen
// over the organizer, and that screen's back arrow closes it again.
TEST_F(AccountOnDisplay, JoinPromptOpensTheLogInScreenOverTheOrganizer) {
    signInGuest();
    ASSERT_NO_FATAL_FAILURE(openProfile(LMMeViewController::kSectionMyNimbos));
    // Public, as the privacy filter of My Nimbos chooses it.
    m_me->setSelectedPrivacy(LMMeViewController::kPrivacyPublic);
    m_me->adjustBlockFeatureView();
    Toolkit::pump(0.4);
    auto prompt = m_me->blockFeatureView();
    ASSERT_FALSE(prompt->isHidden());
    EXPECT_EQ(prompt->text(), "You must join Lumora to unlock this feature");
    ASSERT_NO_FATAL_FAILURE(clickMiddle(*prompt->registerButton()));
    ASSERT_TRUE(waitUntil([&] { return m_tabs->presentedViewController() != nullptr; }, 10));
    auto navigation = std::dynamic_pointer_cast<NoAutorotateNavigationController>(m_tabs->presentedViewController());
    ASSERT_NE(navigation, nullptr);
    auto login = std::dynamic_pointer_cast<LMLoginViewController>(navigation->topViewController());
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->delegate.lock(), m_me);
    ASSERT_NE(login->backButton(), nullptr);
    Toolkit::pump(0.5);
    ASSERT_TRUE(m_window->screenshotToPng(m_folder + "/account_join_prompt.png"));
    ASSERT_NO_FATAL_FAILURE(clickMiddle(*login->backButton()));
    ASSERT_TRUE(waitUntil([&] { return m_tabs->presentedViewController() == nullptr; }, 10));
    EXPECT_EQ(m_dm->loginState(), kLKLoginStateGuest);
}

} // namespace
