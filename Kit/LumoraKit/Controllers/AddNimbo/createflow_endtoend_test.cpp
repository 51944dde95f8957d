// The whole create flow on the real engine and the local content service, on a display of the test's own. The
// user's overlay is in the library; a real click opens its live preview panel (PNG) and a real click on Select
// opens the trigger capture step, whose camera is a rendered video of a picture (delivered as 640 x 480 NV12
// frames). A drag on the crop frame moves the engine's crop rectangle; capture trains the picture; on the placement
// step injected pan and pinch move the overlay (PNGs); Next uploads the trigger picture once; on the details step
// Finish sends one add-nimbo with the overlay, the trigger, the three anchors and the channel; the library reports 0.
// The next sync brings the new nimbo back, and the engine recognises it in camera frames that show the picture.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimbodetailsviewcontroller.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimboviewcontroller.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmplaceaccessorycontroller.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/testsupport/createflowservice.h"
#include "Kit/LumoraKit/Controllers/Create/lmaccessoriesviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lmgridview.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/locationprovider.h"
#include "platform/media/capturesession.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/waituntil.h"
#include "tools/modelbuilder/picturefile.h"

namespace {

using lmaddnimbotest::Colour;
using lmaddnimbotest::colourIn;
using lmaddnimbotest::colourOnceDrawn;
using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::Toolkit;
using platform::ui::TouchPhase;
using platform::ui::testing::waitUntil;
namespace uitest = platform::ui::testing;

// The camera: the demo picture (320 x 240) scaled by 0.8, standing in the middle of a textured background.
constexpr double kScale = 0.8;
constexpr double kLatitude = 51.5, kLongitude = -0.12;
const Rect kPictureInFrame{192, 144, 256, 192};

void writeCameraVideo(const std::string& path) {
    const auto background = lumora::tools::makeTestPicture(640, 480, 99);
    const auto demo = lumora::tools::loadGreyPicture(LUMORA_DEMO_PICTURE);
    const auto frame = lumora::tools::renderView(
        demo,
        lumora::tools::PlaneHomography::scaling(kScale).then(
            lumora::tools::PlaneHomography::translation(kPictureInFrame.x(), kPictureInFrame.y())),
        640, 480, 128, &background);
    platform::media::testing::writeGreyVideo(path, 30, 30, 640, 480,
                                              [&](int, std::vector<std::uint8_t>& grey) { grey = frame.pixels; });
}

class LibraryOpener : public LMAccessoriesViewControllerDelegate {
public:
    void accessoriesViewControllerDidFinishWithResult(LMAccessoriesViewController&, int result) override {
        results.push_back(result);
    }
    std::vector<int> results;
};

class CreateFlowEndToEnd : public lmaddnimbotest::CreateFlowService {
protected:
    void SetUp() override {
        CreateFlowService::SetUp();
        if (HasFatalFailure())
            return;
        useDrawnKitResources();
        m_video = (m_root.path() / "camera.mkv").string();
        writeCameraVideo(m_video);
        m_capture = LMAVCapture::create(
            platform::media::CaptureDevice::deviceWithPath(m_video, platform::media::MediaType::Video));
        // The phone knows where it is, to ten metres.
        auto& provider = platform::LocationProvider::shared();
        provider.setAuthorizationStatus(platform::LocationAuthorizationStatus::AuthorizedWhenInUse);
        LMLocationManager::sharedManager().startUpdatingLocation();
        ASSERT_TRUE(provider.deliverLocation({kLatitude, kLongitude, 10, platform::Clock::currentTime()}));
    }
    void TearDown() override {
        if (m_camera) {
            m_camera->willLoseFocus();
            if (m_camera->trackingView())
                m_camera->trackingView()->close();
        }
        if (auto capture = m_captureStep.lock()) {
            capture->willLoseFocus();
            if (capture->trackingView())
                capture->trackingView()->close();
        }
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        m_navigation.reset();
        m_library.reset();
        m_camera.reset();
        if (m_capture)
            m_capture->cleanupSession();
        m_capture.reset();
        Toolkit::pump(0.1);
        LMLocationManager::sharedManager().resetForTesting();
        CreateFlowService::TearDown();
    }
    bool clickOn(const platform::ui::View& view) {
        int x = 0, y = 0;
        return uitest::screenPointOf(*m_window, view, {view.bounds().midX(), view.bounds().midY()}, x, y) &&
               m_display->click(x, y);
    }
    void touch(TouchPhase phase, Point at, int finger) {
        m_window->sendTouch(phase, at, m_time += 0.03, finger);
        Toolkit::pump(0.03);
    }
    template <class T>
    std::shared_ptr<T> presentedTop(const platform::ui::ViewController& over) const {
        auto nav = std::dynamic_pointer_cast<platform::ui::NavigationController>(over.presentedViewController());
        return nav ? std::dynamic_pointer_cast<T>(nav->topViewController()) : nullptr;
    }

