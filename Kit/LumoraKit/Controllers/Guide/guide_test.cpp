// The first-time guide on the view model, headless, on the manual clock: the picture pages' proportions and
// texts, the log-in page's boxes and slide-in form, its checks (the kit's log-in form's) with their HUD texts, the
// user-name typing rule, the return key and the keyboard tracking states; the pager's pages and dots, and how the
// guide ends (skip, a log-in that fails, one that succeeds).

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "Kit/LumoraKit/Controllers/Guide/lmftgloginpage.h"
#include "Kit/LumoraKit/Controllers/Guide/lmftgpages.h"
#include "Kit/LumoraKit/Controllers/Guide/lmftgpagescontroller.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/window.h"

using namespace platform::ui;

namespace {

// The comma expression runs useDrawnKitResources() while the program's statics are initialised,
// before the first test body, and then yields true. The constant itself is not read anywhere,
// which is why it carries maybe_unused.
[[maybe_unused]] const bool kGuideDrawnResources = (useDrawnKitResources(), true);

// A table for people: printed and kept under build/screens/guide/<name>.txt.
class GuideTable {
public:
    explicit GuideTable(std::string name) : m_name(std::move(name)) {}
    // Writing happens in the destructor, so the rows gathered so far are kept and printed even
    // when an ASSERT leaves the test early. The table has to be a local of the test for that to
    // work.
    ~GuideTable() {
        std::ofstream out(platform::ui::testing::screensFolder("guide") + "/" + m_name + ".txt");
        out << m_text;
        std::printf("%s", m_text.c_str());
    }
    // Each row is one line with two cells, for example row("join", "x") adds "| join | x |" and a
    // line end.
    void row(const std::string& a, const std::string& b) { m_text += "| " + a + " | " + b + " |\n"; }

private:
    std::string m_name;
    std::string m_text;
};

// Compares the four numbers one by one with a tolerance of 0.01 points. The proportions divide by
// values such as 1.775 and 2.8 in float, so the same length reached by two routes can differ in
// its last digits. The text names the rectangle in the failure message.
void expectRect(const Rect& actual, const Rect& expected, const std::string& what) {
    EXPECT_NEAR(actual.x(), expected.x(), 0.01) << what;
    EXPECT_NEAR(actual.y(), expected.y(), 0.01) << what;
    EXPECT_NEAR(actual.width(), expected.width(), 0.01) << what;
    EXPECT_NEAR(actual.height(), expected.height(), 0.01) << what;
}

// Base of the fixtures here: it puts a manual clock in place of the real one, so time moves only
// when a test calls advance(). Animations and HUD delays can then be checked at an exact moment
// without waiting.
class GuideClockTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::setCurrent(m_clock); }
    // The first responder, the device idiom and the current clock are shared by the whole program,
    // so each is put back here; a value left behind would change the next test. The focus goes
    // first, while the manual clock is still installed.
    void TearDown() override {
        if (TextField::firstResponder())
            TextField::firstResponder()->resignFirstResponder();
        // Idiom 0 is the phone, the starting point that the tests expect. Tests that switch to the
        // tablet set it to 1.
        Device::current().setUserInterfaceIdiom(0);
        platform::Clock::setCurrent(nullptr);
    }
    void advance(double seconds) { m_clock->advance(seconds); }
    std::shared_ptr<platform::ManualClock> m_clock = std::make_shared<platform::ManualClock>();
};

// ----- the picture pages

TEST(GuidePages, ForegroundFrameTable) {
    struct Row {
        Rect frame;
        float divider;
        Rect expected;
    };
    // On a page 568 high this is 568 / 1.775 = 320, exactly the phone's width. Divider 1 therefore
    // gives x = 0 and the full width; divider 1.5 gives a width of 213.33 and x = 53.33; divider
    // 2.5 gives 128 and x = 96. The top stays at 568 / 16 = 35.5 for all of them, so the picture
    // is centred across but not down the page.
    const float w1 = 568 / 1.775f;
    const Row rows[] = {
        {{0, 0, 320, 568}, 1.0f, {(320 - w1) / 2, 568.0f / 16, w1, 568}},
        {{0, 0, 320, 568}, 1.5f, {(320 - w1 / 1.5f) / 2, 568.0f / 16, w1 / 1.5f, 568 / 1.5f}},
        {{0, 0, 320, 568}, 2.5f, {(320 - w1 / 2.5f) / 2, 568.0f / 16, w1 / 2.5f, 568 / 2.5f}},
        // Only the size counts: a page far along the pager gives the same frame.
        {{1600, 0, 320, 568}, 1.5f, {(320 - w1 / 1.5f) / 2, 568.0f / 16, w1 / 1.5f, 568 / 1.5f}},
        {{0, 0, 768, 1024}, 1.5f, {(768 - 1024 / 1.775f / 1.5f) / 2, 64, 1024 / 1.775f / 1.5f, 1024 / 1.5f}},
    };
    for (const Row& r : rows) {
        expectRect(LMPagesContructor::foregroundFrameRelativeToFrameUsingXDivider(r.frame, r.divider), r.expected,
                   "divider " + std::to_string(r.divider));
        // The background takes the page's size and drops its origin: the page at x = 1600 still
        // gets {0, 0, 320, 568}, because the picture is placed inside the page and not inside the
        // pager.
        expectRect(LMPagesContructor::backgroundFrameRelativeToFrame(r.frame), {0, 0, r.frame.width(), r.frame.height()},
                   "background");
    }
}

