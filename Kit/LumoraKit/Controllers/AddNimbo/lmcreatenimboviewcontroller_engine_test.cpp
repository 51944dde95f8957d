// The trigger capture step on the real engine, on a display of the test's own. The camera is a rendered video file
// (through FFmpeg, delivered as 640 x 480 NV12 frames) of a known picture, the demo picture, standing in the middle
// of a textured background. A drag through the window's touch stream resizes the crop frame and the engine's
// training crop rectangle follows; capture has the engine rate the cropped picture and train on it, and the flow's
// record takes the training image. PNGs of the live step, the cropped picture and the training image in
// build/screens/create.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimboviewcontroller.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/testsupport/capturesteptesting.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Tracker/trackermaker.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/media/capturesession.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/trainer.h"

using platform::ui::testing::waitUntil;

namespace {

using namespace platform::ui;
using ::lumora::tools::GreyPicture;
using ::lumora::tools::PlaneHomography;

// Tracking opens OpenAL's silent device in tests; set before the library's first call, which reads it.
const bool kSilentAudio = (setenv("ALSOFT_DRIVERS", "null", 0), true);

// The demo picture (320 x 240) scaled by 0.8 and centred in the frame: camera pixels (192, 144) to (448, 336).
constexpr double kScale = 0.8;
const Rect kPictureInFrame{192, 144, 256, 192};

void writeCameraVideo(const std::string& path) {
    const GreyPicture background = ::lumora::tools::makeTestPicture(640, 480, 99);
    const GreyPicture demo = ::lumora::tools::loadGreyPicture(LUMORA_DEMO_PICTURE);
    const GreyPicture frame = ::lumora::tools::renderView(
        demo, PlaneHomography::scaling(kScale).then(PlaneHomography::translation(kPictureInFrame.x(), kPictureInFrame.y())),
        640, 480, 128, &background);
    platform::media::testing::writeGreyVideo(path, 30, 30, 640, 480,
                                              [&](int, std::vector<std::uint8_t>& grey) { grey = frame.pixels; });
}

class Placement : public LMCreateNimboViewControllerDelegate {
public:
    void createNimboViewControllerDidFinishFinished(LMCreateNimboViewController&, bool) override {}
    void mainControllerDidClose(LKMainController&) override {}
};

class CaptureOnTheEngine : public ::testing::Test {
protected:
    void SetUp() override {
        (void)kSilentAudio;
        std::string error;
        ASSERT_NE(platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error), nullptr) << error;
        useDrawnKitResources();
        LKDataManager::setMakers(makersWithTracker({}));
        m_dm = LKDataManager::open();
        ASSERT_TRUE(platform::testing::pumpUntil([&] { return m_dm->fullyLoaded(); }));
        m_tracker = trackerOfDataManager(*m_dm);
        ASSERT_NE(m_tracker, nullptr);
        m_video = (m_root.path() / "camera.mkv").string();
        writeCameraVideo(m_video);
        m_capture = LMAVCapture::create(
            platform::media::CaptureDevice::deviceWithPath(m_video, platform::media::MediaType::Video));
        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    }
    void TearDown() override {
        if (m_step) {
            m_step->willLoseFocus();
            if (m_step->trackingView())
                m_step->trackingView()->close();
        }
        if (m_navigation)
            m_navigation->view()->removeFromSuperview();
        m_navigation.reset();
        m_step.reset();
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        if (m_capture)
            m_capture->cleanupSession();
        m_capture.reset();
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        m_tracker.reset();
        LKDataManager::closeShared();
        m_dm.reset();
        LKDataManager::setMakers({});
    }

    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<LKDataManager> m_dm;
    std::shared_ptr<Tracker> m_tracker;
    std::string m_video;
    std::shared_ptr<LMAVCapture> m_capture;
    std::shared_ptr<Window> m_window;
    std::shared_ptr<addnimbotest::RecordingCreateNimboViewController> m_step;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::shared_ptr<Placement> m_delegate = std::make_shared<Placement>();
};