    std::string m_video;
    std::shared_ptr<LMAVCapture> m_capture;
    std::shared_ptr<platform::ui::Window> m_window;
    std::shared_ptr<LMAccessoriesViewController> m_library;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::weak_ptr<LMCreateNimboViewController> m_captureStep;
    std::shared_ptr<LKMainController> m_camera;
    std::shared_ptr<LibraryOpener> m_opener = std::make_shared<LibraryOpener>();
    double m_time = 10;
    std::shared_ptr<LMAddNimboDetails> m_record;
    std::string m_triggerId, m_nimboId;

    // keepPlace: the user lets the capture step keep the phone's place with the picture.
    void runFlowToTheSyncedNimbo(bool keepPlace);
    void pointACameraAtTheCapturedPicture();
};

// The flow from the library to the nimbo synced back; the nimbo's id, none when a step failed (with its failure).
void CreateFlowEndToEnd::runFlowToTheSyncedNimbo(bool keepPlace) {
    if (!m_tracker->graphicsContext()) {
        const char* required = std::getenv("LUMORA_REQUIRE_GL");
        if (required && std::string(required) == "1")
            ADD_FAILURE() << "no GL context";
        return;
        return;
    }
    const std::string folder = uitest::screensFolder("create");
    // The user's channel and an overlay of the user's on the service.
    ASSERT_TRUE(run(LMActionCreateChannel::create("Posters", kLKChannelPublic, nullptr, std::nullopt, m_outcome)))
        << m_outcome->error.value_or("");
    const std::string channelId = *(*resultAs<std::shared_ptr<LKChannel>>())->uuid;
    const auto sticker = lumora::contentservice::overlayPicture(192, 144, 2);
    std::vector<std::uint8_t> rgba;
    for (std::size_t i = 0; i < sticker.size(); i += 3)
        rgba.insert(rgba.end(), {sticker[i], sticker[i + 1], sticker[i + 2], 255});
    ASSERT_TRUE(run(LKActionAddOverlay::createWithImage(
        platform::ui::Image::fromPremultipliedRGBA(rgba.data(), 192, 144, 192 * 4, false), "Sticker", false, m_outcome)))
        << m_outcome->error.value_or("");
    const auto overlay = *resultAs<std::shared_ptr<LKOverlay>>();
    ASSERT_TRUE(overlay && overlay->uuid);
    // The camera screen has the engine running when the flow opens over it.
    m_tracker->startTracking();

    // ---- The library, with the capture step on this camera.
    m_library = std::make_shared<LMAccessoriesViewController>();
    m_library->dataManager = m_dm;
    m_library->trackerProvider = [tracker = std::weak_ptr<Tracker>(m_tracker)] { return tracker.lock(); };
    m_library->setDelegate(m_opener);
    m_library->createNimboStep = [this](LMAccessoriesViewController& library) -> std::shared_ptr<platform::ui::ViewController> {
        LKMainControllerServices services;
        services.dataManager = m_dm;
        services.capture = m_capture;
        auto step = LMCreateNimboViewController::create(
            std::static_pointer_cast<LMCreateNimboViewControllerDelegate>(
                std::static_pointer_cast<LMAccessoriesViewController>(library.shared_from_this())),
            services);
        if (step) {
            step->setAddNimboDetails(library.addNimboDetails());
            m_captureStep = step;
        }
        return step;
    };
    m_navigation = std::make_shared<NoAutorotateNavigationController>(m_library);
    m_window = std::make_shared<platform::ui::Window>(Rect{0, 0, 320, 568});
    m_window->setRootViewController(m_navigation);
    ASSERT_TRUE(uitest::showAndWait(m_window));
    m_library->viewWillAppear(false);

    // The user's overlay shows in the library; a real click opens the live preview panel.
    std::shared_ptr<platform::ui::View> cell;
    ASSERT_TRUE(waitUntil(
        [&] {
            m_library->accessoriesGridView()->layoutIfNeeded();
            for (const auto& visible : m_library->accessoriesGridView()->visibleCells())
                if (auto c = std::dynamic_pointer_cast<LMAccessoryGridViewCell>(visible))
                    if (c->overlay() && c->overlay()->uuid == overlay->uuid)
                        cell = c;
            return cell != nullptr;
        },
        30))
        << "the overlay is in the library";
    ASSERT_TRUE(clickOn(*cell));
    ASSERT_TRUE(waitUntil([&] { return m_library->detailsView() != nullptr; }, 10));
    auto panel = m_library->detailsView();
    const Rect preview = panel->contentView()->convertRectToView(
        {0, 0, panel->trackingViewSize().width, panel->trackingViewSize().height}, nullptr);
    Colour shown;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto picture = m_window->snapshot();
            shown = picture ? colourIn(*picture, int(preview.y()), int(568 - preview.maxY())) : Colour{};
            return shown.count > 300;
        },
        30))
        << "the overlay plays in the panel";
    EXPECT_TRUE(m_window->snapshot()->writePNG(folder + "/flow-1-panel-preview.png"));

    // Select, with a real click: the capture step.
    ASSERT_TRUE(clickOn(*panel->createNimboButton()));
    ASSERT_TRUE(waitUntil([&] { return m_captureStep.lock() != nullptr; }, 10));
    auto capture = m_captureStep.lock();
    auto record = capture->addNimboDetails();
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->overlay(), nullptr);
    EXPECT_EQ(record->overlay()->uuid, overlay->uuid) << "the flow's record carries the chosen overlay";
    ASSERT_TRUE(waitUntil([&] { return m_capture->lastVideoSampleBuffer() != nullptr; }, 30));
    const auto sample = m_capture->lastVideoSampleBuffer();
    EXPECT_EQ(sample->pixelFormatType(), TrackerCameraFrame::kPixelFormat420v) << "NV12 frames";
    EXPECT_EQ(m_tracker->trackerMode(), 2) << "training mode";

    // A crop drag from the frame's bottom-right corner outward: the engine's crop rectangle follows.
    auto& cropper = *capture->imageCropper();
    const Rect before = cropper.cropRect();
    const TrackerRect engineBefore = m_tracker->trainingCropRect();
    const Point corner{before.maxX() - 5, before.maxY() - 5};
    auto at = [&](Point p) { return cropper.convertPointToView(p, nullptr); };
    touch(TouchPhase::Began, at(corner), 0);
    touch(TouchPhase::Moved, at({corner.x + 6, corner.y + 6}), 0);
    touch(TouchPhase::Moved, at({corner.x + 12, corner.y + 12}), 0);
    touch(TouchPhase::Ended, at({corner.x + 12, corner.y + 12}), 0);
    const Rect after = cropper.cropRect();
    EXPECT_EQ(after.width(), before.width() + 12);
    EXPECT_FALSE(m_tracker->trainingCropRect() == engineBefore) << "the crop rectangle reached the engine";
    EXPECT_TRUE(m_window->screenshotToPng(folder + "/flow-2-capture.png"));

    // The user keeps the place with the picture, or not.
    ASSERT_TRUE(waitUntil([&] { return m_tracker->latestLocation().has_value(); }, 10));
    if (keepPlace) {
        capture->toggleUseLocation();
        EXPECT_TRUE(capture->useLocationButton()->isSelected());
    }

    // Capture: rated, trained, the placement step presented over it.
    capture->placeNimboButton()->sendActionsForControlEvents(platform::ui::ControlEventTouchUpInside);
    std::shared_ptr<LMPlaceAccessoryController> placement;
    ASSERT_TRUE(
        waitUntil([&] { return (placement = presentedTop<LMPlaceAccessoryController>(*capture)) != nullptr; }, 30))
        << "placement presented";
    ASSERT_NE(record->trainingImage(), nullptr);
    EXPECT_TRUE(record->trainingImage()->writePNG(folder + "/flow-2-training-image.png"));

    // ---- Placement: the overlay starts, a pan and a pinch move it.
    ASSERT_TRUE(waitUntil([&] { return placement->augmentationStarted(); }, 30));
    auto screen = [&] { return placement->view()->snapshot(); };
    Colour settled;
    ASSERT_TRUE(waitUntil(
        [&] {
            const Colour now = colourIn(*screen());
            const bool still = now.count > 400 && std::abs(now.count - settled.count) < 20;
            settled = now;
            return still;
        },
        20));
    EXPECT_TRUE(screen()->writePNG(folder + "/flow-3-placement.png"));
    const auto root = placement->view();
    const Point start = root->convertPointToView(settled.centre(), nullptr);
    touch(TouchPhase::Began, start, 0);
    for (int i = 1; i <= 10; ++i)
        touch(TouchPhase::Moved, {start.x + 4.0f * i, start.y + 3.0f * i}, 0);
    touch(TouchPhase::Ended, {start.x + 40, start.y + 30}, 0);
    const Colour moved =
        colourOnceDrawn(screen, [&](const Colour& c) { return c.centre().x - settled.centre().x > 10; });
    EXPECT_GT(moved.centre().x - settled.centre().x, 10) << "moved right";
    const Point middle = root->convertPointToView(moved.centre(), nullptr);
    touch(TouchPhase::Began, {middle.x - 20, middle.y}, 0);
    touch(TouchPhase::Began, {middle.x + 20, middle.y}, 1);
    for (int i = 1; i <= 8; ++i) {
        touch(TouchPhase::Moved, {middle.x - 20 - 2.0f * i, middle.y}, 0);
        touch(TouchPhase::Moved, {middle.x + 20 + 2.0f * i, middle.y}, 1);
    }
    touch(TouchPhase::Ended, {middle.x + 36, middle.y}, 1);
    touch(TouchPhase::Ended, {middle.x - 36, middle.y}, 0);
    const Colour pinched = colourOnceDrawn(screen, [&](const Colour& c) { return c.width() > moved.width() * 1.2f; });
    EXPECT_GT(pinched.width(), moved.width() * 1.2f) << "grew with the pinch";
    EXPECT_TRUE(screen()->writePNG(folder + "/flow-4-placement-moved.png"));

    // Next: one trigger upload, then the details step.
    placement->addNimboButton()->sendActionsForControlEvents(platform::ui::ControlEventTouchUpInside);
    std::shared_ptr<LMCreateNimboDetailsViewController> details;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto* nav = placement->navigationController();
            details = nav ? std::dynamic_pointer_cast<LMCreateNimboDetailsViewController>(nav->topViewController()) : nullptr;
            return details != nullptr;
        },
        60));
    EXPECT_EQ(requestsTo("/world/add").size(), 1u);
    ASSERT_TRUE(record->triggerId().has_value());
    const std::string triggerId = *record->triggerId();
    m_triggerId = triggerId;
    m_record = record;

    // ---- Details: a name, into the user's channel, Finish.
    ASSERT_TRUE(waitUntil([&] { return details->getMyChannelsAction() == nullptr; }, 20));
    details->nameTextView()->insertText("Sticker on the poster");
    details->privacySegmentedControl()->setSelectedSegmentIndex(1);
    details->privacyChanged();
    details->channelSwitch()->setOn(true);
    details->addToChannelChanged();
    ASSERT_EQ(details->shownChannels().size(), 1u);
    Toolkit::pump(0.2);
    EXPECT_TRUE(m_window->screenshotToPng(folder + "/flow-5-details.png"));
    details->finishButton()->sendActionsForControlEvents(platform::ui::ControlEventTouchUpInside);
    ASSERT_TRUE(waitUntil([&] { return !m_opener->results.empty(); }, 30)) << "the library reports";
    EXPECT_EQ(m_opener->results, (std::vector<int>{0}));
    const auto adds = requestsTo("/nimbo/add");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].status, 200);
    EXPECT_EQ(adds[0].field("augId"), *overlay->uuid) << "the overlay is its own replacement";
    EXPECT_EQ(adds[0].field("worldId"), triggerId);
    EXPECT_EQ(adds[0].field("anchorPoints"), lmaddnimbotest::anchorText(record->anchorpoints()));
    EXPECT_EQ(adds[0].field("channelId"), channelId);
    EXPECT_EQ(requestsTo("/world/add").size(), 1u);

    // ---- The next sync brings the nimbo and its trigger back to the engine.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& n : m_tracker->getNimbos())
                if (n->worldId == triggerId && n->nimboId)
                    m_nimboId = *n->nimboId;
            return !m_nimboId.empty() && m_tracker->getModelWithId(triggerId) != nullptr;
        },
        60))
        << "the sync brought the new nimbo";
}

