// The camera screen on a display of the test's own over a scripted tracker and a real data manager: which controls
// the feature bits give (one table), the tracking menu's fade and slide on the manual clock, the close button while
// a nimbo floats (state 4) and outside it, the torch, the host's button pictures, the screenshot flash leading to the
// screenshot screen, and the join alert a guest gets when sharing a nimbo of their own.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <linux/videodev2.h>

#include "Kit/LumoraKit/Controllers/CameraViews/lmscanninganimationview.h"
#include "Kit/LumoraKit/Controllers/Camera/testsupport/scriptedcameratracker.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controllers/Share/lmsharechannelutility.h"
#include "Kit/LumoraKit/Controllers/Tracking/lmtrackingcontroller.h"
#include "Kit/LumoraKit/Controllers/Tracking/testsupport/trackingscreentesting.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/clock.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/media/v4l2source.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/graphics.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

namespace {

using nlohmann::json;
using platform::testing::pumpUntil;
using namespace platform::ui;

class FakeTorch : public LMTorch {
public:
    // Stands for the camera having a torch at all; makeScreen sets it before the controller is
    // built, because a screen built without one gets no torch button.
    bool flash = true;
    int mode = 0;
    std::vector<std::string> calls;
    bool hasFlash() const override { return flash; }
    int torchMode() const override { return mode; }
    // The lock is granted each time, so these tests cover only the path in which configuration
    // goes ahead.
    bool lockForConfiguration() override {
        calls.push_back("lock");
        return true;
    }
    // Logs the requested value and also stores it, so a test can check both the call sequence and
    // the mode the screen reads back.
    void setTorchMode(int m) override {
        calls.push_back("set " + std::to_string(m));
        mode = m;
    }
    void unlockForConfiguration() override { calls.push_back("unlock"); }
};

class ScreenDelegate : public LMTrackingControllerDelegate {
public:
    // Both counters belong to the delegate, which outlives a single screen in a test, so a test
    // that makes several screens resets them itself.
    int contentPresses = 0;
    int closes = 0;
    // Keyed by the button's lkButtonType, for example 1 for the content button and 22 for the
    // close button.
    std::map<std::int32_t, std::shared_ptr<Image>> pictures;
    void trackingControllerDidPressContentButton(LMTrackingController&) override { ++contentPresses; }
    void mainControllerDidClose(LKMainController&) override { ++closes; }
    // Answers for the normal state alone; another state, or a type missing from the map, gives
    // null, and the button then keeps the kit's own picture.
    std::shared_ptr<Image> arTrackingCustomImageForButtonState(std::int32_t type, unsigned state) override {
        auto found = pictures.find(type);
        return state == ControlStateNormal && found != pictures.end() ? found->second : nullptr;
    }
};

// Each call gives a new image object, and the tests compare pointers rather than pixels, so two
// pictures stay distinct whatever their colours.
std::shared_ptr<Image> solidPicture(Color colour) {
    ImageContext context({30, 30}, true, 1);
    context.context().setFillColor(colour);
    context.context().fillRect({0, 0, 30, 30});
    return context.image();
}

// The %g format drops trailing zeros, so whole coordinates print as "(140,523,40,40)". The
// expected strings in the tests depend on exactly this form.
std::string rectText(const Rect& r) {
    char text[96];
    std::snprintf(text, sizeof text, "(%g,%g,%g,%g)", r.x(), r.y(), r.width(), r.height());
    return text;
}

class TrackingScreen : public ::testing::Test {
protected:
    // The makers go in before the data manager opens, so that it is built on the recording
    // tracker. A failed assertion here skips the test body but still runs TearDown, which is why
    // that checks the window and the capture for null.
    void SetUp() override {
        std::string error;
        m_display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
        LKDataManagerMakers makers;
        // This tracker serves the data manager only; the screen gets the separate scripted tracker
        // that makeScreen creates.
        makers.tracker = [](const std::string&, bool) { return std::make_shared<lmtest::RecordingTracker>(); };
        LKDataManager::setMakers(makers);
        m_dm = LKDataManager::open();
        ASSERT_TRUE(pumpUntil([&] { return m_dm->fullyLoaded(); }));
        // The factory builds a new grey source whenever the device asks for one, so the camera can
        // be stopped and started again within a test.
        m_capture = LMAVCapture::create(platform::media::CaptureDevice::deviceWithSourceFactory(
            "grey-camera", platform::media::MediaType::Video,
            [] { return std::make_shared<platform::media::testing::GreyCameraSource>(150, 0.02); }));
        // The expected frames in this file are worked out for this 320 x 568 size; another size
        // would change nearly all of them.
        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    }
    // The screen goes first, while its window, capture and data manager still exist. The clock,
    // feature bits and makers are static and outlive the fixture, so they are put back here; a
    // manual clock left installed would freeze time for the next test.
    void TearDown() override {
        closeScreen();
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        if (m_capture)
            m_capture->cleanupSession();
        m_capture.reset();
        // Twenty short turns of the run loop let work queued by the closing screen and capture
        // finish before the data manager is closed.
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        platform::Clock::setCurrent(nullptr);
        LKDataManager::setEnabledFeatures(0xFF);
        LKDataManager::closeShared();
        m_dm.reset();
        LKDataManager::setMakers({});
    }