TEST(GuidePages, FivePagesByClassNameWithTheirPicturesAndTexts) {
    // What differs from page to page; the rest of the layout is shared and checked with the same
    // formulas. The shift is added to the foreground's x, and as the welcome page alone has one, a
    // shift of 0 also stands for "has an icon" further down.
    struct Row {
        const char* className;
        const char* picture;
        float divider;
        float shift;
        const char* title;
        const char* description;
    };
    const Row rows[] = {
        {"LMFTGFirstPage", "welcome", 1.0f, -10, "Welcome to Lumora", "Swipe left for tutorial"},
        {"LMFTGSecondPage", "identify", 1.5f, 0, "Identify", "Look out for these icons"},
        {"LMFTGThirdPage", "viewfinder", 1.5f, 0, "Experience", "Point view finder at images, objects or locations"},
        {"LMFTGFourthPage", "follow", 1.5f, 0, "Follow", "Unlock content by following channels"},
        {"LMFTGFifthPage", "create", 1.5f, 0, "Create & Share", "Create and share your own experiences"},
    };
    // The text box's size comes from the page's height: c = 320 / 12 * 10 = 266.67 wide and h =
    // 568 / 8 = 71 high. Centred, with its top at 6.2 h, the box is {26.67, 440.2, 266.67, 71}.
    const float W = 320, H = 568, c = H / 1.775f / 12 * 10, h = H / 8;
    const Rect box{(W - c) / 2, 6.2f * h, c, h};
    // Grows by one page width for each row, so the pages stand side by side as in the pager. Only
    // the page's own frame may show this; the views inside must keep coordinates that start at 0.
    float x = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.className);
        // The page is made from its class name in text form, and the cast proves that the result
        // is one of the picture pages. The ASSERT stops here on null, since the lines below
        // dereference the page.
        auto view = LMFTGPageWithClassName(r.className, {x, 0, W, H});
        auto page = std::dynamic_pointer_cast<LMFTGPicturePage>(view);
        ASSERT_NE(page, nullptr);
        expectRect(page->frame(), {x, 0, W, H}, "page");
        const auto& pv = *page->pageView();
        expectRect(pv.frame(), {0, 0, W, H}, "page view");
        // Starts from the helper checked in the table test above and adds the row's shift, so the
        // welcome picture, which fills the width at divider 1, is expected at x = -10.
        Rect fg = LMPagesContructor::foregroundFrameRelativeToFrameUsingXDivider({0, 0, W, H}, r.divider);
        fg.origin.x += r.shift;
        expectRect(pv.foregroundView()->frame(), fg, "foreground");
        expectRect(pv.backgroundView()->frame(), {0, 0, W, H}, "background");
        EXPECT_EQ(pv.backgroundView()->contentMode(), ContentMode::ScaleAspectFill);
        EXPECT_TRUE(pv.backgroundView()->clipsToBounds());
        // The build draws every picture the pages name: the background is a JPEG.
        ASSERT_NE(pv.backgroundView()->image(), nullptr);
        EXPECT_EQ(pv.backgroundView()->image()->pixelWidth(), 320);
        // Compares the image pointers and not the pixels: asking the constructor again for the
        // same picture has to give the very same image object.
        EXPECT_EQ(pv.backgroundView()->image(), LMBasicPagesConstructor::backgroundImage(r.picture));
        EXPECT_NE(pv.foregroundView()->image(), nullptr);
        ASSERT_NE(pv.textContainer()->image(), nullptr);
        expectRect(pv.textContainer()->frame(), box, "text container");
        EXPECT_EQ(pv.iconView() != nullptr, r.shift == 0) << "only the first page has no icon";
        if (pv.iconView()) {
            EXPECT_NE(pv.iconView()->image(), nullptr);
            // The icon hangs on the box's right end: the box ends at 293.33, the icon starts 0.15
            // * 266.67 = 40 before that, at 253.33, and is 26.67 by 7.1 points.
            expectRect(pv.iconView()->frame(), {box.maxX() - 0.15f * c, box.y() + h / 12, c / 10, h / 10}, "icon");
        }
        // The rule lies h / 2.8 = 25.36 below the box's top and is 2 points thick. The description
        // starts exactly at its lower edge, hence the + 2 there, while the title starts 3 h / 32 =
        // 6.66 above the box's top.
        expectRect(pv.rule()->frame(), {box.x() + c / 32, box.y() + h / 2.8f, c - c / 16, 2}, "rule");
        expectRect(pv.titleLabel()->frame(), {box.x() + c / 32, box.y() - 3 * h / 32, c - c / 8, h / 2}, "title");
        expectRect(pv.descriptionLabel()->frame(), {box.x() + c / 32, box.y() + h / 2.8f + 2, c - c / 16, h / 1.5f},
                   "description");
        EXPECT_EQ(pv.titleLabel()->text(), r.title);
        EXPECT_EQ(pv.descriptionLabel()->text(), r.description);
        EXPECT_EQ(pv.descriptionLabel()->numberOfLines(), 0);
        EXPECT_EQ(pv.titleLabel()->font().pointSize(), 17) << "phone title font";
        x += W;
    }
    // A name that belongs to no page, the empty one included, gives null and not a default page,
    // so a caller has to check the result.
    EXPECT_EQ(LMFTGPageWithClassName("LMFTGSixthPage", {0, 0, W, H}), nullptr);
    EXPECT_EQ(LMFTGPageWithClassName("", {0, 0, W, H}), nullptr);
}

TEST(GuidePages, TabletFontsAndAPhoneThatCannotTellItsIdiom) {
    // The idiom is set before the page is built, because the fonts are read from a page that is
    // never laid out again here: 30 and 25 points on the tablet against 17 and 15 on the phone.
    Device::current().setUserInterfaceIdiom(1);
    auto tablet = std::make_shared<LMFTGSecondPage>(Rect{0, 0, 768, 1024});
    EXPECT_EQ(tablet->pageView()->titleLabel()->font().pointSize(), 30);
    EXPECT_EQ(tablet->pageView()->descriptionLabel()->font().pointSize(), 25);
    // The idiom value is still 1, but the second argument makes the device one that cannot report
    // it. The phone sizes must win then, so the value alone does not decide.
    Device::current().setUserInterfaceIdiom(1, false);
    auto unknown = std::make_shared<LMFTGSecondPage>(Rect{0, 0, 320, 568});
    EXPECT_EQ(unknown->pageView()->titleLabel()->font().pointSize(), 17);
    EXPECT_EQ(unknown->pageView()->descriptionLabel()->font().pointSize(), 15);
    Device::current().setUserInterfaceIdiom(0);
}

// ----- the log-in page

struct GuidePageRecorder : LMFTGLoginPageDelegate {
    // Keeps each call as one line of text in the order of arrival, so a test can compare action
    // and arguments together. The e-mail stands in brackets to make an empty one visible:
    // "register alice secret []".
    std::vector<std::string> calls;
    void skipFTG(LMFTGLoginPage&) override { calls.push_back("skip"); }
    void loginUserWithUsernameAndPassword(const std::string& u, const std::string& p) override {
        calls.push_back("login " + u + " " + p);
    }
    void registerUserWithUsernamePasswordAndEmail(const std::string& u, const std::string& p, const std::string& e) override {
        calls.push_back("register " + u + " " + p + " [" + e + "]");
    }
};

