// The trigger capture step on a display of the test's own, over a scripted camera tracker that also trains, a
// data manager whose engine rates pictures as scripted, and a camera of one grey: the screen as built, the training
// mode, the crop frame handed to the tracker on every drag move (through the window's touch stream), the gauge, the
// capture table (accepted, rejected, no frame, no training image, a picture the engine refuses), the location and
// torch toggles, back from placement, and the end of the flow.

#include <gtest/gtest.h>

#include <cstdio>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimboviewcontroller.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/testsupport/capturesteptesting.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/virtualdisplay.h"

namespace {

using platform::testing::pumpUntil;
using namespace platform::ui;
using addnimbotest::RecordingCreateNimboViewController;

// Each call is logged as a short string in the order it came, so a test can check that setting the
// mode sits between lock and unlock. The lock succeeds every time. The mode and the flash flag are
// public, so a test can change the torch without the step knowing.
class FakeTorch : public LMTorch {
public:
    bool flash = true;
    int mode = 0;
    std::vector<std::string> calls;
    bool hasFlash() const override { return flash; }
    int torchMode() const override { return mode; }
    bool lockForConfiguration() override {
        calls.push_back("lock");
        return true;
    }
    void setTorchMode(int m) override {
        calls.push_back("set " + std::to_string(m));
        mode = m;
    }
    void unlockForConfiguration() override { calls.push_back("unlock"); }
};

// The flag is stored before the hook runs, so a hook that looks at the list already finds its own
// report there. A close reported through the main controller's callback leaves no trace in the
// list.
class FlowDelegate : public LMCreateNimboViewControllerDelegate {
public:
    std::vector<bool> finished;
    // Runs inside the report (the opener closing the flow).
    std::function<void(LMCreateNimboViewController&)> onFinish;
    void createNimboViewControllerDidFinishFinished(LMCreateNimboViewController& step, bool done) override {
        finished.push_back(done);
        if (onFinish)
            onFinish(step);
    }
    void mainControllerDidClose(LKMainController&) override {}
};

// Rectangles are compared as text so that a failed check prints both readably. %g keeps six
// significant digits, so smaller float noise does not count as a difference.
std::string text(const Rect& r) {
    char out[96];
    std::snprintf(out, sizeof out, "(%g,%g,%g,%g)", r.x(), r.y(), r.width(), r.height());
    return out;
}

// Five short passes and no condition to wait for: work posted by one pass still gets a chance to
// run in the next. What must be waited for on a camera or a load uses pumpUntil instead.
void turn() {
    for (int i = 0; i < 5; ++i)
        platform::RunLoop::current()->runOnce(0.001);
}

// The data manager and the window are made once per test, while the step, its tracker, its torch
// and its capture are made anew by each show(). The usual path is show(), waitForFrames(),
// capture(), then a look at the placements, the details record and what the tracker recorded.
class CaptureStep : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_NE(platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error), nullptr) << error;
        useDrawnKitResources();
        LKDataManagerMakers makers;
        // The lambda takes its own shared pointer to the stores. It is the same object as the
        // fixture's, so a rating a test sets later reaches a data manager that was opened long
        // before.
        auto stores = m_stores;
        makers.tracker = [stores](const std::string&, bool) { return stores; };
        LKDataManager::setMakers(makers);
        m_dm = LKDataManager::open();
        ASSERT_TRUE(pumpUntil([&] { return m_dm->fullyLoaded(); }));
        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    }
    void TearDown() override {
        // The step goes first because it uses all the rest. The camera session is then stopped and
        // the loop run once more for work still queued, before the data manager closes. Empty
        // makers at the end keep this test's stores out of the next test.
        takeDown();
        m_window->setVisible(false);
        m_window.reset();
        if (m_capture)
            m_capture->cleanupSession();
        m_capture.reset();
        turn();
        LKDataManager::closeShared();
        m_dm.reset();
        LKDataManager::setMakers({});
    }

    // The step in a navigation controller in the window, shown; camera: a grey one, or one that never gives a frame.
    void show(bool greyCamera = true, bool flash = true) {
        // Taking down the earlier step first lets one test call this several times, as the tables
        // do.
        takeDown();
        if (greyCamera) {
            m_capture = LMAVCapture::create(platform::media::CaptureDevice::deviceWithSourceFactory(
                "grey-camera", platform::media::MediaType::Video,
                [] { return std::make_shared<platform::media::testing::GreyCameraSource>(150, 0.02); }));
        } else {
            auto silent = std::make_shared<platform::media::testing::ScriptedSource>();
            m_capture = LMAVCapture::create(platform::media::testing::scriptedDevice(silent));
        }
        // A new tracker and torch on every call means that their records start empty. The list of
        // placements is not cleared here, so a test that shows the step again has to clear it or
        // look at the last entry.
        m_tracker = std::make_shared<addnimbotest::TrainingCameraTracker>();
        m_torch = std::make_shared<FakeTorch>();
        m_torch->flash = flash;
        LMCreateNimboViewControllerServices extras;
        extras.torch = m_torch;
        extras.makePlaceAccessoryController = [this](LMCreateNimboViewController&,
                                                     const std::shared_ptr<LMAddNimboDetails>& details) {
            // The fixture keeps each placement it hands out, so a test can still report a result
            // on behalf of one the step has already dismissed.
            auto placement = std::make_shared<addnimbotest::PlacementStandIn>(details);
            m_placements.push_back(placement);
            return placement;
        };
        m_step = LKMainController::createWithDelegate<RecordingCreateNimboViewController>(
            m_delegate, LKMainControllerServices{m_dm, m_tracker, m_capture, nullptr, nullptr}, extras);
        ASSERT_NE(m_step, nullptr);
        // This stands for a trigger uploaded before the capture. An accepted picture must clear it
        // and a rejected one must leave it, so both outcomes can be told apart.
        m_details->setTriggerId("earlier-trigger");
        m_step->setAddNimboDetails(m_details);
        m_navigation = std::make_shared<NoAutorotateNavigationController>(m_step);
        m_navigation->view()->setFrame(m_window->bounds());
        m_window->addSubview(m_navigation->view());
        // The appearance calls are made by hand, and only once the view is in the window. The
        // layout pass after them lets a test read frames as soon as this returns.
        m_navigation->viewWillAppear(false);
        m_navigation->viewDidAppear(false);
        m_window->layoutIfNeeded();
    }
    void takeDown() {
        if (!m_step)
            return;
        // The step is told it disappears while its view is still in the window. The tracking view
        // is closed next, and the navigation controller is released before the step it was built
        // around. Without a step nothing happens, so the first show() and a second call are both
        // fine.
        m_step->viewWillDisappear(false);
        if (m_step->trackingView())
            m_step->trackingView()->close();
        m_navigation->view()->removeFromSuperview();
        m_navigation.reset();
        m_step.reset();
        turn();
    }
    void waitForFrames() {
        // A capture needs the last frame of the camera and the tracker must have been fed as well,
        // hence both conditions. A failed ASSERT here leaves only this helper: the calling test is
        // marked as failed but runs on.
        ASSERT_TRUE(pumpUntil([&] { return m_capture->lastVideoSampleBuffer() != nullptr && m_tracker->frames() > 0; }));
    }
    void capture() {
        // The press goes through the button's control event, so the button's wiring to the step is
        // tested along with the capture itself.
        m_step->placeNimboButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
        turn();
    }
    // A drag in the cropper's points through the window's touch stream.
    void drag(const std::vector<Point>& points) {
        auto& cropper = *m_step->imageCropper();
        // Each drag starts a full second after the one before, and its events are 0.02 apart, so
        // time runs forward across drags. Four points starting at 101 give moves at 101.02, 101.04
        // and 101.06 and the lift at 101.08. The list needs at least one point, and the finger
        // lifts at the last one without a further move.
        m_time += 1;
        auto at = [&](Point p) { return cropper.convertPointToView(p, nullptr); };
        m_window->sendTouch(TouchPhase::Began, at(points.front()), m_time);
        for (std::size_t i = 1; i < points.size(); ++i)
            m_window->sendTouch(TouchPhase::Moved, at(points[i]), m_time + 0.02 * double(i));
        m_window->sendTouch(TouchPhase::Ended, at(points.back()), m_time + 0.02 * double(points.size()));
        turn();
    }
    TrackerRect expectedCrop() {
        // The step's own conversion supplies the expected value, so comparing with it checks which
        // rectangle was handed over and when, not the conversion's arithmetic. Reading cropRect()
        // also centres the rectangle again in the cropper's present bounds.
        const Rect r = m_step->cropRectInCameraPixels(m_step->imageCropper()->cropRect());
        return {r.x(), r.y(), r.width(), r.height()};
    }

    // Members are destroyed in reverse order, so the root, being first, outlives everything
    // declared below it.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<addnimbotest::RatedContentStores> m_stores = std::make_shared<addnimbotest::RatedContentStores>();
    std::shared_ptr<LKDataManager> m_dm;
    std::shared_ptr<LMAVCapture> m_capture;
    std::shared_ptr<Window> m_window;
    std::shared_ptr<addnimbotest::TrainingCameraTracker> m_tracker;
    std::shared_ptr<FakeTorch> m_torch;
    std::shared_ptr<FlowDelegate> m_delegate = std::make_shared<FlowDelegate>();
    std::shared_ptr<LMAddNimboDetails> m_details = std::make_shared<LMAddNimboDetails>();
    std::shared_ptr<RecordingCreateNimboViewController> m_step;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::vector<std::shared_ptr<addnimbotest::PlacementStandIn>> m_placements;
    double m_time = 100;
};