    // A new screen for the feature bits, its view in the window.
    std::shared_ptr<LMTrackingController> makeScreen(std::uint32_t features, bool showsClose, bool torch = true) {
        // Taking the old screen down first lets one test call makeScreen repeatedly. The tracker
        // and torch are new for each screen, so their logs start empty, while the delegate, data
        // manager and capture carry over with whatever state they hold.
        closeScreen();
        LKDataManager::setEnabledFeatures(features);
        m_tracker = std::make_shared<camtest::ScriptedCameraTracker>();
        m_torch = std::make_shared<FakeTorch>();
        m_torch->flash = torch;
        LKMainControllerServices services{m_dm, m_tracker, m_capture, nullptr, nullptr};
        LMTrackingControllerServices extras;
        extras.torch = m_torch;
        // The result can be null, which the callers assert on before they use the screen.
        m_screen = LMTrackingController::trackingControllerWithDelegateAndShowingCloseButton(m_delegate, showsClose,
                                                                                            services, extras);
        if (!m_screen)
            return nullptr;
        m_window->addSubview(m_screen->view());
        // Forces the layout now, so that button frames are final when a test reads them straight
        // after this call.
        m_window->layoutIfNeeded();
        return m_screen;
    }
    // Also runs with no screen yet, on the first makeScreen and at the end of a test that made
    // none, so takeDown has to accept a null pointer.
    void closeScreen() { trackingtest::takeDown(m_screen); }
    // The screen shown, its service running, and the nearby-nimbo read that starts with it over.
    void appear() {
        // The view callbacks are called by hand, in the order a navigation would use.
        m_screen->viewWillAppear(false);
        m_screen->viewDidAppear(false);
        // Waiting for the read to end keeps a late answer from replacing the list showNimbo sets.
        // A failed assertion returns from this helper only; the test body goes on.
        ASSERT_TRUE(pumpUntil([&] { return m_screen->getHappeningsAction() == nullptr; }));
    }
    // A nimbo near the user, shown by the script: a world found, the tracking period begun, its link started.
    std::shared_ptr<LKNimbo> showNimbo(const std::string& id = "nimbo-00007", int state = kLKTrackingNimboAttached) {
        auto nimbo = trackingtest::nearbyNimbo(id);
        // An owner other than the local user makes this someone else's nimbo; the share test
        // changes the owner later to reach the other branch.
        nimbo->owner = "someone-else";
        // The list is filled before the script plays, so the id in the started event has a nimbo
        // to match.
        m_screen->setHappenings({nimbo});
        m_tracker->play(trackingtest::worldFoundScript());
        // EXPECT is used because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        EXPECT_TRUE(pumpUntil([&] { return m_dm->arTrackingState() == kLKTrackingNimboAttached; }));
        // The world-found script always ends in the attached state, so another state is forced
        // here, between the two scripts. It has to be in place before the link starts, since the
        // screen decides about its menu then.
        if (state != kLKTrackingNimboAttached)
            m_dm->setArTrackingState(static_cast<LKTrackingState>(state));
        m_tracker->play(trackingtest::nimboStartedScript(id));
        EXPECT_TRUE(pumpUntil([&] { return m_screen->currentNimbo() != nullptr; }));
        return nimbo;
    }
    // Starts from the present time, so times taken earlier do not jump. From here on animations
    // move only when a test advances the clock, however long it pumps.
    void useManualClock() {
        m_clock = std::make_shared<platform::ManualClock>(platform::Clock::currentTime());
        platform::Clock::setCurrent(m_clock);
        m_start = m_clock->now();
    }
    // Takes seconds since m_start, not a step: at(0.1) followed by at(0.2) moves the clock by 0.1
    // s each time. Tests move m_start to begin a new timeline.
    void at(double t) { m_clock->advanceTo(m_start + t); }
    // Sends real pointer input through the display, so the effect comes later and has to be waited
    // for.
    void clickOn(const View& view) { trackingtest::clickOn(*m_display, *m_window, view); }