// Sets the log-in page up alone, without the guide's controller, but at the place it has in the
// pager. Its frame starts at x = 1600 and the pager is scrolled by 1600, so it fills the window;
// code that forgot to convert between page and window points would be off by 1600.
class GuideLoginPage : public GuideClockTest {
protected:
    void SetUp() override {
        GuideClockTest::SetUp();
        // As in the pager: the sixth page, five pages along.
        m_pager = std::make_shared<ScrollView>(Rect{0, 0, 320, 568});
        m_pager->setContentSize({6 * 320, 568});
        m_page = std::make_shared<LMFTGLoginPage>(Rect{5 * 320, 0, 320, 568});
        // The page holds its delegate weakly, so the fixture's own m_recorder keeps the recorder
        // alive for as long as the page reports to it.
        m_page->delegate = m_recorder;
        m_pager->addSubview(m_page);
        m_pager->setContentOffset({5 * 320, 0});
        m_window->addSubview(m_pager);
        m_window->makeKeyAndVisible();
        // Registration is explicit: until this call the page hears no keyboard notification. Here
        // the fixture does what the guide's controller does when its view appears.
        m_page->registerKeyboardNotification();
    }
    // Unregisters before the base class gives up the focus, so the page no longer reacts to the
    // keyboard notification which that causes.
    void TearDown() override {
        m_page->unregisterKeyboardNotification();
        GuideClockTest::TearDown();
    }
    // Fires the control's actions directly, without a touch and its hit test, so a control can be
    // pressed wherever it stands at the moment.
    void press(Control& control) { control.sendActionsForControlEvents(ControlEventTouchUpInside); }
    // Enters text as a user would, one insertion per character and with the field focused, so the
    // typing rule sees each step. It goes byte by byte, which means the text must be ASCII. The
    // field keeps the focus afterwards; tests that use setText() instead leave the focus alone.
    void type(LMTextField& field, const std::string& text) {
        field.becomeFirstResponder();
        for (char c : text)
            field.insertText(std::string(1, c));
    }
    // Gives the message of the latest HUD, or an empty text when the page has not shown one. The
    // page keeps its pointer to a HUD that has already faded out, so an old message is still
    // returned; a test that needs to know whether a new HUD came must compare loadingView()
    // itself.
    std::string hud() const { return m_page->loadingView() ? m_page->loadingView()->completionTextView()->text() : ""; }
    // Opens the form by one of the two buttons and moves the clock just past the slide's end, so
    // that the work done on completion has run as well. The extra 0.01 s keeps rounding from
    // leaving the animation a hair short.
    void openForm(bool join) {
        press(join ? *m_page->signUpButton() : *m_page->loginButton());
        advance(LMFTGLoginPage::kFormSlideDuration + 0.01);
    }
    std::shared_ptr<Window> m_window = std::make_shared<Window>();
    std::shared_ptr<ScrollView> m_pager;
    std::shared_ptr<LMFTGLoginPage> m_page;
    std::shared_ptr<GuidePageRecorder> m_recorder = std::make_shared<GuidePageRecorder>();
};

TEST_F(GuideLoginPage, BoxesAndSkipStandWhereTheProportionsPutThem) {
    // The boxes are sized by the page's height: A = 284 and B = 71, so both start at x = 18. The
    // log-in box has its top at 1.7 * 568 / 3 = 321.87 and the join box stands 568 / 6 = 94.67
    // lower, which leaves 23.67 points between them.
    const float W = 320, H = 568, A = H / 2, B = H / 8;
    expectRect(m_page->loginBox()->frame(), {(W - A) / 2, 1.7f * H / 3, A, B}, "log-in box");
    expectRect(m_page->signUpBox()->frame(), {(W - A) / 2, 1.7f * H / 3 + H / 6, A, B}, "join box");
    // The rule inside the box ends at 71 / 2.5 + 2 = 30.4, and the button begins right there. The
    // button's frame is in the box's points, not the page's.
    const float ruleBottom = B / 2.5f + 2;
    expectRect(m_page->loginButton()->frame(), {(A - A / 2.1f) / 2, ruleBottom, A / 2.1f, B / 1.7f}, "log-in button");
    expectRect(m_page->skipButton()->frame(), {W - W / 3, H - H / 12, W / 3, H / 12}, "skip");
    EXPECT_EQ(m_page->loginButton()->currentTitle(), "Log In");
    EXPECT_EQ(m_page->signUpButton()->currentTitle(), "Join");
    EXPECT_EQ(m_page->loginButton()->contentEdgeInsets().left, 15);
    EXPECT_EQ(m_page->skipButton()->currentTitle(), "Skip >>");
    EXPECT_EQ(m_page->skipButton()->titleLabel()->font().pointSize(), 20);
    EXPECT_TRUE(m_page->formScrollView()->frame().isEmpty()) << "no form until log-in or join is pressed";
    EXPECT_TRUE(m_page->dismissKeyboardArea()->frame().isEmpty());
    // The switch is on from the start, so it already agrees with the join form; pressing log-in is
    // what turns it off.
    EXPECT_TRUE(m_page->registerSwitch()->isOn());
    press(*m_page->skipButton());
    EXPECT_EQ(m_recorder->calls, std::vector<std::string>{"skip"});
}

TEST_F(GuideLoginPage, LogInSlidesTheFormInAndTheBoxesOut) {
    press(*m_page->loginButton());
    EXPECT_EQ(m_page->state(), LMFTGLoginPage::kStateLogIn);
    EXPECT_FALSE(m_page->registerSwitch()->isOn());
    EXPECT_EQ(m_page->submitFormButton()->currentTitle(), "Log In");
    // The form starts beyond the right edge and is 312 points high (four fields, the control row).
    const float p = 10, formHeight = p + 2 + 4 * 45 + 3 * p + 3 * p + 50 + p;
    // The presentation centre is where the animation shows the view now, while frame() gives the
    // values it was set to. At time 0 the form's centre is at 480, a whole page right of its
    // resting place at 160.
    EXPECT_EQ(m_page->formScrollView()->presentationCenter().x, 320 + 160);
    EXPECT_EQ(m_page->formScrollView()->frame().height(), formHeight);
    expectRect(m_page->formScrollViewBackground()->frame(), {0, 0, 320, formHeight}, "form background");
    expectRect(m_page->usernameTextField()->frame(), {p, p + 2, 300, 45}, "user name");
    // The rows are 55 apart, a field of 45 and a gap of 10. The user name is at 12, the password
    // at 67, the confirmation at 122 and the e-mail at 177. The e-mail field keeps its place in
    // the log-in form too, where it is merely transparent.
    expectRect(m_page->emailTextField()->frame(), {p, p + 2 + 3 * 55, 300, 45}, "e-mail");
    // The link takes the place of the confirmation field, at y = 122 and 40 high. It ends at 162,
    // and the control row starts at 112 + 60 = 172, so 10 points stay free between them.
    expectRect(m_page->forgotPassword()->frame(), {3 * p, p + 2 + 55 + 45 + p, 250, 40}, "forgot password");
    EXPECT_EQ(m_page->controlView()->frame().y(), m_page->passwordTextField()->frame().maxY() + 6 * p);
    // The two extra fields and the link are faded by their alpha and keep their frames, so
    // changing between the forms needs no new layout for them.
    EXPECT_EQ(m_page->confirmPasswordTextField()->alpha(), 0);
    EXPECT_EQ(m_page->emailTextField()->alpha(), 0);
    EXPECT_EQ(m_page->forgotPassword()->alpha(), 1);
    // The button's frame is in the control row's points; its right edge is therefore compared with
    // the row's width and not with the page's.
    const Rect submit = m_page->submitFormButton()->frame();
    EXPECT_EQ(submit.height(), 50);
    EXPECT_NEAR(submit.maxX(), m_page->controlView()->frame().width(), 0.01) << "right-aligned";
    EXPECT_GE(submit.x(), m_page->registerSwitch()->frame().maxX()) << "clear of the switch";
    EXPECT_EQ(m_page->registerSwitch()->frame().y(), p / 2);
    // Half-way through the second the form is on its way; at the end it rests at H / 3, the boxes off the left.
    advance(0.5);
    EXPECT_GT(m_page->formScrollView()->presentationCenter().x, 160);
    EXPECT_LT(m_page->formScrollView()->presentationCenter().x, 320 + 160);
    EXPECT_FALSE(m_page->loginBox()->isHidden());
    // Together with the first half second this makes 1.01 s, just past the slide. The boxes are
    // hidden only at the end, as the check before this line still finds the log-in box visible.
    advance(0.51);
    expectRect(m_page->formScrollView()->frame(), {0, 568.0f / 3, 320, formHeight}, "form at rest");
    EXPECT_EQ(m_page->loginBox()->frame().x(), -320);
    EXPECT_TRUE(m_page->loginBox()->isHidden());
    EXPECT_TRUE(m_page->signUpBox()->isHidden());
}

