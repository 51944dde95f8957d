// The edit-password screen on a display of the test's own, against the local content service through the real data
// manager, typed and clicked through XTest: its form and bar; the table of submissions (the three local checks, the
// service's password rule refusing in its own words, a wrong current password, the change) with the HUD text, the
// rows marked, the fields left and what reached the service; a refused change leaves the old password working and a
// made one replaces it; Return moves through the fields and submits from the last; the keyboard scrolls the form;
// leaving and coming back keeps one keyboard observer. PNGs in build/screens/password.

#include <gtest/gtest.h>

#include <set>

#include "Kit/LumoraKit/Controllers/Content/lmeditpasswordviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/testsupport/accountscreentest.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubble.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

namespace {

using namespace platform::ui;
namespace uitest = platform::ui::testing;

// The profile screen's part: it pushes the screen and pops it when told.
class Opener : public ViewController, public LMEditPasswordViewControllerDelegate {
public:
    void editPasswordViewControllerDidFinish(LMEditPasswordViewController&) override {
        ++finished;
        if (navigationController())
            navigationController()->popViewController(false);
    }
    int finished = 0;
};

class EditPasswordOnDisplay : public accounttest::AccountScreenTest {
protected:
    void SetUp() override {
        AccountScreenTest::SetUp();
        if (HasFatalFailure())
            return;
        m_name = logintest::accountName("pat");
        signInRegistered(m_name, kPassword);
        m_opener = std::make_shared<Opener>();
        m_navigation = std::make_shared<NoAutorotateNavigationController>(m_opener);
        std::vector<std::shared_ptr<ViewController>> roots;
        for (int i = 0; i < 3; ++i)
            roots.push_back(std::make_shared<NavigationController>(std::make_shared<ViewController>()));
        m_tabs = LMOrganizerTabBarViewController::create(roots);
        showWindowWith(m_navigation);
    }
    void TearDown() override {
        m_screen.reset();
        m_navigation.reset();
        m_opener.reset();
        m_tabs.reset();
        AccountScreenTest::TearDown();
    }
    std::shared_ptr<LMEditPasswordViewController> push() {
        m_screen = std::make_shared<LMEditPasswordViewController>(m_dm);
        m_screen->tabController = m_tabs;
        m_screen->delegate = m_opener;
        m_navigation->pushViewController(m_screen, false);
        m_window->layoutIfNeeded();
        Toolkit::pump(0.2);
        return m_screen;
    }
    std::vector<int> markedRows() const {
        std::vector<int> rows;
        int i = 1;
        for (const auto& row : {m_screen->passwordView(), m_screen->changedPasswordView(), m_screen->confirmPasswordView()}) {
            EXPECT_EQ(row->borderColour(), row->isValid() ? LKColor::themeColour() : LKColor::errorColour());
            if (!row->isValid())
                rows.push_back(i);
            ++i;
        }
        return rows;
    }
    static constexpr const char* kPassword = "Pat-secret-1";
    std::string m_name;
    std::shared_ptr<Opener> m_opener;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::shared_ptr<LMOrganizerTabBarViewController> m_tabs;
    std::shared_ptr<LMEditPasswordViewController> m_screen;
};

TEST_F(EditPasswordOnDisplay, FormBarAndHints) {
    auto screen = push();
    EXPECT_EQ(screen->titleView()->title(), "Edit Password");
    EXPECT_EQ(screen->titleView()->frame().height(), 35); // its width is the bar's to give
    EXPECT_EQ(screen->navigationItem().leftBarButtonView, screen->backButton());
    EXPECT_EQ(screen->backButton()->lkButtonType(), 11);
    EXPECT_EQ(screen->backButton()->frame().size, (Size{40, 40}));
    EXPECT_EQ(screen->navigationItem().rightBarButtonView, screen->helpButton());
    EXPECT_EQ(screen->helpButton()->lkButtonType(), 9);
    EXPECT_EQ(screen->hintBubbleManager()->helpButton(), screen->helpButton());
    EXPECT_EQ(screen->hintBubbleManager()->presentingViewController.lock(), screen);
    const auto& bar = m_navigation->navigationBar();
    EXPECT_EQ(bar->barStyle(), 1);
    EXPECT_FALSE(bar->isTranslucent());
    ASSERT_TRUE(bar->barTintColor().has_value());
    EXPECT_EQ(*bar->barTintColor(), LKColor::themeColour());
    EXPECT_FALSE(screen->needsSetupLayout());
    EXPECT_EQ(screen->view()->backgroundColor(), Color::whiteColor());

    // The organizer's bubbles, as it gives them, and none of the screen's own.
    const auto tabDefs = m_tabs->bubbleDefs();
    const auto& defs = screen->hintBubbleManager()->bubbleDefs();
    ASSERT_EQ(defs.size(), tabDefs.size());
    for (std::size_t i = 0; i < defs.size(); ++i)
        EXPECT_EQ(defs[i]->bubbleTitle, tabDefs[i]->bubbleTitle);

    // Rows of 2p + 45 at p, each p below the last; labels 142 - 2p wide; fields from x = 142; Finish 40 high, p from
    // the right edge, 3p below row 3; the content ends p below it.
    const float W = screen->view()->bounds().width();
    EXPECT_EQ(W, 320);
    EXPECT_EQ(screen->view()->frame().y(), NavigationBar::kHeight);
    EXPECT_EQ(screen->passwordView()->frame(), (Rect{5, 5, 310, 55}));
    EXPECT_EQ(screen->changedPasswordView()->frame(), (Rect{5, 65, 310, 55}));
    EXPECT_EQ(screen->confirmPasswordView()->frame(), (Rect{5, 125, 310, 55}));
    const std::shared_ptr<LMTextField> fields[] = {screen->passwordTextField(), screen->changedPasswordTextField(),
                                                   screen->confirmPasswordTextField()};
    const std::shared_ptr<Label> labels[] = {screen->passwordTitleLabel(), screen->changedPasswordTitleLabel(),
                                             screen->confirmPasswordTitleLabel()};
    const char* titles[] = {"Current Password:", "New Password:", "Confirm password:"};
    const char* placeholders[] = {"password", "new password", "new password"};
    const int returnKeys[] = {4, 4, 9};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(titles[i]);
        EXPECT_EQ(labels[i]->text(), titles[i]);
        EXPECT_EQ(labels[i]->frame(), (Rect{5, 5, 132, 45}));
        EXPECT_EQ(fields[i]->frame(), (Rect{142, 5, 163, 45}));
        EXPECT_EQ(fields[i]->placeholder, placeholders[i]);
        EXPECT_EQ(fields[i]->returnKeyType, returnKeys[i]);
        EXPECT_TRUE(fields[i]->secureTextEntry);
        EXPECT_EQ(fields[i]->autocapitalizationType, 0);
        EXPECT_EQ(fields[i]->autocorrectionType, 1);
        EXPECT_EQ(fields[i]->textColor, LKColor::themeColour());
    }
    EXPECT_EQ(screen->confirmPasswordTitleLabel()->lineBreakMode(), LineBreakMode::WordWrap);
    const Rect finish = screen->finishButton()->frame();
    EXPECT_EQ(screen->finishButton()->type(), 3);
    EXPECT_EQ(finish.height(), 40);
    EXPECT_FLOAT_EQ(finish.maxX(), W - 5);
    EXPECT_EQ(finish.y(), 195);
    EXPECT_EQ(screen->formScrollView()->contentSize(), (Size{W, finish.maxY() + 5}));
    EXPECT_EQ(screen->formScrollView()->frame(), screen->view()->bounds());
    ASSERT_TRUE(m_window->screenshotToPng(uitest::screensFolder("password") + "/form.png"));
}