    // Named after the running test, which keeps the tests' roots apart. As the first member
    // declared it is destroyed last, after the data manager and the screen.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    platform::ui::testing::VirtualDisplay* m_display = nullptr;
    std::shared_ptr<LKDataManager> m_dm;
    std::shared_ptr<LMAVCapture> m_capture;
    std::shared_ptr<Window> m_window;
    std::shared_ptr<camtest::ScriptedCameraTracker> m_tracker;
    std::shared_ptr<FakeTorch> m_torch;
    // Made once per test and handed to each screen, so pictures can be set before the first
    // makeScreen.
    std::shared_ptr<ScreenDelegate> m_delegate = std::make_shared<ScreenDelegate>();
    std::shared_ptr<LMTrackingController> m_screen;
    std::shared_ptr<platform::ManualClock> m_clock;
    double m_start = 0;
};

// What a person finds on the screen for a set of feature bits.
std::string controlsOf(LMTrackingController& s) {
    // Writes one line that the table compares as a whole: a missing control prints "-", while the
    // close button is read without a check because it exists even when hidden at alpha 0. Changing
    // a word here means changing each expected row.
    std::ostringstream out;
    auto frameOf = [](const std::shared_ptr<LKButton>& b) { return b ? rectText(b->frame()) : std::string("-"); };
    out << "content " << frameOf(s.contentButton()) << " torch " << frameOf(s.flashButton()) << " help "
        << frameOf(s.helpButton()) << " close " << rectText(s.closeButton()->frame()) << "@"
        << s.closeButton()->alpha();
    // std::to_string gives six decimals, so an alpha of 0.2 becomes "0.200000" and is cut to
    // "0.2".
    out << " braces " << (s.bracesImageView() ? std::to_string(s.bracesImageView()->alpha()).substr(0, 3) : "-");
    // Counts the hints whose target view exists. In the expected rows a camera without a torch
    // loses its hint entirely, while a missing content or help button keeps its hint without a
    // target, giving for example 3/1 rather than 1/1.
    int targets = 0;
    for (const auto& def : s.hintBubbleManager()->bubbleDefs())
        targets += def->targetView ? 1 : 0;
    out << " hints " << s.hintBubbleManager()->bubbleDefs().size() << "/" << targets;
    out << " scanning " << (s.scanningView() ? "yes" : "no");
    out << " guide " << (s.firstTimeGuideDismissed() ? "dismissed" : "pending");
    return out.str();
}

// Builds a new screen for each row and compares its one-line description. A mismatch does not stop
// the loop, so the written table shows the remaining rows too.
TEST_F(TrackingScreen, FeatureBitsDecideTheControls) {
    // Phone: a = 40, b = 30 on a 320 x 568 screen. Content bottom centre (140,523), torch top left or top centre
    // (145,5), help top right (285,5), close top left.
    struct Row {
        std::uint32_t features;
        bool close;
        // Whether the camera has a torch, apart from the feature bit: with 0x02 set and no torch
        // on the device there is still no button.
        bool torch;
        std::string expected;
    };
    // Worked out from the screen size with 5 points of margin: 140 = (320 - 40) / 2, 523 = 568 -
    // 40 - 5, 145 = (320 - 30) / 2 and 285 = 320 - 30 - 5.
    const std::string content = "(140,523,40,40)", left = "(5,5,30,30)", centre = "(145,5,30,30)", help = "(285,5,30,30)";
    // Single-bit rows isolate the effects: 0x02 gives the torch, 0x04 help, 0x10 a pending guide,
    // 0x20 the braces and 0x100 the scanning circles. The content button needs 0x01 and 0x40
    // together, as in 0x41; either bit alone gives none. The torch sits top left until a close
    // button takes that corner, then moves to the centre.
    const std::vector<Row> rows = {
        {0x17F, false, true, "content " + content + " torch " + left + " help " + help + " close " + left +
                                 "@0 braces 0.2 hints 4/4 scanning yes guide pending"},
        {0x17F, true, true, "content " + content + " torch " + centre + " help " + help + " close " + left +
                                "@1 braces 0.2 hints 4/4 scanning yes guide pending"},
        {0x17F, false, false, "content " + content + " torch - help " + help + " close " + left +
                                  "@0 braces 0.2 hints 3/3 scanning yes guide pending"},
        {0xFF, false, true, "content " + content + " torch " + left + " help " + help + " close " + left +
                                "@0 braces 0.2 hints 4/4 scanning no guide pending"},
        {0x41, false, true, "content " + content + " torch - help - close " + left + "@0 braces - hints 3/2 scanning no guide dismissed"},
        {0x40, false, true, "content - torch - help - close " + left + "@0 braces - hints 3/1 scanning no guide dismissed"},
        {0x01, false, true, "content - torch - help - close " + left + "@0 braces - hints 3/1 scanning no guide dismissed"},
        {0x02, false, true, "content - torch " + left + " help - close " + left + "@0 braces - hints 4/2 scanning no guide dismissed"},
        {0x02, false, false, "content - torch - help - close " + left + "@0 braces - hints 3/1 scanning no guide dismissed"},
        {0x04, true, true, "content - torch - help " + help + " close " + left + "@1 braces - hints 3/2 scanning no guide dismissed"},
        {0x10, false, true, "content - torch - help - close " + left + "@0 braces - hints 3/1 scanning no guide pending"},
        {0x20, false, true, "content - torch - help - close " + left + "@0 braces 0.2 hints 3/1 scanning no guide dismissed"},
        {0x100, false, true, "content - torch - help - close " + left + "@0 braces - hints 3/1 scanning yes guide dismissed"},
        {0x00, true, true, "content - torch - help - close " + left + "@1 braces - hints 3/1 scanning no guide dismissed"},
    };
    std::ostringstream table;
    table << "features | close | torch device | controls\n";
    int failures = 0;
    for (const Row& row : rows) {
        auto screen = makeScreen(row.features, row.close, row.torch);
        ASSERT_NE(screen, nullptr);
        // Only this callback is sent, without waiting for the nearby read, because no nimbo is
        // shown here.
        screen->viewDidAppear(false);
        const std::string got = controlsOf(*screen);
        char head[64];
        std::snprintf(head, sizeof head, "0x%03x | %s | %s", row.features, row.close ? "yes" : "no ", row.torch ? "yes" : "no ");
        table << (got == row.expected ? "ok   " : "FAIL ") << head << " | " << got << "\n";
        if (got != row.expected) {
            ++failures;
            table << "      expected " << row.expected << "\n";
        }
        EXPECT_EQ(got, row.expected) << head;
        // The finer checks run for this one row, in which each control exists and the close button
        // is present but hidden.
        if (row.features == 0x17F && !row.close && row.torch) {
            // Every control takes this controller's pictures through the image delegate, the braces their image.
            ASSERT_NE(screen->bracesImageView()->image(), nullptr) << "tracking_braces_iphone4.png";
            EXPECT_EQ(screen->bracesImageView()->frame(), Rect(0, 0, 320, 568));
            EXPECT_EQ(screen->contentButton()->lkButtonType(), 1);
            EXPECT_EQ(screen->flashButton()->lkButtonType(), 3);
            EXPECT_EQ(screen->helpButton()->lkButtonType(), 4);
            EXPECT_EQ(screen->closeButton()->lkButtonType(), 22);
            EXPECT_EQ(screen->hintBubbleManager()->helpButton(), screen->helpButton());
            // The scanning circles: radius 568 / 24, expansion 160 - 1.2 r, about the centre.
            const float r = 568.0f / 24;
            // With r = 568 / 24, about 23.67, the expansion comes to about 131.6 and the frame
            // starts near (136.33, 260.33). The fractions are not exact in float, hence the
            // tolerance.
            EXPECT_NEAR(screen->scanningView()->expansionRadius(), 160 - 1.2f * r, 1e-4);
            EXPECT_NEAR(screen->scanningView()->frame().x(), 160 - r, 1e-4);
            EXPECT_NEAR(screen->scanningView()->frame().y(), 284 - r, 1e-4);
            m_window->layoutIfNeeded();
            // Gives the toolkit real time to draw before the window is captured.
            platform::ui::Toolkit::pump(0.2);
            EXPECT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("tracking_screen") + "/all_features.png"));
        }
    }
    // Written after the loop, so failing rows are in the file together with their expected text.
    std::ofstream(platform::ui::testing::screensFolder("tracking_screen") + "/feature_bits.txt") << table.str();
    std::printf("%s", table.str().c_str());
    EXPECT_EQ(failures, 0);
}

