// The placement and details steps on the real engine and the local content service, on a display of the test's own:
// a picture trained as the capture step trains it, an overlay uploaded by the user, injected pan
// and pinch that move the drawn overlay (pictures before and after), Next's one trigger upload and Finish's one
// add-nimbo with the replacement overlay, the trigger, the three anchors and the channel.

#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimbodetailsviewcontroller.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmplaceaccessorycontroller.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/testsupport/createflowservice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/lmsettingsview.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmconvertlocalnimbosmanager.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "platform/ui/testsupport/waituntil.h"
#include "platform/ui/window.h"
#include "tools/modelbuilder/picturefile.h"

using platform::ui::testing::waitUntil;

namespace {

using platform::ui::Point;
using platform::ui::TouchPhase;

using lmaddnimbotest::anchorText;
using lmaddnimbotest::Colour;
using lmaddnimbotest::colourIn;
using lmaddnimbotest::colourOnceDrawn;

class PlacementOnEngine : public lmaddnimbotest::CreateFlowService, public LMPlaceAccessoryControllerDelegate {
protected:
    void TearDown() override {
        if (m_step && m_step->trackingView())
            m_step->trackingView()->close();
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        m_navigation.reset();
        m_step.reset();
        LMConvertLocalNimbosManager::sharedManager()->stop();
        CreateFlowService::TearDown();
    }
    void placeAccessoryControllerDidFinishWithResult(platform::ui::ViewController&, int result) override {
        results.push_back(result);
    }
    // A finger stream in window points, with main turned between events so that frames are drawn meanwhile.
    void touch(TouchPhase phase, Point at, int finger) {
        m_window->sendTouch(phase, at, m_time += 0.03, finger);
        platform::ui::Toolkit::pump(0.03);
    }
    std::shared_ptr<platform::ui::Image> screen() { return m_step->view()->snapshot(); }