// The submissions, chosen before the screen existed: each row is typed into the form and sent by a click on Finish
// (or Return on the last field), then the HUD's text, the rows with the error border, the fields as left, the
// change requests the service answered and whether the opener was told.
TEST_F(EditPasswordOnDisplay, SubmissionTable) {
    struct Case {
        const char* name;
        const char* current;
        const char* fresh;
        const char* confirmation;
        bool byReturn;
        const char* hud;
        std::vector<int> marked;
        const char* left[3]; // the fields afterwards
        std::vector<std::string> requests;
        bool told;
    };
    const std::string policy = "Your new password must be at least 8 characters long.";
    const std::vector<Case> cases = {
        {"all empty: only the first check speaks", "", "", "", false, "Password is not valid, please try again.", {1},
         {"", "", ""}, {}, false},
        {"no new password", kPassword, "", "New-secret-2", false, "New password is not valid, please try again.", {2},
         {kPassword, "", "New-secret-2"}, {}, false},
        {"confirmation differs only in letter case", kPassword, "New-Secret-2", "new-secret-2", false,
         "New password does not match the retyped password, please try again.", {2, 3},
         {kPassword, "New-Secret-2", ""}, {}, false},
        {"the service's password rule", kPassword, "short-7", "short-7", false, policy.c_str(), {},
         {kPassword, "short-7", "short-7"}, {"POST /user/changePassword 400"}, false},
        {"wrong current password", "Not-the-one-9", "New-Secret-2", "New-Secret-2", true, "Password change failed.", {},
         {"Not-the-one-9", "New-Secret-2", "New-Secret-2"}, {"POST /user/changePassword 403"}, false},
        {"changed", kPassword, "New-Secret-2", "New-Secret-2", true, "Password changed.", {},
         {kPassword, "New-Secret-2", "New-Secret-2"},
         {"POST /user/changePassword 200"}, true},
    };
    const std::string folder = uitest::screensFolder("password");
    int shot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto screen = push();
        clearLog();
        ASSERT_NO_FATAL_FAILURE(type(screen->passwordTextField(), c.current));
        ASSERT_NO_FATAL_FAILURE(type(screen->changedPasswordTextField(), c.fresh));
        ASSERT_NO_FATAL_FAILURE(type(screen->confirmPasswordTextField(), c.confirmation));
        const int finishedBefore = m_opener->finished;
        if (c.byReturn)
            ASSERT_NO_FATAL_FAILURE(pressReturn());
        else
            ASSERT_NO_FATAL_FAILURE(clickMiddle(*screen->finishButton()));
        ASSERT_TRUE(waitUntil(
            [&] {
                return screen->loadingView()
                           ? !screen->loadingView()->completionTextView()->text().empty() &&
                                 !screen->changePasswordAction()
                           : screen->passwordValidationHUDView() || screen->changedpasswordValidationHUDView() ||
                                 screen->passwordMatchHUDView();
            },
            30));
        std::shared_ptr<LMHUDView> hud = screen->loadingView();
        if (!hud)
            for (const auto& h : {screen->passwordValidationHUDView(), screen->changedpasswordValidationHUDView(),
                                  screen->passwordMatchHUDView()})
                if (h)
                    hud = h;
        ASSERT_NE(hud, nullptr);
        EXPECT_EQ(hud->completionTextView()->text(), c.hud);
        EXPECT_EQ(hud->textView()->text(), c.told ? "\u2714" : "\u2718");
        EXPECT_EQ(markedRows(), c.marked);
        EXPECT_EQ(screen->passwordTextField()->text(), c.left[0]);
        EXPECT_EQ(screen->changedPasswordTextField()->text(), c.left[1]);
        EXPECT_EQ(screen->confirmPasswordTextField()->text(), c.left[2]);
        std::vector<std::string> requests;
        for (const auto& r : accountRequests())
            requests.push_back(r);
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(m_opener->finished - finishedBefore, c.told ? 1 : 0);
        if (c.told) {
            EXPECT_EQ(m_navigation->topViewController(), m_opener); // popped
        } else {
            EXPECT_EQ(m_navigation->topViewController(), screen); // stays
            Toolkit::pump(0.45);
            ASSERT_TRUE(m_window->screenshotToPng(folder + "/submission-" + std::to_string(++shot) + ".png"));
            m_navigation->popViewController(false);
        }
        m_screen.reset();
    }
    // The change went to the service with the current password and the confirmation, masked in its log.
    const auto changes = requestsTo("/user/changePassword");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].field("oldPassword"), lumora::contentservice::maskedSecret(kPassword));
    EXPECT_EQ(changes[0].field("newPassword"), lumora::contentservice::maskedSecret("New-Secret-2"));
    // Now only the new password signs in.
    EXPECT_FALSE(signsInWith(m_name, kPassword));
    EXPECT_TRUE(signsInWith(m_name, "New-Secret-2"));
}