TEST_F(TrackingScreen, TheHostsPicturesReachTheButtons) {
    auto home = solidPicture(Color::rgba(0.9f, 0.1f, 0.1f));
    auto close = solidPicture(Color::rgba(0.1f, 0.9f, 0.1f));
    // Set before the screen is made, because the buttons present from the start take their
    // pictures while they are built.
    m_delegate->pictures = {{1, home}, {22, close}};
    auto screen = makeScreen(0x17F, true);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->contentButton()->imageForState(ControlStateNormal), home);
    EXPECT_EQ(screen->closeButton()->imageForState(ControlStateNormal), close);
    // A type the host has no picture for keeps the kit's own.
    ASSERT_NE(screen->flashButton()->imageForState(ControlStateNormal), nullptr);
    EXPECT_NE(screen->flashButton()->imageForState(ControlStateNormal), home);
    // Asked directly, the controller passes on the host's answer, null included. The fallback to
    // the kit's picture therefore happens in the button and not here.
    EXPECT_EQ(screen->lkButtonCustomImageForButtonState(1, ControlStateNormal), home);
    EXPECT_EQ(screen->lkButtonCustomImageForButtonState(3, ControlStateNormal), nullptr);
    // The menu's buttons ask too.
    m_delegate->pictures[7] = home;
    // The like button does not exist until a nimbo brings up the menu, so a picture added for type
    // 7 after the screen was made is still in time.
    appear();
    showNimbo();
    ASSERT_NE(screen->likeButton(), nullptr);
    EXPECT_EQ(screen->likeButton()->imageForState(ControlStateNormal), home);
}

// One checked moment of the animation; rows are collected so the whole timeline can be printed
// next to what was expected.
struct Timing {
    std::string what;
    double t;
    std::string got;
    std::string expected;
};

// Rounding to two decimals absorbs small float errors in animated values, so a strict text
// comparison works: 0.4999 reads as "0.50".
std::string alphaText(float alpha) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", alpha);
    return text;
}

// Follows two phases of 0.2 s each way. On showing, the alphas change while the bar still waits
// below the screen, then the bar slides up; on hiding, it slides down first and the alphas change
// after that.
TEST_F(TrackingScreen, TheMenuFadesThenSlidesInAndOut) {
    auto screen = makeScreen(0x17F, false);
    ASSERT_NE(screen, nullptr);
    appear();
    // Installed before the nimbo starts, so the animation begins at time zero and stays there
    // while showNimbo pumps.
    useManualClock();
    showNimbo();
    auto bar = screen->trackingMenu();
    ASSERT_NE(bar, nullptr);
    // A button's height plus 5 points above and below. With 40-point buttons h is 50, so the bar
    // rests with its top at 518.
    const float h = LKButton::defaultButtonSize() + 10;
    // The bar starts just under the bottom edge of the screen, out of sight.
    EXPECT_EQ(bar->frame(), Rect(0, 568, 320, h));
    // Share, screenshot and like, a x a at y 5.
    ASSERT_EQ(bar->subviews().size(), 3u);
    std::vector<std::string> buttons;
    for (const auto& v : bar->subviews()) {
        auto b = std::dynamic_pointer_cast<LKButton>(v);
        buttons.push_back(std::to_string(b->lkButtonType()) + rectText(b->frame()) + "#" + std::to_string(b->tag()));
    }
    // Each entry is the button type, its frame and its tag. The three spread over the width as
    // left margin 5, centre (320 - 40) / 2 = 140 and right 320 - 40 - 5 = 275.
    EXPECT_EQ(buttons, (std::vector<std::string>{"6(5,5,40,40)#0", "5(140,5,40,40)#0", "7(275,5,40,40)#1234"}));

    std::vector<Timing> rows;
    // Records the row before checking it, and the check does not end the test, so a wrong value
    // still leaves a complete timing table.
    auto row = [&](const std::string& what, const std::string& got, const std::string& expected) {
        rows.push_back({what, m_clock->now() - m_start, got, expected});
        EXPECT_EQ(got, expected) << what << " at " << m_clock->now() - m_start;
    };
    // Reads the position as drawn at this moment, halfway through a slide included. The top is the
    // centre less half the height: with h = 50 a centre of 593 gives "568.0".
    auto barTop = [&] {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", bar->presentationCenter().y - h / 2);
        return std::string(text);
    };
    const float up = 568 - h;
    auto number = [](float v) {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", v);
        return std::string(text);
    };
    row("menu alpha", alphaText(bar->presentationAlpha()), "0.00");
    row("content alpha", alphaText(screen->contentButton()->presentationAlpha()), "1.00");
    // Halfway through the 0.2 s fade; a reading of 0.50 also shows that the fade is linear.
    at(0.1);
    row("menu alpha", alphaText(bar->presentationAlpha()), "0.50");
    row("content alpha", alphaText(screen->contentButton()->presentationAlpha()), "0.50");
    row("menu top", barTop(), "568.0");
    // The fade has just ended and the slide is about to start, so the menu is fully opaque while
    // its top is still at 568.
    at(0.2);
    row("menu alpha", alphaText(bar->presentationAlpha()), "1.00");
    row("help, torch, braces alpha",
        alphaText(screen->helpButton()->presentationAlpha()) + " " + alphaText(screen->flashButton()->presentationAlpha()) +
            " " + alphaText(screen->bracesImageView()->presentationAlpha()),
        "0.00 0.00 0.00");
    row("menu top", barTop(), "568.0");
    at(0.3);
    // 0.1 s into the slide, half of the height has come up: with h = 50 the top is at 543.
    row("menu top", barTop(), number(568 - h / 2));
    at(0.4);
    row("menu top", barTop(), number(up));
    row("scanning circles", alphaText(screen->scanningView()->alpha()), "0.00");
    row("menu model frame", rectText(bar->frame()), rectText({0, up, 320, h}));
    // Well past the end, to show that the bar stays where it stopped.
    at(1.0);
    row("menu top", barTop(), number(up));
    m_window->layoutIfNeeded();
    platform::ui::Toolkit::pump(0.3);
    EXPECT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("tracking_screen") + "/menu_up_scripted.png"));

    // The same nimbo again: nothing starts over.
    m_start = m_clock->now();
    // A different object with the same id: the screen has to compare ids, since comparing pointers
    // would build the menu again.
    screen->setCurrentNimbo(LKNimbo::nimboWithNameAndId("Fair", "nimbo-00007"));
    row("same nimbo: menu kept", screen->trackingMenu() == bar ? "same" : "new", "same");
    row("same nimbo: animating", bar->isAnimating() ? "yes" : "no", "no");

    // The period ends: down in 0.2 s, then a 0.2 s fade, then gone.
    m_tracker->play({camtest::TrackerEventStep{9, nullptr}});
    ASSERT_TRUE(pumpUntil([&] { return screen->currentNimbo() == nullptr; }));
    // Manual time stood still during the pumping, so this is also the instant at which the hiding
    // began.
    m_start = m_clock->now();
    at(0.1);
    // Half of the slide down; with h = 50 the top goes from 518 to 543.
    row("hide: menu top", barTop(), number(up + h / 2));
    at(0.2);
    row("hide: menu top", barTop(), "568.0");
    row("hide: menu alpha", alphaText(bar->presentationAlpha()), "1.00");
    at(0.3);
    row("hide: menu alpha", alphaText(bar->presentationAlpha()), "0.50");
    row("hide: content alpha", alphaText(screen->contentButton()->presentationAlpha()), "0.50");
    at(0.4);
    // The test's own pointer keeps the bar alive, so its missing superview can be read even after
    // the screen has dropped it.
    row("hide: menu", bar->superview() ? "shown" : "removed", "removed");
    row("hide: tracking menu", screen->trackingMenu() ? "kept" : "forgotten", "forgotten");
    row("hide: scanning circles", alphaText(screen->scanningView()->alpha()), "1.00");
    // The braces return to their resting alpha of 0.2, not to 1.
    row("hide: content, braces",
        alphaText(screen->contentButton()->alpha()) + " " + alphaText(screen->bracesImageView()->alpha()), "1.00 0.20");

    std::ostringstream out;
    out << "The tracking menu on the manual clock: what | seconds | got | expected\n";
    for (const auto& r : rows)
        out << (r.got == r.expected ? "ok   " : "FAIL ") << r.what << " | " << alphaText(static_cast<float>(r.t)) << " | "
            << r.got << " | " << r.expected << "\n";
    std::ofstream(platform::ui::testing::screensFolder("tracking_screen") + "/menu_timing.txt") << out.str();
    std::printf("%s", out.str().c_str());
}