TEST_F(GuideLoginPage, JoinKeepsTheSwitchOnAndTheSwitchMovesTheControls) {
    openForm(true);
    EXPECT_EQ(m_page->state(), LMFTGLoginPage::kStateJoin);
    EXPECT_TRUE(m_page->registerSwitch()->isOn());
    EXPECT_EQ(m_page->submitFormButton()->currentTitle(), "Join");
    EXPECT_EQ(m_page->forgotPassword()->alpha(), 0);
    // With all four fields in use the controls follow the e-mail field: 177 + 45 + 30 = 252, which
    // is 80 lower than in the log-in form.
    EXPECT_EQ(m_page->controlView()->frame().y(), m_page->emailTextField()->frame().maxY() + 30);
    // Off: log in; the title changes when the 0.25 s are over.
    m_page->registerSwitch()->setOn(false);
    m_page->stateChanged();
    EXPECT_EQ(m_page->state(), LMFTGLoginPage::kStateLogIn);
    EXPECT_EQ(m_page->submitFormButton()->currentTitle(), "Join");
    advance(LMFTGLoginPage::kSwitchDuration + 0.01);
    EXPECT_EQ(m_page->submitFormButton()->currentTitle(), "Log In");
    EXPECT_EQ(m_page->controlView()->frame().y(), m_page->passwordTextField()->frame().maxY() + 60);
    // The scrollable height follows the control row, so the shorter log-in form cannot be scrolled
    // down into the space of the faded fields.
    EXPECT_EQ(m_page->formScrollView()->contentSize().height, m_page->controlView()->frame().maxY() + 10);
    EXPECT_EQ(m_page->emailTextField()->alpha(), 0);
    EXPECT_EQ(m_page->forgotPassword()->alpha(), 1);
}

// Uses the plain clock fixture, because the log-in fixture builds a phone page in its SetUp and
// here the idiom must be set before the page is made. For a page 1024 high F is 576.9, so the form
// stands at x = (768 - 576.9) / 2 = 95.55.
TEST_F(GuideClockTest, OnATabletTheFormIsAsWideAsAPortraitPhonePage) {
    Device::current().setUserInterfaceIdiom(1);
    auto page = std::make_shared<LMFTGLoginPage>(Rect{0, 0, 768, 1024});
    const float F = 1024 / 1.775f;
    EXPECT_NEAR(page->formWidth(), F, 0.01);
    EXPECT_EQ(page->skipButton()->titleLabel()->font().pointSize(), 30);
    page->signUpButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    advance(LMFTGLoginPage::kFormSlideDuration + 0.01);
    const Rect form = page->formScrollView()->frame();
    EXPECT_NEAR(form.width(), F, 0.01);
    EXPECT_NEAR(form.x(), (768 - F) / 2, 0.01);
    EXPECT_NEAR(form.y(), 1024.0f / 3, 0.01);
    EXPECT_NEAR(page->usernameTextField()->frame().width(), F - 20, 0.01);
    Device::current().setUserInterfaceIdiom(0);
}

// Every check of the kit's log-in form, in its order, through the guide's page: a failure shows its HUD and sends
// nothing; only a mismatch empties the passwords.
TEST_F(GuideLoginPage, ChecksTable) {
    // One case: which form is open, the four entries, and the outcome. An empty hud means that no
    // message is expected, and a null call means that nothing may reach the delegate. Two rows pin
    // the order of the checks: the empty user name is also too short but gets the empty-entry
    // message, and "al" with different passwords gets the mismatch message.
    struct Row {
        const char* name;
        bool join;
        const char *u, *p, *c, *e;
        const char* hud;
        const char* call;
        bool passwordsEmptied;
    };
    const Row rows[] = {
        {"empty user name", false, "", "secret", "", "", "Please enter your user name and password", nullptr, false},
        {"empty password", true, "alice", "", "", "", "Please enter your user name and password", nullptr, false},
        {"mismatched confirmation", true, "alice", "secret1", "secret2", "", "The passwords that you have entered do not match - please try again.", nullptr, true},
        {"mismatch before short name", true, "al", "secret1", "secret2", "", "The passwords that you have entered do not match - please try again.", nullptr, true},
        {"2-character user name", false, "al", "secret", "", "", "The user name entered should at least be 3 characters long", nullptr, false},
        {"bad e-mail", true, "alice", "secret", "secret", "alice@example", "Please enter a valid email address", nullptr, false},
        {"e-mail without user part", true, "alice", "secret", "secret", "@example.com", "Please enter a valid email address", nullptr, false},
        // No length rule for passwords: the service decides.
        {"1-character password", false, "alice", "s", "", "", "", "login alice s", false},
        {"3-character user name", false, "ali", "secret", "", "", "", "login ali secret", false},
        {"log in ignores confirmation and e-mail", false, "alice", "secret", "other", "not-an-address", "", "login alice secret", false},
        {"join without e-mail", true, "alice", "secret", "secret", "", "", "register alice secret []", false},
        {"join", true, "alice", "secret", "secret", "alice@example.com", "", "register alice secret [alice@example.com]", false},
    };
    GuideTable table("guide-checks");
    for (const Row& r : rows) {
        // Builds a new pager and page for every row, so neither entries nor a HUD from the row
        // before can influence the result. The window and the clock object are the fixture's own
        // and stay the same.
        SetUp();
        openForm(r.join);
        type(*m_page->usernameTextField(), r.u);
        type(*m_page->passwordTextField(), r.p);
        // The confirmation and e-mail are set directly, so the password field is the one in focus
        // when the button is pressed. They are filled for log-in rows as well, to show that these
        // entries do not matter there.
        m_page->confirmPasswordTextField()->setText(r.c);
        m_page->emailTextField()->setText(r.e);
        press(*m_page->submitFormButton());
        // Pressing the button must take the focus away whether the checks pass or not, both in the
        // page's own record and for the program as a whole.
        EXPECT_EQ(m_page->currentlyFocusedField(), nullptr) << r.name;
        EXPECT_EQ(TextField::firstResponder(), nullptr) << r.name;
        const std::string call = m_recorder->calls.empty() ? "" : m_recorder->calls.back();
        table.row(r.name, "HUD \"" + hud() + "\"; sent \"" + call + "\"");
        EXPECT_EQ(hud(), r.hud) << r.name;
        EXPECT_EQ(call, r.call ? r.call : "") << r.name;
        EXPECT_LE(m_recorder->calls.size(), 1u) << r.name;
        if (r.passwordsEmptied) {
            EXPECT_EQ(m_page->passwordTextField()->text(), "") << r.name;
            EXPECT_EQ(m_page->confirmPasswordTextField()->text(), "") << r.name;
        } else {
            // Outside a mismatch the entries stay, also after a form that was sent, since the page
            // cannot know yet whether the service will accept them.
            EXPECT_EQ(m_page->passwordTextField()->text(), r.p) << r.name;
            EXPECT_EQ(m_page->usernameTextField()->text(), r.u) << r.name;
        }
        // The wait covers the shortest display time and the fade, plus a margin. The HUD has then
        // left its superview, although the page still holds the pointer that is dereferenced here.
        if (m_page->loadingView()) {
            // The failure HUD goes by itself.
            advance(LMHUDView::kMinimumDisplayTime + LMHUDView::kFadeDuration + 0.1);
            EXPECT_EQ(m_page->loadingView()->superview(), nullptr) << r.name;
        }
        TearDown();
        // A new recorder after each row, so its calls cannot be taken for those of the next. It
        // has to be in place before the next SetUp, which hands it to the page as its delegate.
        m_recorder = std::make_shared<GuidePageRecorder>();
    }
    // The loop ended with a TearDown, and the framework runs one more after the test body. This
    // SetUp gives it a registered page and an installed clock to undo.
    SetUp();
}