// Refused changes (the password rule, a wrong current password) leave the old password working at the service.
TEST_F(EditPasswordOnDisplay, RefusedChangeKeepsTheOldPassword) {
    auto screen = push();
    for (const char* current : {kPassword, "Not-the-one-9"}) {
        SCOPED_TRACE(current);
        ASSERT_NO_FATAL_FAILURE(type(screen->passwordTextField(), current));
        ASSERT_NO_FATAL_FAILURE(type(screen->changedPasswordTextField(), current == std::string(kPassword) ? "tiny" : "Long-enough-9"));
        ASSERT_NO_FATAL_FAILURE(type(screen->confirmPasswordTextField(), screen->changedPasswordTextField()->text()));
        ASSERT_NO_FATAL_FAILURE(clickMiddle(*screen->finishButton()));
        ASSERT_TRUE(waitUntil([&] { return screen->loadingView() && !screen->changePasswordAction(); }, 30));
        ASSERT_TRUE(waitUntil([&] { return !screen->loadingView()->completionTextView()->text().empty(); }, 5));
        auto hud = screen->loadingView();
        ASSERT_TRUE(waitUntil([&] { return hud->superview() == nullptr; }, 10)); // it covers the form
    }
    EXPECT_EQ(m_opener->finished, 0);
    EXPECT_FALSE(signsInWith(m_name, "tiny"));
    EXPECT_FALSE(signsInWith(m_name, "Long-enough-9"));
    EXPECT_TRUE(signsInWith(m_name, kPassword));
}