TEST_F(TrackingScreen, NoMenuWhileAttachedToTheCameraOrWithoutTrackingButtons) {
    // State 3: an augmentation fills the camera view.
    auto screen = makeScreen(0x17F, false);
    ASSERT_NE(screen, nullptr);
    appear();
    useManualClock();
    showNimbo("nimbo-00007", kLKTrackingAttachedToCamera);
    EXPECT_EQ(screen->trackingMenu(), nullptr);

    // Tracking buttons off: the controls and braces fade out instead, and come back when the nimbo goes.
    screen = makeScreen(0x177, false);
    // The manual clock from the first half is still installed, so this screen's fades also wait
    // for the advances below. Its feature bits are 0x17F without 0x08.
    appear();
    showNimbo();
    EXPECT_EQ(screen->trackingMenu(), nullptr);
    // Exactly the length of the fade, so the alphas below are at their end values.
    m_clock->advance(0.2);
    EXPECT_EQ(screen->contentButton()->alpha(), 0);
    EXPECT_EQ(screen->helpButton()->alpha(), 0);
    EXPECT_EQ(screen->flashButton()->alpha(), 0);
    EXPECT_EQ(screen->bracesImageView()->alpha(), 0);
    EXPECT_EQ(screen->actionGetNimboLikes(), nullptr) << "no like button, no like read";
    m_tracker->play({camtest::TrackerEventStep{9, nullptr}});
    ASSERT_TRUE(pumpUntil([&] { return screen->currentNimbo() == nullptr; }));
    // Longer than the controls need to come back, so the exact timing is not under test here.
    m_clock->advance(0.5);
    EXPECT_EQ(screen->contentButton()->alpha(), 1);
    // Unlike 0 and 1, 0.2 has no exact float form, so this check allows for rounding.
    EXPECT_FLOAT_EQ(screen->bracesImageView()->alpha(), 0.2f);
}

// Runs the same steps with and without a permanent close button, because the layout to restore and
// the effect of a press in other states differ between the two.
TEST_F(TrackingScreen, CloseEndsAFloatingNimboInStateFourAndTheScreenOtherwise) {
    for (bool showsClose : {false, true}) {
        SCOPED_TRACE(showsClose ? "with a close button" : "without a close button");
        auto screen = makeScreen(0x17F, showsClose);
        ASSERT_NE(screen, nullptr);
        appear();
        showNimbo();
        // The delegate is shared by both passes, so the count from the first one has to go.
        m_delegate->closes = 0;
        // The nimbo floats off its picture: state 4; the torch moves to the top centre and the close button shows.
        m_tracker->play({camtest::TrackerEventStep{14, json{{"worldId", "world-1"}, {"nimboId", "nimbo-00007"}}}});
        ASSERT_TRUE(pumpUntil([&] { return m_dm->arTrackingState() == kLKTrackingNimboDetached; }));
        // The same in both passes: in state 4 the close button takes the top left corner, so the
        // torch has to be in the centre even on a screen that started without a close button.
        EXPECT_EQ(screen->flashButton()->frame(), Rect(145, 5, 30, 30));
        EXPECT_EQ(screen->closeButton()->alpha(), 1);
        // Real time for the new layout to reach the display, since the click below goes to a
        // position on the screen.
        platform::ui::Toolkit::pump(0.4);
        // Empties the log, so that a stop found afterwards can only come from the click.
        m_tracker->clearCalls();
        // A real click on the close button ends the floating nimbo, not the screen.
        clickOn(*screen->closeButton());
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto calls = m_tracker->calls();
                return std::find(calls.begin(), calls.end(), "stopDetachedNimbo") != calls.end();
            },
            10));
        EXPECT_EQ(m_delegate->closes, 0);
        // The layout of the screen's start comes back.
        EXPECT_EQ(screen->flashButton()->frame(), showsClose ? Rect(145, 5, 30, 30) : Rect(5, 5, 30, 30));
        // Without a close button of its own the screen hides it again, so it goes back to alpha 0.
        EXPECT_EQ(screen->closeButton()->alpha(), showsClose ? 1 : 0);

        // Outside state 4: the screen closes, only when it has a close button.
        m_dm->setArTrackingState(kLKTrackingSearching);
        m_tracker->clearCalls();
        // Calls the handler directly, because in one pass the button is hidden and could not be
        // clicked. The result is there at once, so no waiting is needed.
        screen->buttonPressed(*screen->closeButton());
        EXPECT_EQ(m_delegate->closes, showsClose ? 1 : 0);
        const auto calls = m_tracker->calls();
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "stopDetachedNimbo"), calls.end());
    }
}