TEST_F(GuideLoginPage, UserNameTypingRule) {
    openForm(true);
    auto& name = *m_page->usernameTextField();
    name.becomeFirstResponder();
    const std::string illegal = "You have entered an illegal character - allowed characters are letters, numbers and .-_";
    const std::string limit = "You have now reached the limit allowed for your username";
    // One insertion into the same field, with the message it should raise and the text that should
    // be left. The rows build on each other, so their order matters.
    struct Edit {
        const char* name;
        std::string text;
        std::string hud;
        std::string after;
    };
    // An insertion is taken whole or not at all: "b@c" does not leave its two good letters behind.
    // A letter outside ASCII counts as illegal. At 29 characters two more would make 31 and are
    // refused, although one of them would fit; a single "-" then makes 30, and the next character
    // is refused.
    const Edit edits[] = {
        {"typed a", "a", "", "a"},
        {"space", " ", illegal, "a"},
        {"pasted \"b@c\"", "b@c", illegal, "a"},
        {"composed \xc3\xbc", "\xc3\xbc", illegal, "a"},
        {"pasted 28 more (29)", std::string(28, 'x'), "", "a" + std::string(28, 'x')},
        {"pasted 2 more (31)", "yy", limit, "a" + std::string(28, 'x')},
        {"the 30th", "._", limit, "a" + std::string(28, 'x')},
        {"the 30th alone", "-", "", "a" + std::string(28, 'x') + "-"},
        {"the 31st", "z", limit, "a" + std::string(28, 'x') + "-"},
    };
    for (const Edit& e : edits) {
        // Remembers the HUD object from before the edit. An accepted edit leaves the old HUD in
        // place with its old text, so only a changed pointer shows that this edit raised a
        // message.
        const auto before = m_page->loadingView();
        name.insertText(e.text);
        const std::string shown = m_page->loadingView() != before ? hud() : "";
        EXPECT_EQ(name.text(), e.after) << e.name;
        EXPECT_EQ(shown, e.hud) << e.name;
    }
    // Replacing characters counts what goes: 30 stays 30.
    EXPECT_TRUE(name.replaceCharacters(0, 2, "bc"));
    // Two characters go and two come: 30 - 2 + 2 = 30. Counting just the new text on top of the
    // old would make 32 and refuse the edit.
    EXPECT_EQ(name.characterCount(), 30u);
    EXPECT_TRUE(m_page->passwordTextField()->insertText(" @+")) << "other fields take anything";
}

TEST_F(GuideLoginPage, ReturnKeyWalksTheFieldsThenSubmits) {
    openForm(true);
    type(*m_page->usernameTextField(), "alice");
    // In the join form the return key goes from user name to password, confirmation and e-mail,
    // and in the last field it submits. The e-mail is left empty on purpose, which the form
    // allows, so the recorded call ends in "[]".
    m_page->usernameTextField()->returnKey();
    EXPECT_EQ(TextField::firstResponder(), m_page->passwordTextField().get());
    type(*m_page->passwordTextField(), "pw");
    m_page->passwordTextField()->returnKey();
    EXPECT_EQ(TextField::firstResponder(), m_page->confirmPasswordTextField().get());
    type(*m_page->confirmPasswordTextField(), "pw");
    m_page->confirmPasswordTextField()->returnKey();
    EXPECT_EQ(TextField::firstResponder(), m_page->emailTextField().get());
    m_page->emailTextField()->returnKey();
    EXPECT_EQ(m_recorder->calls, std::vector<std::string>{"register alice pw []"});
    // Log-in state: return in the password field submits.
    m_page->registerSwitch()->setOn(false);
    m_page->stateChanged();
    // Waits until the switch animation of 0.25 s is over before the password field is used again.
    // The entries survive the change of form, so the log-in below is sent with the same "alice"
    // and "pw".
    advance(0.3);
    m_page->passwordTextField()->becomeFirstResponder();
    m_page->passwordTextField()->returnKey();
    EXPECT_EQ(m_recorder->calls.back(), "login alice pw");
}

// The keyboard that the platform reports (a 216-point frame at the bottom): the form moves to the top and shortens
// to the keyboard's top, the clear area under it dismisses the keyboard, and the field in use is scrolled into view.
TEST_F(GuideLoginPage, KeyboardMovesTheFormAndTheClearAreaDismissesIt) {
    openForm(true);
    const float formHeight = m_page->formScrollView()->frame().height();
    m_page->emailTextField()->becomeFirstResponder();
    EXPECT_EQ(m_page->keyboardState(), LMFTGLoginPage::kKeyboardWillShow);
    // The keyboard's top is 568 - 216 = 352. The notification gives a frame on the screen, and the
    // page converts it to its own points.
    EXPECT_EQ(m_page->keyboardMinY(), 568 - kKeyboardHeight) << "in the page's own points, five pages along";
    advance(LMFTGLoginPage::kKeyboardDuration + 0.01);
    // The form is 312 high and 352 points are free above the keyboard, so it keeps its full height
    // here; min() would shorten a taller form to the keyboard's top.
    const float visible = std::min(formHeight, 568 - kKeyboardHeight);
    expectRect(m_page->formScrollView()->frame(), {0, 0, 320, visible}, "form over the keyboard");
    // The clear area starts right under the form, at 312, and reaches down to the page's end, 256
    // points lower, so its lower part lies behind the keyboard.
    expectRect(m_page->dismissKeyboardArea()->frame(), {0, visible, 320, 568 - formHeight}, "clear area");
    // A tap on the clear area puts the keyboard away.
    const Point inArea = m_page->dismissKeyboardArea()->convertPointToView({160, 20}, nullptr);
    m_window->sendTouch(TouchPhase::Began, inArea, 1);
    m_window->sendTouch(TouchPhase::Ended, inArea, 1.05);
    advance(0.4);
    EXPECT_EQ(TextField::firstResponder(), nullptr);
    EXPECT_EQ(m_page->keyboardState(), LMFTGLoginPage::kKeyboardWillHide);
    // -1 stands for "no keyboard"; 0 would be a possible position.
    EXPECT_EQ(m_page->keyboardMinY(), -1);
    advance(LMFTGLoginPage::kKeyboardDuration + 0.01);
    expectRect(m_page->formScrollView()->frame(), {0, 568.0f / 3, 320, formHeight}, "form back at H / 3");
    EXPECT_TRUE(m_page->dismissKeyboardArea()->frame().isEmpty());
}

