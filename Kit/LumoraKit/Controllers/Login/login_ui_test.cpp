// The log-in screen on a display of the test's own, against the local content service: the signed-out notice makes
// a small host present it (no back arrow, the signed-out name in the form); a wrong password typed through XTest
// shows the log-in problem in the HUD and gives the form back; the right one signs the user in and the host hears of
// the user. Pictures in build/screens/login/.

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Login/lmloginviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Login/testsupport/loginservicetest.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;

namespace {

// The part of the root that matters here: the signed-out notice brings up the log-in screen, which it must not
// leave without logging in or joining; it goes when it reports.
class SignedOutHost : public ViewController, public LKLoginControllerDelegate {
public:
    explicit SignedOutHost(std::shared_ptr<LKDataManager> dm) : m_dm(std::move(dm)) {}
    ~SignedOutHost() override { platform::NotificationCenter::defaultCenter().removeObserver(this); }
    void observe() {
        platform::NotificationCenter::defaultCenter().addObserver(this, kLKSignedOutNotification, nullptr,
                                                                  [this](const platform::Notification&) { presentLogin(); });
    }
    void presentLogin() {
        login = std::make_shared<LMLoginViewController>();
        login->delegate = std::static_pointer_cast<SignedOutHost>(shared_from_this());
        login->setShowsCloseButton(false);
        login->setDataManager(m_dm);
        if (auto user = m_dm->registeredUser(); user && !user->guest())
            login->setReSignInUsername(user->userName());
        navigation = std::make_shared<NavigationController>(login);
        presentViewController(navigation, false);
    }
    void loginViewControllerDidFinishWithUser(LMLoginViewController&, const std::shared_ptr<LKUser>& user) override {
        finished.push_back(user ? user->userName() : "nil");
        dismissViewController(false);
        login->delegate.reset();
        login.reset();
        navigation.reset();
    }
    std::shared_ptr<LMLoginViewController> login;
    std::shared_ptr<NavigationController> navigation;
    std::vector<std::string> finished;

private:
    std::shared_ptr<LKDataManager> m_dm;
};

class LoginOnDisplay : public logintest::LoginServiceTest {
protected:
    void SetUp() override {
        std::string error;
        m_display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
        LoginServiceTest::SetUp();
    }
    void TearDown() override {
        if (TextField::firstResponder())
            TextField::firstResponder()->resignFirstResponder();
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        m_host.reset();
        LoginServiceTest::TearDown();
    }
    void click(const View& view, Point p) {
        int x = 0, y = 0;
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*m_window, view, p, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    // Clicks the field, empties it and types text key by key.
    void type(const std::shared_ptr<LMTextField>& field, const std::string& text) {
        click(*field, {20, 22});
        ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == field.get(); }, 5));
        field->setText("");
        ASSERT_TRUE(m_display->typeText(text));
        ASSERT_TRUE(waitUntil([&] { return field->text() == text; }, 5)) << field->text();
    }
    platform::ui::testing::VirtualDisplay* m_display = nullptr;
    std::shared_ptr<Window> m_window;
    std::shared_ptr<SignedOutHost> m_host;
};