TEST_F(TrackingScreen, TheTorchTogglesOffOnAndAutomaticToOff) {
    auto screen = makeScreen(0x17F, false);
    ASSERT_NE(screen, nullptr);
    appear();
    struct Step {
        int before;
        int after;
        bool selected;
    };
    // Pairs the mode before a click with the mode after it. Only 0 leads to 1; both 1 and the
    // automatic mode 2 lead to 0, so an automatic torch needs two clicks to be switched on.
    for (const Step& step : {Step{0, 1, true}, Step{1, 0, false}, Step{2, 0, false}}) {
        SCOPED_TRACE(step.before);
        // Changed behind the screen's back, which works because the screen reads the mode from the
        // torch when the button is pressed.
        m_torch->mode = step.before;
        m_torch->calls.clear();
        clickOn(*screen->flashButton());
        ASSERT_TRUE(waitUntil([&] { return !m_torch->calls.empty(); }, 10));
        EXPECT_EQ(m_torch->mode, step.after);
        // The order matters as much as the calls: the mode is set between taking the lock and
        // giving it back.
        EXPECT_EQ(m_torch->calls, (std::vector<std::string>{"lock", "set " + std::to_string(step.after), "unlock"}));
        EXPECT_EQ(screen->flashButton()->isSelected(), step.selected);
    }
    // Appearing with the torch on marks the button; the camera's stop turns it off.
    m_torch->mode = 1;
    // Leaving and coming back makes the screen read the torch again, so the selected state follows
    // a mode it did not set itself.
    screen->viewWillDisappear(false);
    screen->viewWillAppear(false);
    EXPECT_TRUE(screen->flashButton()->isSelected());
    screen->stopService();
    EXPECT_FALSE(screen->flashButton()->isSelected());
    // The content button goes to the delegate.
    clickOn(*screen->contentButton());
    ASSERT_TRUE(waitUntil([&] { return m_delegate->contentPresses == 1; }, 10));

    // No torch on the camera: no button and no toggling.
    screen = makeScreen(0x17F, false, false);
    // makeScreen has replaced the torch object, so this clears the log of the new one; whatever
    // appears afterwards comes from the toggle.
    m_torch->calls.clear();
    // Called directly, since without a torch there is no button to click.
    screen->toggleTorch();
    EXPECT_TRUE(m_torch->calls.empty());
}

TEST_F(TrackingScreen, TheFlashLeadsToTheScreenshotScreen) {
    auto screen = makeScreen(0x17F, false);
    ASSERT_NE(screen, nullptr);
    appear();
    // The camera's picture is there before the shot.
    ASSERT_TRUE(pumpUntil([&] { return screen->getCameraFrame() != nullptr; }));
    showNimbo();
    useManualClock();
    // The menu began its animation before the manual clock was installed; half a second covers its
    // full 0.4 s, so it is at rest when the shot is taken.
    m_clock->advance(0.5);
    ASSERT_NE(screen->trackingMenu(), nullptr);
    // The second of share, screenshot and like; the type check below guards against a changed
    // order.
    auto shutter = std::dynamic_pointer_cast<LKButton>(screen->trackingMenu()->subviews()[1]);
    ASSERT_EQ(shutter->lkButtonType(), 5);
    // Taken before the shot, because the screenshot screen has to receive the ids of that moment
    // even though the service stops.
    const auto eventIds = screen->allTriggerEventIDs();
    ASSERT_EQ(eventIds.size(), 1u);

    m_start = m_clock->now();
    // Pressed directly rather than clicked, so that the flash begins exactly at m_start.
    screen->trackingButtonPressed(*shutter);
    EXPECT_FALSE(screen->isRunning()) << "the service stops for the shot";
    EXPECT_FALSE(screen->okToStart());
    // The white flash over everything: up in 0.25 s, down in 0.25 s, then the screenshot screen without animation.
    const auto top = screen->view()->subviews().back(); // a copy: the flash leaves the list it is read from
    EXPECT_EQ(top->backgroundColor(), Color::whiteColor());
    EXPECT_EQ(top->frame(), Rect(0, 0, 320, 568));
    at(0.125);
    // Half of the rise: 0.125 s of 0.25 s. The small tolerance allows for float error in the
    // times.
    EXPECT_NEAR(top->presentationAlpha(), 0.5, 0.02);
    EXPECT_EQ(screen->presentedViewController(), nullptr);
    at(0.25);
    EXPECT_NEAR(top->presentationAlpha(), 1, 0.02);
    at(0.375);
    EXPECT_NEAR(top->presentationAlpha(), 0.5, 0.02);
    EXPECT_EQ(screen->presentedViewController(), nullptr);
    at(0.5);
    // The last step of the clock both removes the flash and presents the next screen; with no
    // presentation animation, the new controller can be read straight away.
    EXPECT_EQ(top->superview(), nullptr) << "the flash is gone";
    auto shot = std::dynamic_pointer_cast<LMScreenshotController>(screen->presentedViewController());
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot, screen->screenshotController());
    ASSERT_NE(shot->screenshot, nullptr);
    EXPECT_EQ(shot->screenshot->orientation(), ImageOrientation::Right) << "portrait";
    EXPECT_EQ(shot->triggerEventIDs, eventIds);
    EXPECT_EQ(shot->dataManager, m_dm);
    EXPECT_FALSE(screen->isRunning()) << "stays off while the screenshot screen shows";

    // Done: dismissed, and the camera runs again.
    screen->screenshotControllerDidFinish(*shot);
    // The test still holds the screenshot controller itself, so the checks below are about what
    // the screen has let go of.
    EXPECT_EQ(screen->presentedViewController(), nullptr);
    EXPECT_EQ(screen->screenshotController(), nullptr);
    EXPECT_TRUE(screen->isRunning());
}

