// The camera screen's like against the local content service, on a display of the test's own: a nimbo shown by a
// scripted tracker brings the menu up (PNG), a real click on the like button sends one like, the HUD says so, the
// fresh like details select the button, and a second click sends nothing. A like the service refuses shows the
// problem and leaves the button as it was.

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Camera/testsupport/scriptedcameratracker.h"
#include "Kit/LumoraKit/Controllers/Tracking/lmtrackingcontroller.h"
#include "Kit/LumoraKit/Controllers/Tracking/testsupport/trackingscreentesting.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/Models/lmlikedetails.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

namespace {

using platform::testing::pumpUntil;
using namespace platform::ui;

// Only the answers the base leaves without a default are written out, both empty, since these
// tests press neither the content nor the close button. Pictures for the buttons fall back to the
// kit's own.
class LikeScreenDelegate : public LMTrackingControllerDelegate {
public:
    void trackingControllerDidPressContentButton(LMTrackingController&) override {}
    void mainControllerDidClose(LKMainController&) override {}
};

// Each test gets a screen on a real window, driven by a scripted tracker and a generated camera
// picture, while likes go to the content service of the base fixture. The state that outlives a
// test, such as the feature bits, is put back in TearDown.
class TrackingScreenLikes : public lmactionstest::DataActionsTest {
protected:
    void SetUp() override {
        std::string error;
        m_display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        DataActionsTest::SetUp();
        useDrawnKitResources();
        // 0x17F is 0x100 + 0x7F, which sets all eight bits named in LKTrackingFeature, the
        // scanning animation included. It has to be set before the screen is made, because the
        // bits decide which controls exist.
        LKDataManager::setEnabledFeatures(0x17F);
        m_capture = LMAVCapture::create(platform::media::CaptureDevice::deviceWithSourceFactory(
            "grey-camera", platform::media::MediaType::Video,
            [] { return std::make_shared<platform::media::testing::GreyCameraSource>(120, 0.02); }));
        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
        LKMainControllerServices services{m_dataManager, m_scripted, m_capture, nullptr, nullptr};
        m_screen = LMTrackingController::trackingControllerWithDelegateAndShowingCloseButton(m_delegate, false, services);
        ASSERT_NE(m_screen, nullptr);
        // The view is put into the window by hand, so the appearance calls are made by hand too,
        // will before did.
        m_window->addSubview(m_screen->view());
        m_window->layoutIfNeeded();
        m_screen->viewWillAppear(false);
        m_screen->viewDidAppear(false);
        // Lets the screen's own happenings request end first, so that it is not still running when
        // showNimbo sets its list.
        ASSERT_TRUE(pumpUntil([&] { return m_screen->getHappeningsAction() == nullptr; }));
    }
    // Runs even when an ASSERT cut SetUp short, hence the null checks on the window and the
    // capture.
    void TearDown() override {
        trackingtest::takeDown(m_screen);
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        if (m_capture)
            m_capture->cleanupSession();
        m_capture.reset();
        // The bits are static and would carry over into the next test. 0xFF leaves out 0x100, the
        // scanning animation.
        LKDataManager::setEnabledFeatures(0xFF);
        DataActionsTest::TearDown();
    }
    // A seeded nimbo of the service, shown by the script; the menu up once its slide is over.
    std::shared_ptr<LKNimbo> showNimbo(const std::string& id) {
        auto nimbo = trackingtest::nearbyNimbo(id);
        // The happenings hold the nimbo before the script reports its id, and the world is found
        // before the nimbo starts.
        m_screen->setHappenings({nimbo});
        m_scripted->play(trackingtest::worldFoundScript());
        m_scripted->play(trackingtest::nimboStartedScript(id));
        EXPECT_TRUE(pumpUntil([&] { return m_screen->currentNimbo() != nullptr; }));
        // The menu rests one button plus 10 above the bottom of the 568 high window; with a button
        // size of 50, for example, up would be 508.
        const float up = 568 - (LKButton::defaultButtonSize() + 10);
        // These are EXPECTs because gtest's ASSERTs need a function returning void; a failure here
        // is recorded and the test goes on.
        EXPECT_TRUE(waitUntil(
            [&] {
                auto bar = m_screen->trackingMenu();
                // The bar is fetched anew on each pass as it may still be null, and it must be
                // both in place and at rest, or a click could miss a moving button.
                return bar && bar->frame().y() == up && !bar->isAnimating();
            },
            10));
        // The tests read likeDetails straight after this, so the likes request must be over.
        EXPECT_TRUE(pumpUntil([&] { return m_screen->actionGetNimboLikes() == nullptr; }));
        return nimbo;
    }
    void clickOn(const View& view) { trackingtest::clickOn(*m_display, *m_window, view); }
    void png(const std::string& name) {
        m_window->layoutIfNeeded();
        Toolkit::pump(0.3);
        // Checks that the picture could be written; its content is not compared with anything.
        EXPECT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("tracking_screen") + "/" + name));
    }

    platform::ui::testing::VirtualDisplay* m_display = nullptr;
    std::shared_ptr<camtest::ScriptedCameraTracker> m_scripted = std::make_shared<camtest::ScriptedCameraTracker>();
    std::shared_ptr<LMAVCapture> m_capture;
    std::shared_ptr<Window> m_window;
    // The screen holds its delegate weakly, so the fixture has to own it.
    std::shared_ptr<LikeScreenDelegate> m_delegate = std::make_shared<LikeScreenDelegate>();
    std::shared_ptr<LMTrackingController> m_screen;
};