TEST_F(GuideLoginPage, SwitchingToLogInMovesTheKeyboardFromTheEmailField) {
    openForm(true);
    // The e-mail field is about to fade out with the change to log-in, so it cannot keep the
    // focus. The page hands the focus to the user name field, which is shown in both forms.
    m_page->emailTextField()->becomeFirstResponder();
    m_page->registerSwitch()->setOn(false);
    m_page->stateChanged();
    advance(LMFTGLoginPage::kSwitchDuration + 0.01);
    EXPECT_EQ(TextField::firstResponder(), m_page->usernameTextField().get());
    EXPECT_EQ(m_page->currentlyFocusedField(), m_page->usernameTextField().get());
    EXPECT_EQ(m_page->keyboardState(), LMFTGLoginPage::kKeyboardWillShow) << "the keyboard stayed up";
    // With the user name focused and the keyboard dismissed, switching back and forth leaves the keyboard down.
    m_page->dimissKeyboard();
    m_page->registerSwitch()->setOn(true);
    m_page->stateChanged();
    advance(0.3);
    m_page->registerSwitch()->setOn(false);
    m_page->stateChanged();
    advance(0.3);
    EXPECT_EQ(TextField::firstResponder(), nullptr);
}

// Frame changes alone (a keyboard that never says will-show or will-hide) count as shown and hidden in turn;
// once a will-show or will-hide came, frame changes are ignored.
TEST_F(GuideLoginPage, KeyboardStateMachine) {
    openForm(false);
    auto& center = platform::NotificationCenter::defaultCenter();
    platform::UserInfo info;
    // The keyboard's top is at 300. The same information goes with every notification below, also
    // with those that hide the keyboard, so the expected -1 has to come from the page's state and
    // not from the frame.
    info[kKeyboardFrameEndUserInfoKey] = Rect{0, 300, 320, 268};
    struct Step {
        const char* notification;
        int state;
        float minY;
    };
    // The first three steps toggle between shown and hidden, because a frame change does not say
    // which of the two it means. From the fourth step on a will-hide or will-show has settled
    // that, and the frame changes leave both state and position as they are.
    const Step steps[] = {
        {kKeyboardDidChangeFrameNotification, LMFTGLoginPage::kKeyboardFrameShown, 300},
        {kKeyboardDidChangeFrameNotification, LMFTGLoginPage::kKeyboardFrameHidden, -1},
        {kKeyboardDidChangeFrameNotification, LMFTGLoginPage::kKeyboardFrameShown, 300},
        {kKeyboardWillHideNotification, LMFTGLoginPage::kKeyboardWillHide, -1},
        {kKeyboardDidChangeFrameNotification, LMFTGLoginPage::kKeyboardWillHide, -1},
        {kKeyboardWillShowNotification, LMFTGLoginPage::kKeyboardWillShow, 300},
        {kKeyboardDidChangeFrameNotification, LMFTGLoginPage::kKeyboardWillShow, 300},
    };
    EXPECT_EQ(m_page->keyboardState(), LMFTGLoginPage::kKeyboardStart);
    int i = 0;
    for (const Step& s : steps) {
        center.postNotificationName(s.notification, nullptr, info);
        EXPECT_EQ(m_page->keyboardState(), s.state) << "step " << i;
        EXPECT_EQ(m_page->keyboardMinY(), s.minY) << "step " << i;
        advance(0.5);
        ++i;
    }
    // Unregistered: nothing more is heard.
    m_page->unregisterKeyboardNotification();
    center.postNotificationName(kKeyboardWillHideNotification, nullptr, info);
    EXPECT_EQ(m_page->keyboardState(), LMFTGLoginPage::kKeyboardWillShow);
    // Registers again so that the fixture's TearDown finds the page as its SetUp left it.
    m_page->registerKeyboardNotification();
}

TEST_F(GuideLoginPage, ControlsDisabledWhileALogInRunsAndFieldsReset) {
    openForm(true);
    type(*m_page->usernameTextField(), "alice");
    m_page->passwordTextField()->setText("pw");
    m_page->emailTextField()->setText("a@b.de");
    m_page->enableUI(false);
    // The fields, the button and the switch are of different classes, so the list names View* as
    // the common type; without it the compiler could not deduce one.
    for (View* v : std::initializer_list<View*>{m_page->usernameTextField().get(), m_page->passwordTextField().get(),
                                               m_page->confirmPasswordTextField().get(),
                                               m_page->submitFormButton().get(), m_page->registerSwitch().get()})
        EXPECT_FALSE(v->isUserInteractionEnabled());
    EXPECT_TRUE(m_page->skipButton()->isUserInteractionEnabled()) << "skip stays possible";
    m_page->enableUI(true);
    EXPECT_TRUE(m_page->submitFormButton()->isUserInteractionEnabled());
    m_page->resetFields();
    // The three texts are joined, so the result is empty only if each of them is.
    EXPECT_EQ(m_page->usernameTextField()->text() + m_page->passwordTextField()->text() + m_page->emailTextField()->text(), "");
}

TEST_F(GuideLoginPage, ForgotPasswordOpensTheRecoveryPage) {
    std::vector<std::string> opened;
    // openURL() gives a reference to a function that the whole program shares. It is saved and
    // replaced by one that just notes the address, so no browser opens during the test.
    auto saved = LMLoginView::openURL();
    LMLoginView::openURL() = [&](const std::string& url) { opened.push_back(url); };
    openForm(false);
    press(*m_page->forgotPassword());
    // Put back before the first ASSERT, because a failing ASSERT leaves the function at once, and
    // the replacement refers to a local vector.
    LMLoginView::openURL() = saved;
    ASSERT_EQ(opened.size(), 1u);
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // beginning of the text. The last 9 characters are then compared with "/recovery".
    EXPECT_EQ(opened[0].rfind("https://", 0), 0u);
    EXPECT_EQ(opened[0].substr(opened[0].size() - 9), "/recovery");
}

// ----- the pager

struct GuideDelegateRecorder : LMFTGPagesControllerDelegate {
    // The pointers are kept for comparison only and do not keep a guide alive.
    std::vector<LMFTGPagesController*> dismissed;
    void dismissFTGController(LMFTGPagesController& guide) override { dismissed.push_back(&guide); }
};