TEST_F(TrackingScreen, ScreenshotOrientationFollowsTheDeviceThenTheInterface) {
    struct Row {
        int device;
        int interface;
        ImageOrientation expected;
    };
    // Device values 1 to 4 decide alone. The others used here, 0, 5 and 6, fall back to the
    // interface: {5, 2} gives Left from the interface's 2. The landscape numbers cross between the
    // two, as device 3 and interface 4 both give Up; with neither known, as in {0, 0}, the result
    // is Up.
    const Row rows[] = {{1, 1, ImageOrientation::Right}, {2, 1, ImageOrientation::Left}, {3, 1, ImageOrientation::Up},
                        {4, 1, ImageOrientation::Down},  {0, 1, ImageOrientation::Right}, {5, 2, ImageOrientation::Left},
                        {6, 4, ImageOrientation::Up},    {0, 3, ImageOrientation::Down},  {0, 0, ImageOrientation::Up}};
    for (const Row& row : rows)
        EXPECT_EQ(LMTrackingController::screenshotOrientation(row.device, row.interface), row.expected)
            << row.device << " " << row.interface;
}

// Presses share twice on the same nimbo, changing only its owner in between, so the owner is what
// selects the chooser or the alert. The rest follows the alert through a choice and then through a
// loss of focus.
TEST_F(TrackingScreen, AGuestSharingTheirOwnNimboIsAskedToJoin) {
    auto screen = makeScreen(0x17F, false);
    ASSERT_NE(screen, nullptr);
    appear();
    auto guest = LKUser::userWithUuidUserName("8c7a6b5e-0000-4000-8000-000000000002", "guest-7");
    guest->setLocalType(kLKUserGuest);
    m_dm->setLocalUser(guest);
    // A precondition: the join alert is for users who are not registered, so a registered state
    // would make the second half meaningless.
    ASSERT_NE(m_dm->loginState(), kLKLoginStateRegistered);
    auto nimbo = showNimbo();
    // No manual clock here, so the menu gets real time to slide in.
    platform::ui::Toolkit::pump(0.5);
    auto share = std::dynamic_pointer_cast<LKButton>(screen->trackingMenu()->subviews()[0]);
    ASSERT_EQ(share->lkButtonType(), 6);

    // Someone else's nimbo: the channel's share chooser.
    screen->trackingButtonPressed(*share);
    EXPECT_EQ(screen->registerAlertView(), nullptr);
    EXPECT_EQ(screen->shareChannelUtility()->channelId(), "channel-00005");
    // Closes the chooser, so the next press starts with nothing open.
    screen->shareChannelUtility()->cancel();

    // Their own: the join alert; "Join" leads to the log-in screen in a navigation controller.
    screen->currentNimbo()->owner = "guest-7";
    // The nimbo's owner now equals the local user's name, "guest-7", which makes it the guest's
    // own.
    screen->trackingButtonPressed(*share);
    auto alert = screen->registerAlertView();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->title(), LMBlockFeatureAlertView::titleForType(1));
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "Join"}));
    // "Join" clicked for real on the alert's own window.
    ASSERT_NE(alert->controller(), nullptr);
    // The alert lives in a window of its own, so its buttons are found through its controller and
    // not in the test's window.
    const auto& choices = alert->controller()->alert()->actionButtons();
    ASSERT_EQ(choices.size(), 2u);
    // The button can be clicked only once it has a position on the display, so this repeats until
    // its centre can be turned into a screen point.
    ASSERT_TRUE(waitUntil(
        [&] {
            int x = 0, y = 0;
            const Rect b = choices[1]->bounds();
            return platform::ui::testing::screenPointOf(*alert->alertWindow(), *choices[1], {b.midX(), b.midY()}, x, y);
        },
        10));
    trackingtest::clickOn(*m_display, *alert->alertWindow(), *choices[1]);
    // The alert is forgotten after the choice has been handled, so the log-in screen can be
    // checked right after this wait.
    ASSERT_TRUE(waitUntil([&] { return screen->registerAlertView() == nullptr; }, 10));
    EXPECT_FALSE(alert->isVisible());
    auto navigation = std::dynamic_pointer_cast<NavigationController>(screen->presentedViewController());
    ASSERT_NE(navigation, nullptr);
    auto login = std::dynamic_pointer_cast<LMLoginViewController>(navigation->topViewController());
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login, screen->loginViewController());
    // The log-in screen holds its delegate weakly, so it does not keep the tracking screen alive.
    EXPECT_EQ(login->delegate.lock(), screen);
    EXPECT_FALSE(screen->isRunning()) << "the log-in screen takes the focus";
    // The log-in screen's end: dismissed, its delegate cleared, forgotten; the camera runs again.
    login->delegate.lock()->loginViewControllerDidFinishWithUser(*login, guest);
    EXPECT_EQ(screen->presentedViewController(), nullptr);
    EXPECT_EQ(screen->loginViewController(), nullptr);
    // The tracking screen still exists here, so an expired pointer proves that the delegate was
    // cleared on purpose.
    EXPECT_TRUE(login->delegate.expired());
    EXPECT_TRUE(screen->isRunning());

    // Losing the focus takes a showing alert away, without a choice.
    screen->viewWillAppear(false);
    // The user is still a guest and the nimbo still theirs, so the same press brings up a new
    // alert.
    screen->trackingButtonPressed(*share);
    alert = screen->registerAlertView();
    ASSERT_NE(alert, nullptr);
    screen->viewWillDisappear(false);
    EXPECT_EQ(screen->registerAlertView(), nullptr);
    EXPECT_FALSE(alert->isVisible());
    EXPECT_EQ(screen->presentedViewController(), nullptr) << "no log-in screen without a choice";
}