// Return moves from field to field and submits only from the last; the keyboard's top bounds the form, which shows
// the band of the field being edited; a mismatch's error borders go when editing starts in their rows.
TEST_F(EditPasswordOnDisplay, KeyboardReturnAndBorders) {
    auto screen = push();
    ASSERT_NO_FATAL_FAILURE(type(screen->passwordTextField(), kPassword));
    // The keyboard's 216 points at the bottom of the window, in the view's points.
    const float keyboardTop = 568 - 216 - NavigationBar::kHeight;
    EXPECT_EQ(screen->keyboardMinY(), keyboardTop);
    EXPECT_EQ(screen->formScrollView()->frame().height(), keyboardTop);
    ASSERT_TRUE(screen->lastScrolledRect().has_value());
    EXPECT_EQ(*screen->lastScrolledRect(), (Rect{0, 0, 320, 0}));
    clearLog();
    ASSERT_NO_FATAL_FAILURE(pressReturn());
    ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == screen->changedPasswordTextField().get(); }, 5));
    EXPECT_EQ(screen->currentlyFocusedField(), screen->changedPasswordTextField().get());
    EXPECT_EQ(*screen->lastScrolledRect(), (Rect{0, 60, 320, 60}));
    ASSERT_TRUE(m_display->typeText("Fresh-secret-3"));
    ASSERT_NO_FATAL_FAILURE(pressReturn());
    ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == screen->confirmPasswordTextField().get(); }, 5));
    EXPECT_EQ(*screen->lastScrolledRect(), (Rect{0, 235, 320, 45}));
    EXPECT_EQ(screen->changePasswordAction(), nullptr); // Return on the first two only moves
    ASSERT_TRUE(m_display->typeText("Fresh-secret-4"));
    Toolkit::pump(0.3);
    ASSERT_TRUE(m_window->screenshotToPng(uitest::screensFolder("password") + "/keyboard.png"));
    ASSERT_NO_FATAL_FAILURE(pressReturn());
    ASSERT_TRUE(waitUntil([&] { return screen->passwordMatchHUDView() != nullptr; }, 5));
    EXPECT_EQ(screen->currentlyFocusedField(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return screen->keyboardMinY() < 0; }, 5));
    EXPECT_EQ(screen->formScrollView()->frame(), screen->view()->bounds());
    EXPECT_EQ(markedRows(), (std::vector<int>{2, 3}));
    EXPECT_TRUE(accountRequests().empty());
    auto hud = screen->passwordMatchHUDView();
    ASSERT_TRUE(waitUntil([&] { return hud->superview() == nullptr; }, 10)); // it covers the form
    // Editing starts in row 3: its border goes back; row 2 keeps the error until editing starts there.
    ASSERT_NO_FATAL_FAILURE(click(*screen->confirmPasswordTextField(), {20, 22}));
    ASSERT_TRUE(
        waitUntil([&] { return screen->currentlyFocusedField() == screen->confirmPasswordTextField().get(); }, 5));
    EXPECT_EQ(markedRows(), (std::vector<int>{2}));
    ASSERT_NO_FATAL_FAILURE(click(*screen->changedPasswordTextField(), {20, 22}));
    ASSERT_TRUE(
        waitUntil([&] { return screen->currentlyFocusedField() == screen->changedPasswordTextField().get(); }, 5));
    EXPECT_TRUE(markedRows().empty());
}

// The back button tells the opener; a screen that has left hears no keyboard, and one pushed again hears it once.
TEST_F(EditPasswordOnDisplay, BackAndAgainKeepsOneKeyboardObserver) {
    auto screen = push();
    ASSERT_NO_FATAL_FAILURE(clickMiddle(*screen->backButton()));
    ASSERT_TRUE(waitUntil([&] { return m_opener->finished == 1; }, 5));
    EXPECT_EQ(m_navigation->topViewController(), m_opener);
    const Rect end{0, 568 - 216, 320, 216};
    auto post = [&](const char* name) {
        platform::NotificationCenter::defaultCenter().postNotificationName(
            name, nullptr, {{kKeyboardFrameEndUserInfoKey, std::any(end)}});
    };
    post(kKeyboardWillShowNotification);
    EXPECT_EQ(screen->keyboardMinY(), -1); // gone: not listening
    m_navigation->pushViewController(screen, false);
    screen->viewWillAppear(false); // a second appearance without a disappearance in between
    post(kKeyboardWillShowNotification);
    EXPECT_EQ(screen->keyboardMinY(), 568 - 216 - NavigationBar::kHeight);
    post(kKeyboardWillHideNotification);
    EXPECT_EQ(screen->keyboardMinY(), -1);
    EXPECT_EQ(m_opener->finished, 1);
}

} // namespace
