// The first-time guide on a display of the test's own, driven through XTest, over the real data manager and the
// local content service: swipes move the page dots and the log-in page hides them; skip ends the guide with no
// account request; a log-in typed on the guide's page that the service refuses keeps the guide, and one it accepts
// ends it; a join with a taken name keeps it and one with a new name ends it; bad entries show their HUD and send
// nothing. PNGs of a picture page and of the log-in page with the form
// in go to build/screens/guide_ui/.

#include <gtest/gtest.h>

#include <cmath>

#include "Kit/LumoraKit/Controllers/Guide/lmftgpagescontroller.h"
#include "Kit/LumoraKit/Controllers/Login/testsupport/loginservicetest.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "platform/ui/window.h"
#include "tools/contentservice/seed.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;
using platform::ui::testing::VirtualDisplay;

namespace {

struct GuideEnds : LMFTGPagesControllerDelegate {
    int dismissed = 0;
    void dismissFTGController(LMFTGPagesController&) override { ++dismissed; }
};

class GuideOnDisplay : public logintest::LoginServiceTest {
protected:
    void SetUp() override {
        LoginServiceTest::SetUp();
        std::string error;
        m_display = VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
        ASSERT_EQ(m_dm->loginState(), kLKLoginStateNoUser);
        m_guide = LMFTGPagesController::FTGViewControllerWithDelegate(m_ends);
        m_guide->loginManager()->setDataManager(m_dm);
        m_window->setRootViewController(m_guide);
        m_window->addSubview(m_guide->view());
        m_guide->viewWillAppear(false);
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
        clearLog();
    }
    void TearDown() override {
        if (TextField::firstResponder())
            TextField::firstResponder()->resignFirstResponder();
        if (m_guide)
            m_guide->viewDidDisappear(false);
        m_window->setVisible(false);
        m_guide.reset();
        LoginServiceTest::TearDown();
    }

    void click(const View& view, Point p) {
        int x = 0, y = 0;
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*m_window, view, p, x, y));
        ASSERT_TRUE(m_display->click(x, y));
        Toolkit::pump(0.05);
    }
    void clickCentre(const View& view) { click(view, {view.bounds().midX(), view.bounds().midY()}); }
    // A finger's swipe to the left across the pager, then the page settles.
    void swipeLeft() {
        int x = 0, y = 0;
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*m_window, *m_guide->view(), {280, 300}, x, y));
        ASSERT_TRUE(m_display->moveTo(x, y));
        Toolkit::pump(0.02);
        ASSERT_TRUE(m_display->press());
        Toolkit::pump(0.02);
        const int steps = 12;
        for (int i = 1; i <= steps; ++i) {
            ASSERT_TRUE(m_display->moveTo(x - 220 * i / steps, y));
            Toolkit::pump(0.012);
        }
        ASSERT_TRUE(m_display->release());
        ASSERT_TRUE(waitUntil([&] { return settled(); }, 10)) << "the pager never came to rest";
    }
    bool settled() const {
        const auto& pager = *m_guide->scrollView();
        return !pager.isDragging() && !pager.isDecelerating() && !pager.isTracking() &&
               std::fmod(pager.contentOffset().x, 320.0f) == 0 && !anyViewAnimating();
    }
    std::shared_ptr<Image> shoot(const std::string& name) {
        Toolkit::pump(0.3);
        const std::string path = platform::ui::testing::screensFolder("guide_ui") + "/" + name + ".png";
        EXPECT_TRUE(m_window->screenshotToPng(path));
        return Image::loadPNG(path);
    }
    // The colour drawn at the centre of a view.
    static Color centreColour(const Image& shot, const View& view) {
        const Point w = view.convertPointToView({view.bounds().midX(), view.bounds().midY()}, nullptr);
        return shot.pixelAt(static_cast<int>(w.x), static_cast<int>(w.y));
    }
    // The log-in page in view with its form slid in, in log-in or join state.
    void openForm(bool join) {
        m_guide->scrollView()->setContentOffset({1600, 0});
        auto page = m_guide->loginPage();
        clickCentre(join ? *page->signUpButton() : *page->loginButton());
        ASSERT_TRUE(waitUntil([&] { return page->loginBox()->isHidden() && !anyViewAnimating(); }, 10));
    }
    // Empties a field, then clicks it and types into it through the display.
    void fill(const std::shared_ptr<LMTextField>& field, const std::string& text) {
        removeHUDs();
        field->setText("");
        click(*field, {20, 22});
        ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == field.get(); }, 3));
        if (!text.empty()) {
            ASSERT_TRUE(m_display->typeText(text));
            ASSERT_TRUE(waitUntil([&] { return field->text() == text; }, 5)) << field->text();
        }
    }
    // A failure HUD over the page holds the touches until it fades; the test takes it away at once.
    void removeHUDs() {
        for (View* host : {m_guide->view().get(), static_cast<View*>(m_guide->loginPage().get())}) {
            const auto subviews = host->subviews();
            for (const auto& v : subviews)
                if (std::dynamic_pointer_cast<LMHUDView>(v))
                    v->removeFromSuperview();
        }
    }
    VirtualDisplay* m_display = nullptr;
    std::shared_ptr<Window> m_window = std::make_shared<Window>();
    std::shared_ptr<GuideEnds> m_ends = std::make_shared<GuideEnds>();
    std::shared_ptr<LMFTGPagesController> m_guide;
};