TEST_F(CaptureStep, BuildsTheScreenAndRunsTheTrackerInTrainingMode) {
    show();
    // H is 524, and the three parts fill it exactly: the cropper takes C = 474 - S, the bottom bar
    // S + 10 and the bread crumbs 40. The button size therefore drops out of the bread crumbs'
    // position, which is 484 whatever S is.
    const float S = LKButton::defaultButtonSize(), B = 40, W = 320, H = 568 - 44;
    const float C = H - 10 - S - B;
    auto& step = *m_step;
    // The first check is the mode the step asks for, the second the mode that reached the tracker.
    EXPECT_EQ(step.serviceTrackerMode(), 2);
    EXPECT_EQ(m_tracker->trackerMode(), 2);
    EXPECT_TRUE(step.isRunning());
    EXPECT_EQ(text(step.imageCropper()->frame()), text({0, 0, W, C}));
    // Mode 0 has none of the cropper's button or label bits, so the cropper brings no buttons of
    // its own and the step's bar does the capturing.
    EXPECT_EQ(step.imageCropper()->mode(), 0u);
    // With both sides held to at least 128, the smallest area a drag can reach is 128 x 128 =
    // 16384. That is above 12288, so on this device the side limit decides before the area limit
    // does.
    EXPECT_EQ(step.imageCropper()->minArea(), 12288);
    EXPECT_EQ(step.imageCropper()->minSingleDimension(), 128);
    EXPECT_EQ(step.imageCropper()->maxWidth(), W - 20);
    EXPECT_EQ(step.imageCropper()->maxHeight(), C - 20);
    // The cropper starts 50 in from each edge, which makes the rectangle 220 wide in a width of
    // 320.
    EXPECT_EQ(text(step.imageCropper()->cropRect()), text({50, 50, W - 100, C - 100}));
    ASSERT_NE(step.torchButton(), nullptr);
    EXPECT_EQ(step.torchButton()->superview(), step.imageCropper().get());
    EXPECT_EQ(step.torchButton()->frame().origin, (Point{18, 5}));
    EXPECT_EQ(text(step.bottomBar()->frame()), text({0, C, W, S + 10}));
    EXPECT_EQ(text(step.breadCrumbView()->frame()), text({0, H - B, W, B}));
    EXPECT_EQ(step.breadCrumbView()->title(), "Capture Trigger image");
    EXPECT_EQ(step.useLocationButton()->lkButtonType(), 8);
    EXPECT_EQ(step.placeNimboButton()->lkButtonType(), 10);
    const auto& gauge = *step.trafficLightSlider();
    // The gauge runs from x = 110 to x = 210, and the hint widths checked further down follow from
    // it: 110 - 20 = 90 for the location hint and 320 - 210 = 110 for the capture hint.
    EXPECT_EQ(text(gauge.frame()), text({(W - 100) / 2, (S + 10 - 30) / 2, 100, 30}));
    EXPECT_EQ(gauge.steps, 2u);
    // Half is also what a fair rating shows, so the gauge starts in the middle until the first
    // rating comes.
    EXPECT_FLOAT_EQ(gauge.value(), 0.5f);
    EXPECT_FALSE(gauge.isUserInteractionEnabled());
    ASSERT_NE(gauge.minimumTrackImage(), nullptr) << "the track is hidden under clear pictures";
    EXPECT_EQ(gauge.minimumTrackImage()->size().width, 100);
    const auto& bar = m_navigation->navigationBar();
    EXPECT_EQ(bar->barStyle(), 1);
    ASSERT_NE(step.navigationItem().leftBarButtonView, nullptr);
    ASSERT_NE(step.navigationItem().rightBarButtonView, nullptr);
    EXPECT_EQ(step.hintBubbleManager()->helpButton(), step.navigationItem().rightBarButtonView);
    // The hints, in order, with their disclosure widths.
    const auto& defs = step.hintBubbleManager()->bubbleDefs();
    ASSERT_EQ(defs.size(), 4u);
    EXPECT_EQ(defs[0]->bubbleTitle, "Image Cropper");
    EXPECT_EQ(defs[0]->targetView, step.imageCropper());
    EXPECT_EQ(defs[1]->bubbleTitle, "Location Nimbos");
    EXPECT_EQ(defs[1]->disclosureWidth, gauge.frame().minX() - 20);
    EXPECT_EQ(defs[1]->bubbleOrientation, 6);
    EXPECT_EQ(defs[2]->bubbleTitle, "Image Quality");
    EXPECT_EQ(defs[2]->disclosureWidth, 100);
    EXPECT_EQ(defs[3]->bubbleTitle, "Capture");
    EXPECT_EQ(defs[3]->disclosureWidth, W - gauge.frame().maxX());
    EXPECT_EQ(defs[3]->bubbleOrientation, 5);
    EXPECT_EQ(defs[3]->disclosureBubbleOrientation, 4);
    // The frame to rate was handed over as the screen appeared, in camera pixels.
    ASSERT_FALSE(m_tracker->trainingCropRects().empty());
    EXPECT_EQ(m_tracker->trainingCropRects().back(), expectedCrop());
    waitForFrames();
    m_window->layoutIfNeeded();
    Toolkit::pump(0.3);
    // The check is only that the picture was written; its content is for a person to look at.
    EXPECT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("create") + "/capture_step_scripted.png"));
}