class GuidePager : public GuideClockTest {
protected:
    // Puts the guide's view in a window and then reports its appearance by hand. That report is
    // what registers the log-in page for the keyboard, and viewDidDisappear() in TearDown is its
    // counterpart.
    void SetUp() override {
        GuideClockTest::SetUp();
        m_guide = LMFTGPagesController::FTGViewControllerWithDelegate(m_delegate);
        m_window->setRootViewController(m_guide);
        m_window->addSubview(m_guide->view());
        m_window->makeKeyAndVisible();
        m_guide->viewWillAppear(false);
    }
    void TearDown() override {
        m_guide->viewDidDisappear(false);
        GuideClockTest::TearDown();
    }
    // The lit dots that show, by number.
    std::string litDots() const {
        std::string out;
        for (int n = 1; n <= 5; ++n)
            if (!m_guide->litBlip(n)->isHidden())
                out += std::to_string(n);
        return out;
    }
    std::shared_ptr<Window> m_window = std::make_shared<Window>();
    std::shared_ptr<GuideDelegateRecorder> m_delegate = std::make_shared<GuideDelegateRecorder>();
    std::shared_ptr<LMFTGPagesController> m_guide;
};

TEST_F(GuidePager, SixPagesSideBySideAndSixDotsOverThem) {
    EXPECT_EQ(m_guide->pagesConstructors(),
              (std::vector<std::string>{"LMFTGFirstPage", "LMFTGSecondPage", "LMFTGThirdPage", "LMFTGFourthPage", "LMFTGFifthPage"}));
    EXPECT_TRUE(m_guide->prefersStatusBarHidden());
    EXPECT_FALSE(m_guide->shouldAutorotate());
    const auto& pager = *m_guide->scrollView();
    expectRect(pager.frame(), {0, 0, 320, 568}, "pager");
    EXPECT_TRUE(pager.pagingEnabled);
    EXPECT_TRUE(pager.clipsToBounds());
    // Five picture pages and the log-in page at 320 points each make 1920, so the log-in page
    // begins at 1600.
    EXPECT_EQ(pager.contentSize(), Size(6 * 320, 568));
    ASSERT_EQ(m_guide->pages().size(), 5u);
    EXPECT_NE(std::dynamic_pointer_cast<LMFTGFirstPage>(m_guide->pages()[0]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<LMFTGFifthPage>(m_guide->pages()[4]), nullptr);
    for (int i = 0; i < 5; ++i)
        expectRect(m_guide->pages()[i]->frame(), {i * 320.0f, 0, 320, 568}, "page " + std::to_string(i + 1));
    expectRect(m_guide->loginPage()->frame(), {1600, 0, 320, 568}, "log-in page");
    EXPECT_EQ(m_guide->loginPage()->delegate.lock().get(), m_guide.get());

    // I = H / 1.775 = 320: dots 320 / 12 wide, H / 24 high, 320 / 24 apart.
    const float J = 320.0f / 12, K = 320.0f / 24, dotHeight = 568.0f / 24, width = 6 * J + 5 * K;
    auto container = m_guide->blipContainer();
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->tag(), LMFTGPagesController::kBlipContainerTag);
    EXPECT_EQ(container->superview(), m_guide->view().get()) << "over the pager, not in it";
    expectRect(container->frame(), {(320 - width) / 2, 568.0f / 24 * 22.5f, width, dotHeight}, "dot container");
    // The unlit dots are the first six subviews, as the frames below show, so the lit ones come
    // after them and are drawn on top at the same places. Showing page n then just means unhiding
    // lit dot n over its unlit twin.
    ASSERT_EQ(container->subviews().size(), 11u) << "six unlit dots and five lit ones";
    for (int i = 0; i < 6; ++i)
        expectRect(container->subviews()[i]->frame(), {i * (J + K), 0, J, dotHeight}, "dot " + std::to_string(i + 1));
    for (int n = 1; n <= 5; ++n) {
        auto lit = std::dynamic_pointer_cast<ImageView>(m_guide->litBlip(n));
        ASSERT_NE(lit, nullptr);
        expectRect(lit->frame(), {(n - 1) * (J + K), 0, J, dotHeight}, "lit dot " + std::to_string(n));
        EXPECT_NE(lit->image(), nullptr);
        EXPECT_EQ(lit->contentMode(), ContentMode::ScaleAspectFill);
    }
    EXPECT_EQ(m_guide->litBlip(6), nullptr) << "the log-in page has no lit dot";
    EXPECT_EQ(m_guide->selectedBlip(), 1);
    EXPECT_EQ(litDots(), "1");
}

// The page counts once more than half of it is in view; the log-in page hides the dots, and coming back from it
// lights dot 5 (there was no lit dot 6 to hide).
TEST_F(GuidePager, DotsFollowTheOffset) {
    struct Step {
        float offset;
        int selected;
        bool dotsHidden;
        const char* lit;
    };
    // The steps run on one guide, so a row's lit dot can depend on the row before. The change lies
    // half-way between pages: 159 is still page 1, 161 is page 2, and 1441 is the log-in page.
    // Offset -200, pulled past the start, stays at page 1. Offset 1600 keeps "5" lit after page 5
    // but "1" after page 1, since going there hides the container and leaves the lit dot alone.
    const Step steps[] = {
        {0, 1, false, "1"},      {159, 1, false, "1"},    {161, 2, false, "2"},    {320, 2, false, "2"},
        {481, 3, false, "3"},    {960, 4, false, "4"},    {1439, 5, false, "5"},   {1441, 6, true, "5"},
        {1600, 6, true, "5"},    {1400, 5, false, "5"},   {100, 1, false, "1"},    {-200, 1, false, "1"},
        {1600, 6, true, "1"},    {0, 1, false, "1"},
    };
    GuideTable table("pager-dots");
    for (const Step& s : steps) {
        // Setting the offset is enough to update the dots at once; the clock is not moved in this
        // test.
        m_guide->scrollView()->setContentOffset({s.offset, 0});
        table.row("offset " + std::to_string(static_cast<int>(s.offset)),
                  "selected " + std::to_string(m_guide->selectedBlip()) + ", dots " +
                      (m_guide->blipContainer()->isHidden() ? "hidden" : "shown") + ", lit " + litDots());
        EXPECT_EQ(m_guide->selectedBlip(), s.selected) << s.offset;
        EXPECT_EQ(m_guide->blipContainer()->isHidden(), s.dotsHidden) << s.offset;
        EXPECT_EQ(litDots(), s.lit) << s.offset;
    }
}

TEST_F(GuidePager, LeavingTheLogInPageDismissesItsKeyboard) {
    m_guide->scrollView()->setContentOffset({1600, 0});
    auto page = m_guide->loginPage();
    page->loginButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    advance(1.1);
    page->usernameTextField()->becomeFirstResponder();
    EXPECT_EQ(page->keyboardState(), LMFTGLoginPage::kKeyboardWillShow) << "the guide registered the page";
    EXPECT_EQ(page->keyboardMinY(), 568 - kKeyboardHeight);
    // 1300 is below 1440, the half-way point between pages 5 and 6, so page 5 becomes the selected
    // one. That change takes the focus from the form, and the page sees the keyboard hide because
    // it is still registered.
    m_guide->scrollView()->setContentOffset({1300, 0});
    EXPECT_EQ(TextField::firstResponder(), nullptr);
    EXPECT_EQ(page->keyboardState(), LMFTGLoginPage::kKeyboardWillHide);
    // Gone from the screen: the page hears no keyboard.
    m_guide->viewDidDisappear(false);
    // Focusing a field would bring kKeyboardWillShow if the page were listening; the state staying
    // at will-hide proves that it is not.
    page->usernameTextField()->becomeFirstResponder();
    EXPECT_EQ(page->keyboardState(), LMFTGLoginPage::kKeyboardWillHide);
    page->usernameTextField()->resignFirstResponder();
    // Registers the page again, so that viewDidDisappear() in TearDown has something to undo.
    m_guide->viewWillAppear(false);
}