TEST_F(GuideOnDisplay, SwipesMoveTheDotsAndTheLogInPageHidesThem) {
    auto first = shoot("page-1");
    ASSERT_NE(first, nullptr);
    // Dot 1 lit (white), dot 2 unlit (the page shows through).
    const auto container = m_guide->blipContainer();
    const Color lit1 = centreColour(*first, *m_guide->litBlip(1));
    const Color unlit2 = centreColour(*first, *container->subviews()[1]);
    EXPECT_GT(lit1.red + lit1.green + lit1.blue, 2.8f);
    EXPECT_LT(unlit2.red + unlit2.green + unlit2.blue, 2.0f);

    std::vector<int> seen;
    for (int swipe = 1; swipe <= 5; ++swipe) {
        swipeLeft();
        seen.push_back(m_guide->selectedBlip());
        EXPECT_EQ(m_guide->scrollView()->contentOffset().x, 320.0f * swipe);
        if (swipe == 1) {
            auto second = shoot("page-2");
            ASSERT_NE(second, nullptr);
            const Color now1 = centreColour(*second, *container->subviews()[0]);
            const Color now2 = centreColour(*second, *m_guide->litBlip(2));
            EXPECT_LT(now1.red + now1.green + now1.blue, 2.0f) << "dot 1 went out";
            EXPECT_GT(now2.red + now2.green + now2.blue, 2.8f) << "dot 2 came on";
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5, 6}));
    EXPECT_TRUE(container->isHidden()) << "the log-in page hides the dots";
    EXPECT_EQ(m_ends->dismissed, 0);
    shoot("log-in-page");

    // The form in, a name typed through the keyboard.
    auto page = m_guide->loginPage();
    clickCentre(*page->loginButton());
    ASSERT_TRUE(waitUntil([&] { return page->loginBox()->isHidden() && !anyViewAnimating(); }, 10));
    fill(page->usernameTextField(), "guide.reader");
    page->dimissKeyboard();
    ASSERT_TRUE(waitUntil([&] { return !anyViewAnimating(); }, 5));
    auto form = shoot("log-in-form");
    ASSERT_NE(form, nullptr);
    // The form's light backdrop shows where the boxes were.
    const Color backdrop = centreColour(*form, *page->formScrollViewBackground());
    EXPECT_GT(backdrop.red + backdrop.green + backdrop.blue, 2.0f);
    EXPECT_TRUE(accountRequests().empty());
}

// Skip: the delegate hears the end; nothing reaches the service (the root registers the guest).
TEST_F(GuideOnDisplay, SkipEndsTheGuideWithNoAccountRequest) {
    m_guide->scrollView()->setContentOffset({1600, 0});
    clickCentre(*m_guide->loginPage()->skipButton());
    ASSERT_TRUE(waitUntil([&] { return m_ends->dismissed == 1; }, 5));
    Toolkit::pump(0.2);
    EXPECT_TRUE(accountRequests().empty());
    EXPECT_EQ(m_dm->loginState(), kLKLoginStateNoUser);
}