TEST_F(CaptureStep, EveryAcceptedDragMoveUpdatesTheTrainingCropRect) {
    show();
    const Rect before = m_step->imageCropper()->cropRect();
    const std::size_t handed = m_tracker->trainingCropRects().size();
    // The touch starts five points inside the top-left corner, at (55,55), well left of and above
    // the centre, so moving left and up makes the rectangle larger.
    const Point start{before.x() + 5, before.y() + 5};
    // Three moves outward from the top-left corner; the last one beyond the maximum width is capped, not refused.
    drag({start, {start.x - 10, start.y - 10}, {start.x - 20, start.y - 20}, {start.x - 200, start.y - 20}});
    const auto crops = m_tracker->trainingCropRects();
    // The widths run 230, 240 and then 420, which is cut to 300. Each accepted move hands over one
    // rectangle, while the touch down and the lift hand over none, so the count rises by exactly
    // three.
    ASSERT_EQ(crops.size(), handed + 3);
    EXPECT_EQ(crops.back(), expectedCrop());
    EXPECT_EQ(m_step->imageCropper()->cropRect().width(), 300) << "capped at the step's maximum width, W - 20";
    EXPECT_GT(crops.back().width, crops[handed].width);
    // A move that would make the rectangle too small is ignored and hands nothing over.
    const Rect now = m_step->imageCropper()->cropRect();
    // The rectangle is now 300 wide from x = 10. Dragging from 15 to 260 takes 245 off the width
    // and leaves 55, under the minimum side of 128. The height does not change, so the width alone
    // causes the refusal.
    drag({{now.x() + 5, now.midY()}, {now.midX() + 100, now.midY()}});
    EXPECT_EQ(m_tracker->trainingCropRects().size(), handed + 3);
}