TEST_F(GuidePager, SkipEndsTheGuideWithoutAnAccountAction) {
    m_guide->scrollView()->setContentOffset({1600, 0});
    m_guide->loginPage()->skipButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    ASSERT_EQ(m_delegate->dismissed.size(), 1u);
    EXPECT_EQ(m_delegate->dismissed[0], m_guide.get());
    // Skipping only tells the delegate: no log-in was started and no HUD was put over the guide.
    EXPECT_FALSE(m_guide->loginManager()->isRunning());
    EXPECT_EQ(m_guide->loadingView(), nullptr);
    // The root clears the delegate when it dismisses the guide: a second skip goes nowhere.
    m_guide->delegate.reset();
    m_guide->loginPage()->skipButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(m_delegate->dismissed.size(), 1u);
}

// The login manager's reports: the HUD over the guide, the form disabled while the flow runs; a failure keeps the
// guide with the entries and the controls back; a later success clears the form and ends the guide.
TEST_F(GuidePager, AFailedLogInKeepsTheGuideALaterSuccessEndsIt) {
    EXPECT_EQ(m_guide->loginManager()->delegate.lock().get(), static_cast<LMLoginManagerDelegate*>(m_guide.get()));
    auto page = m_guide->loginPage();
    m_guide->scrollView()->setContentOffset({1600, 0});
    page->loginButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    advance(1.1);
    // Set directly and not typed, so no field takes the focus and the keyboard plays no part in
    // this test.
    page->usernameTextField()->setText("alice");
    page->passwordTextField()->setText("wrong");

    // From here on the test calls the guide's delegate methods itself, in the order of a real
    // log-in, so no service is needed: start, failure, start again, success.
    m_guide->didStartLoginActionWithLoadingText("Logging in...");
    // The test keeps its own reference to the first HUD, to see it fade later and to tell it from
    // the second one.
    auto hud = m_guide->loadingView();
    ASSERT_NE(hud, nullptr);
    EXPECT_EQ(hud->superview(), m_guide->view().get());
    EXPECT_EQ(hud->textView()->text(), "Logging in...");
    EXPECT_FALSE(page->submitFormButton()->isUserInteractionEnabled());
    EXPECT_FALSE(page->usernameTextField()->isUserInteractionEnabled());

    const std::string problem = "There was a login problem - please check your username and password";
    m_guide->didFailWithErrorAndAlertText(platform::Error{"LMHTTPService Authentication Error", 400, {}}, problem);
    EXPECT_EQ(hud->completionTextView()->text(), problem);
    EXPECT_TRUE(page->submitFormButton()->isUserInteractionEnabled());
    EXPECT_EQ(page->usernameTextField()->text(), "alice") << "the entries stay for a retry";
    EXPECT_TRUE(m_delegate->dismissed.empty());
    advance(LMHUDView::kMinimumDisplayTime + LMHUDView::kFadeDuration + 0.1);
    EXPECT_EQ(hud->superview(), nullptr);

    m_guide->didStartLoginActionWithLoadingText("Logging in...");
    auto second = m_guide->loadingView();
    // Each attempt gets a HUD of its own; the one that showed the problem is not used again.
    ASSERT_NE(second, hud);
    m_guide->didFinishWithResultAndFinishText({}, "Login successful!");
    EXPECT_EQ(second->completionTextView()->text(), "Login successful!");
    EXPECT_EQ(page->usernameTextField()->text() + page->passwordTextField()->text(), "");
    // The delegate is told within the same call that reports success. The clock has not moved
    // since, so the guide does not wait for the HUD to fade.
    ASSERT_EQ(m_delegate->dismissed.size(), 1u);
}

// The root drops the guide as soon as it is told to dismiss it (the guide's view leaves the window, its last
// reference goes): the skip button's press and the login manager's report that led there end without touching it.
struct DroppingRoot : LMFTGPagesControllerDelegate {
    std::shared_ptr<LMFTGPagesController> guide;
    std::shared_ptr<Window> window;
    int dismissed = 0;
    // The argument is left unused, since root holds the guide itself. Its reference goes last,
    // because the lines before it still work through it; after that the guide may live on only
    // through a reference held by the caller.
    void dismissFTGController(LMFTGPagesController&) override {
        ++dismissed;
        guide->viewDidDisappear(false);
        guide->view()->removeFromSuperview();
        window->setRootViewController(nullptr);
        guide->delegate.reset();
        guide.reset();
    }
};

TEST_F(GuideClockTest, TheDelegateMayDropTheGuideWhenToldToDismissIt) {
    // Both ways out are tried, each with a new root and window: the press of a button inside the
    // guide, and a report from outside to the guide as the manager's delegate.
    for (bool bySkip : {true, false}) {
        SCOPED_TRACE(bySkip ? "skip" : "log-in");
        auto root = std::make_shared<DroppingRoot>();
        root->window = std::make_shared<Window>();
        auto guide = LMFTGPagesController::FTGViewControllerWithDelegate(root);
        root->guide = guide;
        root->window->setRootViewController(guide);
        root->window->addSubview(guide->view());
        root->window->makeKeyAndVisible();
        guide->viewWillAppear(false);
        std::weak_ptr<LMFTGPagesController> weakGuide = guide;
        // The button is held by itself, so it can be pressed after the test has let go of the
        // guide, and it outlives the guide that its action ends.
        std::shared_ptr<Button> skip = guide->loginPage()->skipButton();
        // From here the test watches the guide only through the weak pointer, so it does not keep
        // the guide alive and expired() below gives a true answer.
        guide.reset();
        if (bySkip) {
            skip->sendActionsForControlEvents(ControlEventTouchUpInside);
        } else {
            auto manager = weakGuide.lock()->loginManager();
            // Each lock() makes a reference that lasts to the end of its statement. The guide
            // therefore survives the report that dismisses it and is gone by the next line.
            weakGuide.lock()->didStartLoginActionWithLoadingText("Logging in...");
            std::static_pointer_cast<LMLoginManagerDelegate>(weakGuide.lock())->didFinishWithResultAndFinishText({}, "Login successful!");
        }
        EXPECT_EQ(root->dismissed, 1);
        EXPECT_TRUE(weakGuide.expired()) << "the guide went with its last reference";
        // Lets the clock run on after the guide is gone, so work still waiting on it, such as the
        // HUD's fade, comes due without its former owner.
        advance(5);
    }
}

} // namespace