    std::shared_ptr<platform::ui::Window> m_window;
    std::shared_ptr<LMPlaceAccessoryController> m_step;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::vector<int> results;
    double m_time = 10;
};

TEST_F(PlacementOnEngine, PanAndPinchMoveTheOverlayNextUploadsOnceAndFinishPublishesOnce) {
    if (!m_tracker->graphicsContext()) {
        const char* required = std::getenv("LUMORA_REQUIRE_GL");
        if (required && std::string(required) == "1")
            FAIL() << "no GL context";
        GTEST_SKIP() << "no GL context";
    }
    // The user's channel and an overlay of the user's on the service.
    ASSERT_TRUE(run(LMActionCreateChannel::create("Posters", kLKChannelPublic, nullptr, std::nullopt, m_outcome)))
        << m_outcome->error.value_or("");
    const std::string channelId = *(*resultAs<std::shared_ptr<LKChannel>>())->uuid;
    const auto sticker = lumora::contentservice::overlayPicture(192, 144, 2);
    std::vector<std::uint8_t> rgba;
    for (std::size_t i = 0; i < sticker.size(); i += 3)
        rgba.insert(rgba.end(), {sticker[i], sticker[i + 1], sticker[i + 2], 255});
    auto stickerImage = platform::ui::Image::fromPremultipliedRGBA(rgba.data(), 192, 144, 192 * 4, false);
    ASSERT_TRUE(run(LKActionAddOverlay::createWithImage(stickerImage, "Sticker", false, m_outcome)))
        << m_outcome->error.value_or("");
    const auto overlay = *resultAs<std::shared_ptr<LKOverlay>>();
    ASSERT_TRUE(overlay && overlay->uuid);
    // The capture step's part: the picture trained from a camera frame, drawn as the background.
    auto record = std::make_shared<LMAddNimboDetails>();
    const auto picture = lumora::tools::loadGreyPicture(LUMORA_DEMO_PICTURE);
    const auto frame = frameShowing(picture, 0.8, 64, 48);
    m_tracker->setTrainingCropRect(frame.box);
    const TrackerImage trained =
        m_tracker->setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(frame.colour, frame.grey, 1, false, true);
    ASSERT_FALSE(trained.pixels.empty());
    record->setTrainingImage(imageOf(trained));
    // The capture step left the engine running.
    m_tracker->startTracking();
    record->setOverlay(overlay);

    // The step as the capture step presents it.
    LMAddNimboServices services;
    services.dataManager = m_dm;
    m_step = std::make_shared<LMPlaceAccessoryController>(services);
    m_step->addNimboDetails = record;
    auto holdDelegate = std::shared_ptr<LMPlaceAccessoryControllerDelegate>(this, [](auto*) {});
    m_step->delegate = holdDelegate;
    m_window = std::make_shared<platform::ui::Window>(platform::ui::Rect(0, 0, 320, 568));
    auto presenter = std::make_shared<platform::ui::ViewController>();
    m_window->setRootViewController(presenter);
    ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    m_navigation = std::make_shared<NoAutorotateNavigationController>(m_step);
    presenter->presentViewController(m_navigation, false);
    ASSERT_TRUE(waitUntil([&] { return m_step->augmentationStarted(); }, 30))
        << "the overlay's augmentation started; tracker mode " << m_tracker->trackerMode() << ", running "
        << m_tracker->isRunning() << ", has data " << m_tracker->overlayStore().hasData(*overlay->uuid);
    EXPECT_FALSE(m_step->controlView()->isHidden());
    // The overlay fades in; then it stands still.
    Colour before;
    ASSERT_TRUE(waitUntil(
        [&] {
            const Colour now = colourIn(*screen());
            const bool settled = now.count > 400 && std::abs(now.count - before.count) < 20;
            before = now;
            return settled;
        },
        20));
    const std::string folder = platform::ui::testing::screensFolder("create");
    EXPECT_TRUE(m_window->screenshotToPng(folder + "/placement-window.png"));
    auto first = screen();
    EXPECT_TRUE(first->writePNG(folder + "/placement-before.png"));
    const auto anchorsBefore = m_tracker->getFixedAugmentationAnchorPointsServerUnits();
    ASSERT_EQ(anchorsBefore.size(), 3u);

    // A one-finger pan from the overlay's middle, 50 points right and 40 down.
    const auto root = m_step->view();
    const Point start = root->convertPointToView(before.centre(), nullptr);
    touch(TouchPhase::Began, start, 0);
    for (int i = 1; i <= 10; ++i)
        touch(TouchPhase::Moved, {start.x + 5.0f * i, start.y + 4.0f * i}, 0);
    touch(TouchPhase::Ended, {start.x + 50, start.y + 40}, 0);
    const Colour moved =
        colourOnceDrawn([&] { return screen(); },
                        [&](const Colour& c) {
                            return c.centre().x - before.centre().x > 15 && c.centre().y - before.centre().y > 10;
                        });
    EXPECT_TRUE(screen()->writePNG(folder + "/placement-panned.png"));
    EXPECT_GT(moved.centre().x - before.centre().x, 15) << "moved right";
    EXPECT_GT(moved.centre().y - before.centre().y, 10) << "moved down";

    // A two-finger pinch about the overlay's new middle, the fingers 40 points apart going to 80.
    const Point middle = root->convertPointToView(moved.centre(), nullptr);
    touch(TouchPhase::Began, {middle.x - 20, middle.y}, 0);
    touch(TouchPhase::Began, {middle.x + 20, middle.y}, 1);
    for (int i = 1; i <= 10; ++i) {
        touch(TouchPhase::Moved, {middle.x - 20 - 2.0f * i, middle.y}, 0);
        touch(TouchPhase::Moved, {middle.x + 20 + 2.0f * i, middle.y}, 1);
    }
    touch(TouchPhase::Ended, {middle.x + 40, middle.y}, 1);
    touch(TouchPhase::Ended, {middle.x - 40, middle.y}, 0);
    const Colour pinched =
        colourOnceDrawn([&] { return screen(); }, [&](const Colour& c) { return c.width() > moved.width() * 1.3f; });
    EXPECT_TRUE(screen()->writePNG(folder + "/placement-pinched.png"));
    EXPECT_GT(pinched.width(), moved.width() * 1.3f) << "grew with the pinch";
    const auto anchorsAfter = m_tracker->getFixedAugmentationAnchorPointsServerUnits();
    ASSERT_EQ(anchorsAfter.size(), 3u);
    EXPECT_NE(anchorsAfter, anchorsBefore);

    // Next: the anchors stored, the picture uploaded once, the details pushed.
    const Point next = m_step->addNimboButton()->convertPointToView(
        {m_step->addNimboButton()->bounds().midX(), m_step->addNimboButton()->bounds().midY()}, nullptr);
    touch(TouchPhase::Began, next, 0);
    touch(TouchPhase::Ended, next, 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::dynamic_pointer_cast<LMCreateNimboDetailsViewController>(m_navigation->topViewController()) !=
                   nullptr;
        },
        60));
    EXPECT_EQ(requestsTo("/world/add").size(), 1u);
    ASSERT_TRUE(record->triggerId().has_value());
    EXPECT_EQ(record->anchorpoints().size(), 3u);
    auto details = std::dynamic_pointer_cast<LMCreateNimboDetailsViewController>(m_navigation->topViewController());

    // The overlay went up from the phone itself: it is its own replacement.
    const std::string replacementId = *LMConvertLocalNimbosManager::sharedManager()->replacementForOverlay(overlay)->uuid;
    EXPECT_EQ(replacementId, *overlay->uuid);

    // Details: a name, into the user's channel, Finish.
    ASSERT_TRUE(waitUntil([&] { return details->getMyChannelsAction() == nullptr; }, 20));
    details->nameTextView()->insertText("Sticker on the poster");
    details->privacySegmentedControl()->setSelectedSegmentIndex(1);
    details->privacyChanged();
    details->channelSwitch()->setOn(true);
    details->addToChannelChanged();
    ASSERT_EQ(details->shownChannels().size(), 1u);
    details->finishButton()->sendActionsForControlEvents(platform::ui::ControlEventTouchUpInside);
    ASSERT_TRUE(waitUntil([&] { return !results.empty(); }, 30));
    EXPECT_EQ(results, (std::vector<int>{0}));
    const auto adds = requestsTo("/nimbo/add");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].status, 200);
    EXPECT_EQ(adds[0].field("augId"), replacementId);
    EXPECT_EQ(adds[0].field("worldId"), *record->triggerId());
    EXPECT_EQ(adds[0].field("anchorPoints"), anchorText(record->anchorpoints()));
    EXPECT_EQ(adds[0].field("channelId"), channelId);
    EXPECT_EQ(requestsTo("/world/add").size(), 1u);
}

} // namespace