// A log-in the service refuses keeps the guide with the login manager's text; the right password ends it, the
// account now the local user.
TEST_F(GuideOnDisplay, LogInFromTheGuidesPageAgainstTheService) {
    const std::string name = logintest::accountName("guide-reader-" + lumora::contentservice::randomHex(3));
    content().addUser(name, "right-Secret-1");
    openForm(false);
    auto page = m_guide->loginPage();
    fill(page->usernameTextField(), name);
    fill(page->passwordTextField(), "wrong-Secret");
    ASSERT_TRUE(m_display->pressKey("Return"));
    const std::string problem = "There was a login problem - please check your username and password";
    ASSERT_TRUE(waitUntil(
        [&] { return m_guide->loadingView() && m_guide->loadingView()->completionTextView()->text() == problem; }, 30))
        << (m_guide->loadingView() ? m_guide->loadingView()->completionTextView()->text() : "no HUD");
    EXPECT_EQ(m_ends->dismissed, 0);
    EXPECT_TRUE(page->submitFormButton()->isUserInteractionEnabled());
    EXPECT_EQ(page->usernameTextField()->text(), name);
    shoot("log-in-refused");
    EXPECT_EQ(accountRequests(), std::vector<std::string>{"POST /token 400"});

    fill(page->passwordTextField(), "right-Secret-1");
    EXPECT_FALSE(m_dm->isSyncing());
    clickCentre(*page->submitFormButton());
    ASSERT_TRUE(waitUntil([&] { return m_ends->dismissed == 1; }, 30));
    EXPECT_EQ(m_guide->loadingView()->completionTextView()->text(), "Login successful!");
    EXPECT_EQ(page->usernameTextField()->text(), "") << "the form is cleared";
    ASSERT_EQ(m_dm->loginState(), kLKLoginStateRegistered);
    EXPECT_EQ(m_dm->localUser()->userName(), name);
    const auto requests = accountRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], "POST /token 200");
    const auto tokens = requestsTo("/token");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[1].field("username"), name) << "the service saw the typed name";
    EXPECT_TRUE(m_dm->isSyncing()) << "the guide starts the data manager's syncing";
}

// A join from the guide's page: a name the service has taken keeps the guide with the login manager's text; a new
// one registers the account and ends the guide.
TEST_F(GuideOnDisplay, JoinFromTheGuidesPageAgainstTheService) {
    const std::string taken = logintest::accountName("guide-taken-" + lumora::contentservice::randomHex(3));
    content().addUser(taken, "taken-Secret-1");
    openForm(true);
    auto page = m_guide->loginPage();
    fill(page->usernameTextField(), taken);
    fill(page->passwordTextField(), "new-Secret-1");
    fill(page->confirmPasswordTextField(), "new-Secret-1");
    fill(page->emailTextField(), "reader@example.com");
    clickCentre(*page->submitFormButton());
    const std::string takenText = "That username has been taken - please pick another";
    ASSERT_TRUE(waitUntil(
        [&] { return m_guide->loadingView() && m_guide->loadingView()->completionTextView()->text() == takenText; },
        30))
        << (m_guide->loadingView() ? m_guide->loadingView()->completionTextView()->text() : "no HUD");
    EXPECT_EQ(m_ends->dismissed, 0);
    EXPECT_EQ(m_dm->loginState(), kLKLoginStateNoUser);

    const std::string name = logintest::accountName("guide-joiner-" + lumora::contentservice::randomHex(3));
    fill(page->usernameTextField(), name);
    clickCentre(*page->submitFormButton());
    ASSERT_TRUE(waitUntil([&] { return m_ends->dismissed == 1; }, 30));
    EXPECT_EQ(m_guide->loadingView()->completionTextView()->text(), "You have now joined!");
    ASSERT_EQ(m_dm->loginState(), kLKLoginStateRegistered);
    EXPECT_EQ(m_dm->localUser()->userName(), name);
    const auto registrations = requestsTo("/user/register");
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(registrations[0].status, 409);
    EXPECT_EQ(registrations[1].status, 200);
    EXPECT_EQ(registrations[1].field("username"), name);
    EXPECT_EQ(registrations[1].field("email"), "reader@example.com");
}

// Bad entries typed on the guide's page: each shows its HUD, and the service sees no account request.
TEST_F(GuideOnDisplay, BadInputShowsItsHUDAndSendsNothing) {
    openForm(true);
    auto page = m_guide->loginPage();
    struct Row {
        const char* name;
        const char *u, *p, *c, *e;
        const char* hud;
    };
    const Row rows[] = {
        {"empty name", "", "secret", "secret", "", "Please enter your user name and password"},
        {"mismatched confirmation", "reader", "secret", "secreT", "", "The passwords that you have entered do not match - please try again."},
        {"2-character name", "re", "secret", "secret", "", "The user name entered should at least be 3 characters long"},
        {"bad e-mail", "reader", "secret", "secret", "reader@", "Please enter a valid email address"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fill(page->usernameTextField(), r.u);
        fill(page->passwordTextField(), r.p);
        fill(page->confirmPasswordTextField(), r.c);
        fill(page->emailTextField(), r.e);
        const auto before = page->loadingView();
        removeHUDs();
        clickCentre(*page->submitFormButton());
        ASSERT_TRUE(waitUntil([&] { return page->loadingView() != before; }, 5));
        EXPECT_EQ(page->loadingView()->completionTextView()->text(), r.hud);
        if (std::string(r.name) == "mismatched confirmation")
            shoot("bad-input-mismatch");
    }
    Toolkit::pump(0.3);
    EXPECT_TRUE(accountRequests().empty());
    EXPECT_FALSE(m_guide->loginManager()->isRunning());
    EXPECT_EQ(m_ends->dismissed, 0);
}

} // namespace