TEST_F(CaptureStep, TheGaugeShowsTheLiveRatingOfTheFrames) {
    show();
    struct Row {
        int status;
        float value;
    };
    // The order matters: the gauge starts at 0.5, so a first row of 1 would pass even if nothing
    // arrived. This way every row changes the value, from 0.5 to 1, to 0 and back to 0.5. All
    // three are exact as floats, so == is enough.
    for (const Row& row : {Row{2, 1.0f}, Row{0, 0.0f}, Row{1, 0.5f}}) {
        // From the capture thread's side, as the engine calls it.
        std::thread([&] { m_step->didAssessTrainingWithStatus(row.status); }).join();
        EXPECT_TRUE(pumpUntil([&] { return m_step->trafficLightSlider()->value() == row.value; })) << row.status;
    }
}

TEST_F(CaptureStep, CaptureTable) {
    struct Row {
        const char* what;
        bool greyCamera;
        int rating;          // the engine's: 0 poor, 1 fair, 2 good, -1 none
        bool trainingImage;  // the tracker gives one
        bool trainingRaises; // the tracker refuses the picture
        const char* alert;   // "" for none
        bool accepted;
    };
    // The rows keep plain pointers into these two strings, so the strings must live as long as the
    // table.
    const std::string rejected = LMCreateNimboViewController::kRejectedPictureText;
    const std::string camera = LMCreateNimboViewController::kCameraProblemText;
    // The line between passing and failing lies between 0 and 1. The accepted rows must end in
    // placement; the others must end in an alert, an untouched record and a running camera.
    const Row rows[] = {
        {"a good picture", true, 2, true, false, "", true},
        {"a fair picture passes", true, 1, true, false, "", true},
        {"a poor picture is rejected", true, 0, true, false, rejected.c_str(), false},
        {"no rating is a poor one", true, -1, true, false, rejected.c_str(), false},
        {"no training image is a failed capture", true, 2, false, false, rejected.c_str(), false},
        {"a picture the engine refuses", true, 2, true, true, rejected.c_str(), false},
        {"no camera frame to take", false, 2, true, false, camera.c_str(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new record has to be in place before show(), which writes the earlier trigger into it
        // and gives it to the step.
        m_details = std::make_shared<LMAddNimboDetails>();
        m_placements.clear();
        show(row.greyCamera);
        // The stores outlive the rows, so every row sets its rating. The tracker's settings below
        // belong to the tracker show() has just made: they have to come after it, and they need no
        // resetting for the next row.
        m_stores->rating = row.rating;
        if (!row.trainingImage)
            m_tracker->trainingImage = {};
        m_tracker->failSetup = row.trainingRaises;
        // The silent camera would make this wait run out, and a press without any frame is exactly
        // what its row tests.
        if (row.greyCamera)
            waitForFrames();
        capture();
        EXPECT_EQ(m_step->alerts.empty() ? "" : m_step->alerts.back(), std::string(row.alert));
        if (row.accepted) {
            // The size is checked with ASSERT because the lines below index the first placement. A
            // failure here ends the whole table, not just this row.
            ASSERT_EQ(m_placements.size(), 1u);
            EXPECT_EQ(m_placements[0]->details, m_details) << "the same record goes on";
            EXPECT_EQ(m_step->placeAccessoryController(), m_placements[0]);
            EXPECT_FALSE(m_step->isRunning()) << "the frame stays frozen";
            ASSERT_NE(m_details->trainingImage(), nullptr);
            // 64 is the width of the picture the scripted tracker gives unless a test replaces it,
            // so the stored picture came from the tracker and not from the 640 wide camera frame.
            EXPECT_EQ(m_details->trainingImage()->pixelWidth(), 64);
            EXPECT_EQ(m_details->triggerId(), std::nullopt) << "a new capture needs a new trigger upload";
            ASSERT_EQ(m_tracker->setups().size(), 1u);
            // The tracker gets the whole frame twice, in 32 bit colour and in 8 bit grey. The crop
            // is not cut out of either; it travels separately as the training crop rectangle.
            EXPECT_EQ(m_tracker->setups()[0],
                      "setupFixedPose colour 640x480x32 grey 640x480x8 orientation 1 default 0 draw 1");
            EXPECT_EQ(m_tracker->trainingCropRects().back(), expectedCrop());
            // The picture rated is the frame's part under the crop frame.
            const TrackerRect crop = expectedCrop();
            // Both edges are rounded and then subtracted, which can differ from rounding the
            // width. With x = 10.4 and a width of 20.3, the edges become 10 and 31 and the picture
            // is 21 wide, where the rounded width would be 20.
            EXPECT_EQ(m_step->croppedImage()->pixelWidth(), int(std::lround(crop.x + crop.width) - std::lround(crop.x)));
            EXPECT_EQ(m_step->croppedImage()->pixelHeight(),
                      int(std::lround(crop.y + crop.height) - std::lround(crop.y)));
        } else {
            EXPECT_TRUE(m_placements.empty());
            EXPECT_EQ(m_details->trainingImage(), nullptr) << "nothing stored";
            EXPECT_EQ(m_details->triggerId(), std::optional<std::string>("earlier-trigger"));
            EXPECT_TRUE(m_step->isRunning()) << "the camera runs again";
            EXPECT_EQ(m_tracker->trackerMode(), 2);
        }
    }
}

TEST_F(CaptureStep, LocationIsAttachedOnlyWhenTheToggleIsOnAtCapture) {
    show();
    waitForFrames();
    // No location yet: the warning, the toggle stays off; a location that comes later is not added by itself.
    m_step->toggleUseLocation();
    ASSERT_NE(m_step->noLocationService(), nullptr);
    EXPECT_EQ(m_step->noLocationService()->message(), LMCreateNimboViewController::kNoLocationText);
    m_step->noLocationService()->dismissWithClickedButtonIndexAnimated(0, false);
    EXPECT_FALSE(m_step->useLocationButton()->isSelected());
    // The location arrives after the warning was dismissed and the toggle stayed off, so the
    // capture below must go without it.
    m_tracker->setLatestLocation(std::pair{51.5, -0.12}, 10);
    capture();
    ASSERT_EQ(m_placements.size(), 1u);
    EXPECT_EQ(m_details->location(), std::nullopt);

    // Back, the toggle on, capture again: the location goes with it. (The camera's restart handed the tracker the
    // location manager's place, none here: the tracker hears of one again.)
    m_step->placeAccessoryControllerDidFinishWithResult(*m_placements[0], 2);
    m_tracker->setLatestLocation(std::pair{51.5, -0.12}, 10);
    m_step->toggleUseLocation();
    EXPECT_TRUE(m_step->useLocationButton()->isSelected());
    waitForFrames();
    capture();
    ASSERT_EQ(m_placements.size(), 2u);
    ASSERT_TRUE(m_details->location().has_value());
    EXPECT_DOUBLE_EQ(m_details->location()->latitude, 51.5);
    EXPECT_DOUBLE_EQ(m_details->location()->longitude, -0.12);
    // Toggled off again: none.
    m_step->placeAccessoryControllerDidFinishWithResult(*m_placements[1], 2);
    m_tracker->setLatestLocation(std::pair{51.5, -0.12}, 10);
    m_step->toggleUseLocation();
    EXPECT_FALSE(m_step->useLocationButton()->isSelected());
    waitForFrames();
    capture();
    // The record still held the location of the second capture, so this also shows that a capture
    // with the toggle off clears an old one.
    EXPECT_EQ(m_details->location(), std::nullopt);
}

TEST_F(CaptureStep, TheTorchTogglesAndGoesOffWithTheCamera) {
    show();
    m_step->buttonPressed(*m_step->torchButton());
    EXPECT_EQ(m_torch->mode, 1);
    EXPECT_TRUE(m_step->torchButton()->isSelected());
    EXPECT_EQ(m_torch->calls, (std::vector<std::string>{"lock", "set 1", "unlock"}));
    // The mode is changed on the torch itself, past the step. The toggle has to go by what the
    // device says, and any mode other than 0 is switched to 0.
    m_torch->mode = 2; // automatic counts as on
    m_step->toggleTorch();
    EXPECT_EQ(m_torch->mode, 0);
    EXPECT_FALSE(m_step->torchButton()->isSelected());
    // The torch is turned on again first, since otherwise the button would be unselected already
    // and stopping the service would prove nothing.
    m_step->toggleTorch();
    m_step->stopService();
    EXPECT_FALSE(m_step->torchButton()->isSelected());

    show(true, false);
    EXPECT_EQ(m_step->torchButton(), nullptr);
    // Whatever show() caused is dropped from the log, so an empty list afterwards means that the
    // toggle did not even take the lock.
    m_torch->calls.clear();
    m_step->toggleTorch();
    EXPECT_TRUE(m_torch->calls.empty());
}

TEST_F(CaptureStep, BackFromPlacementRestartsTheCameraAndTheNextCaptureOverwrites) {
    show();
    waitForFrames();
    capture();
    ASSERT_EQ(m_placements.size(), 1u);
    EXPECT_EQ(m_step->presentedViewController()->view()->superview(), m_window.get());
    const auto firstImage = m_details->trainingImage();
    // Placement may store a trigger id for the first picture. It belongs to that picture, so the
    // next capture has to remove it again.
    m_details->setTriggerId("uploaded-by-placement");
    m_tracker->clearCalls();
    m_step->placeAccessoryControllerDidFinishWithResult(*m_placements[0], 2);
    EXPECT_EQ(m_step->presentedViewController(), nullptr) << "placement dismissed";
    EXPECT_TRUE(m_step->isRunning());
    EXPECT_EQ(m_tracker->trackerMode(), 2);
    EXPECT_TRUE(m_delegate->finished.empty());
    // A picture 80 wide instead of 64 lets the width alone tell the second capture from the first.
    m_tracker->trainingImage = addnimbotest::greyTrackerImage(80, 60);
    waitForFrames();
    capture();
    ASSERT_EQ(m_placements.size(), 2u);
    EXPECT_EQ(m_details->triggerId(), std::nullopt);
    EXPECT_NE(m_details->trainingImage(), firstImage);
    EXPECT_EQ(m_details->trainingImage()->pixelWidth(), 80);
}

TEST_F(CaptureStep, TheEndOfTheFlowGoesToTheDelegateWithoutRestartingTheCamera) {
    show();
    waitForFrames();
    capture();
    ASSERT_EQ(m_placements.size(), 1u);
    // This starts as true so that the check below also fails if the hook does not run at all.
    bool runningDuringClose = true;
    m_delegate->onFinish = [&](LMCreateNimboViewController& step) {
        step.willGainFocus(); // the step appearing again while the opener closes the flow
        runningDuringClose = step.isRunning();
    };
    // Result 0 ends the flow as done and result 1, further down, ends it as not done; both reach
    // the delegate as a single flag. The step must refuse to start the camera while that report is
    // under way, and the mark for it must be gone afterwards.
    m_step->placeAccessoryControllerDidFinishWithResult(*m_placements[0], 0);
    EXPECT_EQ(m_delegate->finished, (std::vector<bool>{true}));
    EXPECT_FALSE(runningDuringClose);
    EXPECT_FALSE(m_step->isFinishingPlaceAccessory());
    m_step->placeAccessoryControllerDidFinishWithResult(*m_placements[0], 1);
    EXPECT_EQ(m_delegate->finished, (std::vector<bool>{true, false}));
    // The hook refers to locals of this test, while the delegate lives on in the fixture, so the
    // hook is removed before those locals go.
    m_delegate->onFinish = nullptr;
    // The item holds a plain view, and the cast to Control is not checked at run time: it relies
    // on the step putting a control there. Pressing it reports the flow as not done.
    std::static_pointer_cast<Control>(m_step->navigationItem().leftBarButtonView)
        ->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(m_delegate->finished, (std::vector<bool>{true, false, false}));
}

} // namespace

namespace {

TEST_F(CaptureStep, TheTrainingOrientationIsTheDevicesWhenItStandsElseTheScreens) {
    struct Row {
        int device;
        int trained;
    };
    // 1-4 stand (portrait, upside down, landscape left and right); 5 and 6 lie face up and down; 0 is unknown: the
    // screen's orientation (portrait) then.
    const Row rows[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 1}, {6, 1}, {0, 1}};
    show();
    waitForFrames();
    // One step serves all the rows, so setups and placements pile up and each row looks at the
    // last entry. Result 2 at the end of a row brings the step back for the next capture.
    for (const Row& row : rows) {
        m_step->setDeviceOrientation(row.device);
        capture();
        ASSERT_FALSE(m_tracker->setups().empty());
        // The spaces around the number keep orientation 1 from matching a longer number that
        // merely begins with 1.
        EXPECT_NE(m_tracker->setups().back().find(" orientation " + std::to_string(row.trained) + " "), std::string::npos)
            << row.device << ": " << m_tracker->setups().back();
        m_step->placeAccessoryControllerDidFinishWithResult(*m_placements.back(), 2);
    }
}

TEST_F(CaptureStep, TheMinimumCropAreaFollowsTheDevice) {
    struct Row {
        int idiom;
        bool answers;
        float area;
    };
    // The larger area is four times the smaller. The last row has the same idiom as the second but
    // a device that does not answer for it, and then the smaller area applies.
    const Row rows[] = {{0, true, 12288}, {1, true, 49152}, {1, false, 12288}};
    for (const Row& row : rows) {
        // The idiom is set before show(), because the step chooses the area while it is being
        // built.
        platform::ui::Device::current().setUserInterfaceIdiom(row.idiom, row.answers);
        show();
        EXPECT_EQ(m_step->imageCropper()->minArea(), row.area) << row.idiom << " " << row.answers;
    }
    // The device object is shared by the whole process, so the idiom is put back for the tests
    // that run after this one.
    platform::ui::Device::current().setUserInterfaceIdiom(0);
}

} // namespace