// Camera frames of the captured picture, in a camera screen: the new nimbo is tracked.
void CreateFlowEndToEnd::pointACameraAtTheCapturedPicture() {
    const auto record = m_record;
    const std::string triggerId = m_triggerId, nimboId = m_nimboId;
    const std::string folder = uitest::screensFolder("create");
    // ---- A camera screen on frames that show the captured picture recognises it. The picture as it went up is
    // upright for a phone held upright; the camera sees it so, in the middle of other things.
    m_library.reset();
    m_navigation.reset();
    m_window->setRootViewController(nullptr);
    if (auto step = m_captureStep.lock())
        step->willLoseFocus();
    m_capture->cleanupSession();
    lumora::tools::GreyPicture captured;
    captured.width = unsigned(record->trainingImage()->pixelWidth());
    captured.height = unsigned(record->trainingImage()->pixelHeight());
    for (unsigned y = 0; y < captured.height; ++y)
        for (unsigned x = 0; x < captured.width; ++x) {
            const auto c = record->trainingImage()->pixelAt(int(x), int(y));
            captured.pixels.push_back(std::uint8_t(std::lround(255 * (0.299 * c.red + 0.587 * c.green + 0.114 * c.blue))));
        }
    const double fit = std::min(1.0, std::min(560.0 / captured.width, 420.0 / captured.height));
    const auto background = lumora::tools::makeTestPicture(640, 480, 41);
    const auto seen = lumora::tools::renderView(
        captured,
        lumora::tools::PlaneHomography::scaling(fit).then(lumora::tools::PlaneHomography::translation(
            (640 - fit * captured.width) / 2, (480 - fit * captured.height) / 2)),
        640, 480, 128, &background);
    const std::string recognitionVideo = (m_root.path() / "pointed-at-the-picture.mkv").string();
    platform::media::testing::writeGreyVideo(recognitionVideo, 30, 30, 640, 480,
                                              [&](int, std::vector<std::uint8_t>& grey) { grey = seen.pixels; });
    m_capture = LMAVCapture::create(
        platform::media::CaptureDevice::deviceWithPath(recognitionVideo, platform::media::MediaType::Video));
    LKMainControllerServices services;
    services.dataManager = m_dm;
    services.capture = m_capture;
    m_camera = LKMainController::create<LMVisualTrackingController>(services);
    ASSERT_NE(m_camera, nullptr);
    m_window->addSubview(m_camera->view());
    m_camera->willGainFocus();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto ids = m_tracker->getTrackedNimboIds();
            return std::find(ids.begin(), ids.end(), nimboId) != ids.end();
        },
        60))
        << "the new nimbo is recognised; mode " << m_tracker->trackerMode() << ", running " << m_tracker->isRunning()
        << ", detectable " << ::testing::PrintToString(m_tracker->getDetectableModels()) << ", trigger " << triggerId
        << ", state " << static_cast<int>(m_camera->arTrackingState()) << ", capture running " << m_capture->isRunning()
        << ", last frame at "
        << (m_capture->lastVideoSampleBuffer() ? m_capture->lastVideoSampleBuffer()->presentationTime() : -1);
    Toolkit::pump(1.0);
    EXPECT_TRUE(m_window->screenshotToPng(folder + "/flow-6-recognised.png"));
}

// The flow, then a camera screen pointed at the captured picture: the new nimbo is recognised. The user kept the
// place with the picture, so the trigger stands where the phone is.
TEST_F(CreateFlowEndToEnd, FromTheLibraryToARecognisedNimbo) {
    runFlowToTheSyncedNimbo(true);
    ASSERT_FALSE(m_nimboId.empty());
    pointACameraAtTheCapturedPicture();
}

// The user turned the place off: the trigger goes up without one and stays without one (never latitude 0,
// longitude 0), so the next sync near the phone brings the nimbo back and the engine looks for its trigger anywhere.
TEST_F(CreateFlowEndToEnd, ANimboWhosePictureWentUpWithoutAPlaceIsRecognisedToo) {
    runFlowToTheSyncedNimbo(false);
    ASSERT_FALSE(m_nimboId.empty());
    pointACameraAtTheCapturedPicture();
}

} // namespace