TEST_F(LoginOnDisplay, SignedOutNoticeLeadsToTheLogInScreen) {
    const std::string uma = logintest::accountName("uma"), password = "Uma-secret-1";
    signInRegistered(uma, password);
    m_host = std::make_shared<SignedOutHost>(m_dm);
    m_host->observe();
    m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
    m_window->setRootViewController(m_host);
    m_host->view()->setFrame(m_window->bounds());
    m_host->view()->setBackgroundColor(Color::whiteColor());
    m_window->addSubview(m_host->view());
    ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));

    // The service refuses the account's tokens: the user is signed out, and the notice brings the screen up.
    m_dm->signOutLocalUser();
    auto login = m_host->login;
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(m_host->presentedViewController(), m_host->navigation);
    EXPECT_EQ(login->titleView()->title(), "Join");
    EXPECT_EQ(login->backButton(), nullptr); // a signed-out user must log in or join
    EXPECT_EQ(login->navigationItem().leftBarButtonView, nullptr);
    EXPECT_EQ(login->navigationItem().rightBarButtonView, login->helpButton());
    EXPECT_EQ(login->helpButton()->lkButtonType(), 9);
    EXPECT_EQ(login->helpButton()->frame().size, (Size{40, 40}));
    EXPECT_EQ(login->hintBubbleManager()->helpButton(), login->helpButton());
    EXPECT_TRUE(login->hintBubbleManager()->bubbleDefs().empty());
    const auto& bar = m_host->navigation->navigationBar();
    EXPECT_EQ(bar->barStyle(), 1);
    EXPECT_FALSE(bar->isTranslucent());
    ASSERT_TRUE(bar->barTintColor().has_value());
    EXPECT_EQ(*bar->barTintColor(), LKColor::themeColour());
    auto form = login->loginView();
    EXPECT_EQ(form->reSignInUsername(), uma);
    EXPECT_EQ(form->state(), 0); // log in, not join
    EXPECT_EQ(form->usernameTextField()->text(), uma);
    EXPECT_EQ(form->frame(), login->view()->bounds());
    EXPECT_EQ(login->backgroundView()->frame(), login->view()->bounds());
    // The help button has no hints to show here and stays usable.
    click(*login->helpButton(), {20, 20});
    Toolkit::pump(0.1);
    EXPECT_FALSE(login->hintBubbleManager()->isShowingHintBubbles());
    EXPECT_TRUE(login->helpButton()->isUserInteractionEnabled());

    // A wrong password, typed: the log-in problem, the form given back.
    const std::string folder = platform::ui::testing::screensFolder("login");
    type(form->usernameTextField(), uma);
    type(form->passwordTextField(), "not-the-password");
    Toolkit::pump(0.1);
    ASSERT_TRUE(m_window->screenshotToPng(folder + "/login-screen-typed.png"));
    clearLog();
    ASSERT_TRUE(m_display->pressKey("Return"));
    ASSERT_TRUE(waitUntil([&] { return login->loadingView() != nullptr; }, 5));
    auto hud = login->loadingView();
    EXPECT_EQ(hud->superview(), login->view().get());
    ASSERT_TRUE(waitUntil([&] { return !hud->completionTextView()->text().empty(); }, 30));
    EXPECT_EQ(hud->completionTextView()->text(),
              "There was a login problem - please check your username and password");
    EXPECT_TRUE(form->passwordTextField()->isUserInteractionEnabled());
    Toolkit::pump(0.5);
    ASSERT_TRUE(m_window->screenshotToPng(folder + "/login-problem.png"));
    EXPECT_EQ(accountRequests(), std::vector<std::string>{"POST /token 400"});
    EXPECT_TRUE(m_host->finished.empty());
    ASSERT_TRUE(waitUntil([&] { return hud->superview() == nullptr; }, 10)); // the HUD fades

    // The right one: signed in, the host told with the user.
    type(form->passwordTextField(), password);
    clearLog();
    ASSERT_TRUE(m_display->pressKey("Return"));
    ASSERT_TRUE(waitUntil([&] { return !m_host->finished.empty(); }, 30));
    EXPECT_EQ(m_host->finished, std::vector<std::string>{uma});
    EXPECT_EQ(m_host->presentedViewController(), nullptr);
    EXPECT_EQ(m_dm->loginState(), kLKLoginStateRegistered);
    EXPECT_EQ(accountRequests(), (std::vector<std::string>{"POST /token 200", "POST /user/me 200"}));
    const auto tokens = requestsTo("/token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].field("username"), uma);
    EXPECT_EQ(tokens[0].field("password"), lumora::contentservice::maskedSecret(password));
    EXPECT_EQ(m_sdk->callsNamed("closeAndClear").size(), 1u);
}

// Shown from a join prompt the screen has its back arrow; pressing it reports no user and runs no flow.
TEST_F(LoginOnDisplay, BackArrowReportsNoUser) {
    m_host = std::make_shared<SignedOutHost>(m_dm);
    m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
    m_window->setRootViewController(m_host);
    m_host->view()->setFrame(m_window->bounds());
    m_window->addSubview(m_host->view());
    ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    auto login = std::make_shared<LMLoginViewController>();
    EXPECT_TRUE(login->showsCloseButton());
    login->delegate = m_host;
    login->setDataManager(m_dm);
    m_host->login = login;
    m_host->navigation = std::make_shared<NavigationController>(login);
    m_host->presentViewController(m_host->navigation, false);
    ASSERT_NE(login->backButton(), nullptr);
    EXPECT_EQ(login->navigationItem().leftBarButtonView, login->backButton());
    EXPECT_EQ(login->backButton()->lkButtonType(), 11);
    EXPECT_EQ(login->loginView()->state(), 1); // no signed-out name: the join form
    Toolkit::pump(0.2);
    ASSERT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("login") + "/join-screen.png"));
    clearLog();
    click(*login->backButton(), {20, 20});
    ASSERT_TRUE(waitUntil([&] { return !m_host->finished.empty(); }, 10));
    EXPECT_EQ(m_host->finished, std::vector<std::string>{"nil"});
    EXPECT_EQ(accountRequests(), std::vector<std::string>{});
}

} // namespace