TEST_F(CaptureOnTheEngine, ARenderedVideoIsCroppedCapturedRatedAndTrained) {
    if (!m_tracker->graphicsContext())
        GTEST_SKIP() << "no GL context";
    std::vector<std::shared_ptr<addnimbotest::PlacementStandIn>> placements;
    LMCreateNimboViewControllerServices extras;
    extras.makePlaceAccessoryController = [&](LMCreateNimboViewController&, const std::shared_ptr<LMAddNimboDetails>& d) {
        placements.push_back(std::make_shared<addnimbotest::PlacementStandIn>(d));
        return placements.back();
    };
    LKMainControllerServices services;
    services.dataManager = m_dm;
    services.capture = m_capture;
    m_step = LKMainController::createWithDelegate<addnimbotest::RecordingCreateNimboViewController>(m_delegate, services,
                                                                                                     extras);
    ASSERT_NE(m_step, nullptr);
    auto details = std::make_shared<LMAddNimboDetails>();
    details->setTriggerId("earlier-trigger");
    m_step->setAddNimboDetails(details);
    m_navigation = std::make_shared<NoAutorotateNavigationController>(m_step);
    m_navigation->view()->setFrame(m_window->bounds());
    m_window->addSubview(m_navigation->view());
    m_navigation->viewWillAppear(false);
    m_navigation->viewDidAppear(false);
    m_window->layoutIfNeeded();
    EXPECT_EQ(m_tracker->trackerMode(), 2);
    EXPECT_TRUE(m_step->alerts.empty()) << m_step->alerts.front();

    // The camera plays the picture: wait for its frames.
    ASSERT_TRUE(waitUntil([&] { return m_capture->lastVideoSampleBuffer() != nullptr; }, 30));
    const auto sample = m_capture->lastVideoSampleBuffer();
    EXPECT_EQ(sample->width(), 640);
    EXPECT_EQ(sample->height(), 480);
    EXPECT_EQ(sample->pixelFormatType(), TrackerCameraFrame::kPixelFormat420v) << "NV12 (bi-planar 4:2:0)";

    // A drag from the crop frame's bottom-right corner outward: the engine's crop rectangle follows every move.
    auto& cropper = *m_step->imageCropper();
    const Rect before = cropper.cropRect();
    const TrackerRect engineBefore = m_tracker->trainingCropRect();
    const Point start{before.maxX() - 5, before.maxY() - 5};
    double t = 10;
    auto at = [&](Point p) { return cropper.convertPointToView(p, nullptr); };
    m_window->sendTouch(TouchPhase::Began, at(start), t);
    m_window->sendTouch(TouchPhase::Moved, at({start.x + 6, start.y + 6}), t + 0.02);
    const TrackerRect engineMid = m_tracker->trainingCropRect();
    m_window->sendTouch(TouchPhase::Moved, at({start.x + 12, start.y + 12}), t + 0.04);
    m_window->sendTouch(TouchPhase::Ended, at({start.x + 12, start.y + 12}), t + 0.06);
    const Rect after = cropper.cropRect();
    EXPECT_EQ(after.width(), before.width() + 12);
    EXPECT_EQ(after.height(), before.height() + 12);
    const Rect expected = m_step->cropRectInCameraPixels(after);
    const TrackerRect engineAfter = m_tracker->trainingCropRect();
    EXPECT_EQ(engineAfter, (TrackerRect{expected.x(), expected.y(), expected.width(), expected.height()}));
    EXPECT_FALSE(engineMid == engineBefore) << "the first move already reached the engine";
    EXPECT_FALSE(engineAfter == engineMid);
    RecordProperty("crop_points", std::to_string(after.width()) + "x" + std::to_string(after.height()));
    RecordProperty("crop_pixels", std::to_string(engineAfter.width) + "x" + std::to_string(engineAfter.height));
    // The framed part holds the whole picture.
    EXPECT_LE(engineAfter.x, kPictureInFrame.x());
    EXPECT_LE(engineAfter.y, kPictureInFrame.y());
    EXPECT_GE(engineAfter.x + engineAfter.width, kPictureInFrame.maxX());
    EXPECT_GE(engineAfter.y + engineAfter.height, kPictureInFrame.maxY());

    const std::string folder = platform::ui::testing::screensFolder("create");
    Toolkit::pump(0.3);
    EXPECT_TRUE(m_window->screenshotToPng(folder + "/capture_step_live.png"));

    // Capture: rated by the engine, trained, the record filled, the placement step presented.
    m_step->placeNimboButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_TRUE(m_step->alerts.empty()) << m_step->alerts.front();
    ASSERT_EQ(placements.size(), 1u);
    ASSERT_NE(details->trainingImage(), nullptr);
    EXPECT_EQ(details->triggerId(), std::nullopt);
    EXPECT_EQ(m_tracker->trackerMode(), 1) << "fixed placement on the trained picture";
    ASSERT_TRUE(m_tracker->trainingPose().has_value());
    EXPECT_GT((*m_tracker->trainingPose())[11], 0) << "the picture lies in front of the camera";
    RecordProperty("training_image", std::to_string(details->trainingImage()->pixelWidth()) + "x" +
                                         std::to_string(details->trainingImage()->pixelHeight()));
    std::cout << "cropped " << m_step->croppedImage()->pixelWidth() << " x " << m_step->croppedImage()->pixelHeight()
              << ", training image " << details->trainingImage()->pixelWidth() << " x "
              << details->trainingImage()->pixelHeight() << std::endl;
    // The picture rated is the frame's part under the crop frame: the demo picture's middle is its middle.
    const auto& cropped = *m_step->croppedImage();
    EXPECT_NEAR(cropped.pixelWidth(), engineAfter.width, 1);
    EXPECT_NEAR(cropped.pixelHeight(), engineAfter.height, 1);
    EXPECT_TRUE(cropped.writePNG(folder + "/capture_cropped_picture.png"));
    EXPECT_TRUE(details->trainingImage()->writePNG(folder + "/capture_training_image.png"));
}

} // namespace