TEST_F(TrackingScreen, TheSplashFadesAndTheFirstLaunchHelpAndHintsGiveWay) {
    // Stored before the screen is made, so that it starts up as on a first launch.
    LMSettings::setIsNotFirstLaunch(false);
    auto screen = makeScreen(0x17F, false);
    ASSERT_NE(screen, nullptr);
    appear();
    useManualClock();
    // Disabled first, so that the end of the splash visibly has to enable the controls again.
    screen->enableUI(false);
    EXPECT_FALSE(screen->contentButton()->isEnabled());

    // The splash picture fades over the screen, then goes; the first launch's tip gives the controls back.
    auto splash = std::make_shared<View>(Rect(0, 0, 320, 568));
    int calls = 0;
    bool finished = false;
    // The completion writes to locals by reference, so the fade has to end before the test does;
    // at(0.5) below completes it.
    screen->fadeFromSplashViewOverDurationWithCompletion(splash, 0.5, [&](bool f) {
        finished = f;
        ++calls;
    });
    EXPECT_EQ(screen->splashView(), splash);
    EXPECT_EQ(splash->superview(), screen->view().get());
    at(0.25);
    EXPECT_NEAR(splash->presentationAlpha(), 0.5, 0.02);
    // Halfway through, the completion must not have run yet; the count later shows that it ran
    // just once.
    EXPECT_EQ(calls, 0);
    at(0.5);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(splash->superview(), nullptr);
    EXPECT_EQ(screen->splashView(), nullptr);
    for (const auto& button : {screen->contentButton(), screen->flashButton(), screen->helpButton()})
        EXPECT_TRUE(button->isEnabled());

    // The help page's end: the guide counts as seen, the controls work.
    screen->enableUI(false);
    // Called as the guide manager would on closing the page; the first-launch setting is written
    // as well as the screen's own flag.
    screen->userGuideManagerDidDismissHelpPage();
    EXPECT_TRUE(screen->firstTimeGuideDismissed());
    EXPECT_TRUE(LMSettings::isNotFirstLaunch());
    EXPECT_TRUE(screen->contentButton()->isEnabled());

    // A real click on the help button: a disclosure bubble beside each of the four controls (PNG). They give way to
    // a nimbo that starts.
    clickOn(*screen->helpButton());
    ASSERT_TRUE(waitUntil([&] { return screen->hintBubbleManager()->isShowingHintBubbles(); }, 10));
    // Opening the bubbles runs on the manual clock, so it needs this step to finish before they
    // are counted and drawn.
    m_clock->advance(0.5);
    EXPECT_EQ(screen->hintBubbleManager()->disclosureBubbles().size(), 4u);
    m_window->layoutIfNeeded();
    Toolkit::pump(0.3);
    EXPECT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("tracking_screen") + "/hints.png"));
    // Showing a nimbo here checks that the menu takes over from open hints without the user
    // closing them.
    showNimbo();
    m_clock->advance(0.5);
    EXPECT_FALSE(screen->hintBubbleManager()->isShowingHintBubbles());
}

TEST_F(TrackingScreen, AnAugmentationFillingTheCameraViewHidesTheControlsUntilItLetsGo) {
    auto screen = makeScreen(0x17F, false);
    ASSERT_NE(screen, nullptr);
    appear();
    useManualClock();
    // Reads the alphas as drawn, in the order help, content, torch, braces, so one string shows a
    // control that did not follow the rest.
    auto alphas = [&] {
        std::string text;
        for (const auto& view : {std::shared_ptr<View>(screen->helpButton()), std::shared_ptr<View>(screen->contentButton()),
                                 std::shared_ptr<View>(screen->flashButton()), std::shared_ptr<View>(screen->bracesImageView())})
            text += alphaText(view->presentationAlpha()) + " ";
        return text;
    };
    // Attached to the camera: state 3, everything fades over the transition's 0.33 s.
    m_tracker->play({camtest::AugmentationEventStep{4, "link-a", 1, nullptr}});
    ASSERT_TRUE(pumpUntil([&] { return m_dm->arTrackingState() == kLKTrackingAttachedToCamera; }));
    // Just over the 0.33 s of the transition, so the fade is complete.
    m_clock->advance(0.4);
    EXPECT_EQ(alphas(), "0.00 0.00 0.00 0.00 ");
    // Let go with no menu up: the controls and braces come back.
    m_tracker->play({camtest::AugmentationEventStep{18, "link-a", 1, nullptr}});
    // The model alpha becomes 1 as soon as the fade back begins, although manual time stands
    // still. It marks the start; the advance below then lets the drawn alphas catch up.
    ASSERT_TRUE(pumpUntil([&] { return screen->helpButton()->alpha() == 1; }));
    m_clock->advance(0.4);
    EXPECT_EQ(alphas(), "1.00 1.00 1.00 0.20 ");
}

// The default torch is the capture object's: a camera with a flash control, switched while it streams, off when it
// stops.
TEST(TrackingScreenTorch, TheCaptureObjectsTorchSwitchesTheCamerasFlashControl) {
    // A fake camera with one pixel format and a flash control, enough for the real source to start
    // streaming without hardware.
    platform::media::testing::FakeV4L2Io::Config config;
    config.formats = {V4L2_PIX_FMT_NV12};
    config.torch = true;
    // The source and the test share this object, so the mode can be checked both through the torch
    // and on the device itself.
    auto io = std::make_shared<platform::media::testing::FakeV4L2Io>(config);
    auto capture = LMAVCapture::create(platform::media::CaptureDevice::deviceWithSourceFactory(
        "/dev/video7", platform::media::MediaType::Video,
        [io] { return std::make_shared<platform::media::V4L2Source>("/dev/video7", io); }));
    LMCaptureTorch torch(capture);
    // Before the camera streams the torch reads as off.
    EXPECT_EQ(torch.torchMode(), 0);
    ASSERT_TRUE(capture->start());
    // Streaming once the first frame is in.
    ASSERT_TRUE(pumpUntil([&] { return capture->isRunning() && capture->lastVideoSampleBuffer() != nullptr; }));
    EXPECT_TRUE(torch.hasFlash());
    torch.setTorchMode(1);
    EXPECT_EQ(torch.torchMode(), 1);
    // Shows that the mode reached the device's LED control and was not only remembered by the
    // torch object.
    EXPECT_EQ(io->torchMode(), V4L2_FLASH_LED_MODE_TORCH);
    torch.setTorchMode(0);
    EXPECT_EQ(torch.torchMode(), 0);
    EXPECT_EQ(io->torchMode(), V4L2_FLASH_LED_MODE_NONE);
    // Switched on again right before the stop, since otherwise an off torch afterwards would prove
    // nothing.
    torch.setTorchMode(1);
    capture->stop();
    ASSERT_TRUE(pumpUntil([&] { return !capture->isRunning(); }));
    EXPECT_EQ(torch.torchMode(), 0) << "the torch goes off with the camera";
    // This test has no fixture, so it cleans up the capture session itself.
    capture->cleanupSession();
}

} // namespace