TEST_F(TrackingScreenLikes, ALikeSelectsTheButtonAndNoSecondLikeFollows) {
    const std::string id = "nimbo-00007";
    showNimbo(id);
    // This user has not liked it yet: the button takes touches.
    auto like = m_screen->likeButton();
    ASSERT_NE(like, nullptr);
    EXPECT_FALSE(like->isSelected());
    EXPECT_TRUE(like->isUserInteractionEnabled());
    ASSERT_NE(m_screen->currentNimbo()->likeDetails(), nullptr) << "the first read's details are kept";
    EXPECT_FALSE(m_screen->currentNimbo()->likeDetails()->likedByUser);
    // A copy of the number, so the later comparison does not depend on details that have since
    // been refreshed.
    const auto before = m_screen->currentNimbo()->likeDetails()->numberOfLikes;
    png("menu_up.png");

    // Drops the requests made while the nimbo was brought up, so the counts below start at the
    // click.
    content().clearRequestLog();
    clickOn(*like);
    ASSERT_TRUE(waitUntil([&] { return m_screen->hudView() != nullptr; }, 10));
    EXPECT_EQ(m_screen->hudView()->textView()->text(), "Liking Nimbo...");
    // The result is kept rather than asserted at once, so that a failure can first report the
    // requests and the state of both actions.
    const bool selected = pumpUntil([&] { return like->isSelected(); });
    if (!selected) {
        for (const auto& r : content().requestLog())
            ADD_FAILURE() << r.method << " " << r.path << " " << r.status;
        // Prints 1 or 0 for likedByUser and -1 when there are no details at all.
        ADD_FAILURE() << "details " << (m_screen->currentNimbo()->likeDetails() ? m_screen->currentNimbo()->likeDetails()->likedByUser : -1)
                      << " action " << (m_screen->actionLikeNimbo() != nullptr) << " likes " << (m_screen->actionGetNimboLikes() != nullptr)
                      << " hud " << m_screen->hudView()->completionTextView()->text();
    }
    ASSERT_TRUE(selected) << "the fresh details never selected the button";
    EXPECT_FALSE(like->isUserInteractionEnabled());
    EXPECT_EQ(m_screen->hudView()->completionTextView()->text(), "Liked Nimbo!");
    EXPECT_TRUE(m_screen->currentNimbo()->likeDetails()->likedByUser);
    EXPECT_EQ(m_screen->currentNimbo()->likeDetails()->numberOfLikes, before + 1);
    EXPECT_EQ(requestsTo("/nimbo/like"), 1u);
    EXPECT_EQ(lastRequestTo("/nimbo/like").status, 200);
    png("liked.png");

    // A second click reaches nothing: no request, no HUD.
    auto hud = m_screen->hudView();
    clickOn(*like);
    // Nothing is expected to happen, so there is no condition to wait for: the click gets a fixed
    // time to take effect, then any running action is let finish before counting.
    Toolkit::pump(0.5);
    EXPECT_TRUE(pumpUntil([&] { return m_dataManager->runningActionCount() == 0; }));
    EXPECT_EQ(requestsTo("/nimbo/like"), 1u);
    // Compares pointers, so even a new HUD with the same text would fail.
    EXPECT_EQ(m_screen->hudView(), hud);
    EXPECT_EQ(m_screen->actionLikeNimbo(), nullptr);

    // Nor does a second like asked for while the first still runs.
    content().clearRequestLog();
    auto other = trackingtest::nearbyNimbo("nimbo-00008");
    // Both calls come without pumping in between, so the second meets the first still under way.
    // The log was cleared just before, so the single request counted below belongs to this pair
    // and not to the earlier click.
    m_screen->likeNimbo(other);
    m_screen->likeNimbo(other);
    ASSERT_TRUE(pumpUntil([&] { return m_screen->actionLikeNimbo() == nullptr; }));
    EXPECT_TRUE(pumpUntil([&] { return m_dataManager->runningActionCount() == 0; }));
    EXPECT_EQ(requestsTo("/nimbo/like"), 1u);
}

TEST_F(TrackingScreenLikes, ARefusedLikeShowsTheProblemAndLeavesTheButton) {
    showNimbo("nimbo-00007");
    auto like = m_screen->likeButton();
    ASSERT_NE(like, nullptr);
    // Set after the nimbo is up and for the like path alone, so the likes read in showNimbo is
    // answered as usual.
    content().answer503("/nimbo/like", -1);
    clickOn(*like);
    // The HUD must be awaited first: actionLikeNimbo is also null before the click is handled, and
    // the next wait would then pass at once.
    ASSERT_TRUE(waitUntil([&] { return m_screen->hudView() != nullptr; }, 10));
    ASSERT_TRUE(pumpUntil([&] { return m_screen->actionLikeNimbo() == nullptr; }));
    EXPECT_EQ(m_screen->hudView()->completionTextView()->text(), "There was a problem liking the Nimbo. Please try again");
    EXPECT_FALSE(like->isSelected());
    // The button keeps taking touches, so the user can follow the message and try again.
    EXPECT_TRUE(like->isUserInteractionEnabled());
    EXPECT_FALSE(m_screen->currentNimbo()->likeDetails()->likedByUser);
    content().clearControls();
}

} // namespace
