// The faults the create flow's steps mend, in one table on fakes: each row a situation a step used to leave broken
// (a UI left disabled for good, a crash, a wrong list shown), run on that step's own fakes: recorded actions and a
// recording tracker for placement and details, a scripted training tracker and a camera of one grey for capture.

#include <gtest/gtest.h>

#include <functional>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimboviewcontroller.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/testsupport/capturesteptesting.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/testsupport/stepsonfakes.h"
#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/lmsettingsview.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/testsupport/virtualdisplay.h"

namespace {

using lmaddnimbotest::channel;
using lmaddnimbotest::turnMain;

// The placement and details steps on their fakes, for one row.
struct Steps : lmaddnimbotest::StepsOnFakes {
    Steps() { setUpSteps(); }
    ~Steps() { tearDownSteps(); }
    // A shared pointer with a deleter that does nothing: Steps lives on the row's stack, so a
    // holder must not be able to delete it. The pointer doesn't keep Steps alive either, so
    // nothing may use it after the row returns.
    std::shared_ptr<LMPlaceAccessoryControllerDelegate> self() {
        return std::shared_ptr<LMPlaceAccessoryControllerDelegate>(this, [](auto*) {});
    }
    // The details step with the user's channels read.
    std::shared_ptr<LMCreateNimboDetailsViewController> detailsWith(const std::vector<LKChannelPointer>& channels) {
        // The record gets its trigger id, anchors and name by hand, so the details step can be
        // opened straight from the placement step without pressing Next or uploading. Fill the
        // record before the steps are shown, and answer the channels last, once the details step
        // is there.
        m_record->setTriggerId("trigger-9");
        m_record->setAnchorpoints({{-0.5, -0.5, 0}, {0.5, -0.5, 0}, {-0.5, 0.5, 0}});
        m_record->setName("Poster");
        showPlacement();
        m_step->showDetailsController();
        answerChannels(channels);
        return details();
    }
};

// The capture step over a scripted training tracker and a camera of one grey, for one row.
class FlowDelegate : public LMCreateNimboViewControllerDelegate {
public:
    void createNimboViewControllerDidFinishFinished(LMCreateNimboViewController&, bool) override {}
    void mainControllerDidClose(LKMainController&) override {}
};
// Declared on a row's stack: the constructor builds the data manager, window, camera and capture
// step, and the destructor takes them down before the next row builds its own. The data manager
// and its makers are shared by the process, so two of these must not be alive at once.
struct Capture {
    Capture() {
        useDrawnKitResources();
        LKDataManagerMakers makers;
        // The lambda copies this shared pointer instead of capturing this, so the makers keep the
        // stores alive by themselves. Whatever path and flag it is called with, the maker returns
        // the same stores. It has to be set before open().
        auto stores = m_stores;
        makers.tracker = [stores](const std::string&, bool) { return stores; };
        LKDataManager::setMakers(makers);
        m_dm = LKDataManager::open();
        // EXPECT rather than ASSERT, because googletest's fatal assertions return from the
        // function and cannot be used in a constructor. If loading times out, the failure is
        // recorded and the set-up carries on.
        EXPECT_TRUE(platform::testing::pumpUntil([&] { return m_dm->fullyLoaded(); }));
        m_window = std::make_shared<platform::ui::Window>(platform::ui::Rect(0, 0, 320, 568));
        m_window->setVisible(true);
        m_capture = LMAVCapture::create(platform::media::CaptureDevice::deviceWithSourceFactory(
            "grey-camera", platform::media::MediaType::Video,
            [] { return std::make_shared<platform::media::testing::GreyCameraSource>(150, 0.02); }));
        LMCreateNimboViewControllerServices extras;
        extras.makePlaceAccessoryController = [this](LMCreateNimboViewController&,
                                                     const std::shared_ptr<LMAddNimboDetails>& details) {
            placements.push_back(std::make_shared<addnimbotest::PlacementStandIn>(details));
            return placements.back();
        };
        // The step gets the scripted training tracker, while the data manager was given m_stores
        // through its maker. They are separate objects, so a row scripts the capture through
        // tracker alone.
        step = LKMainController::createWithDelegate<addnimbotest::RecordingCreateNimboViewController>(
            m_delegate, LKMainControllerServices{m_dm, tracker, m_capture, nullptr, nullptr}, extras);
        step->setAddNimboDetails(record);
        m_navigation = std::make_shared<NoAutorotateNavigationController>(step);
        m_navigation->view()->setFrame(m_window->bounds());
        m_window->addSubview(m_navigation->view());
        // The navigation view is added as a plain subview, not through the window's root view
        // controller, so the appearance calls are made by hand; the destructor makes the matching
        // viewWillDisappear call on the step.
        m_navigation->viewWillAppear(false);
        m_navigation->viewDidAppear(false);
    }
    // The order matters: the step is told it is disappearing and its tracking view is closed while
    // the window and camera still exist, then the controllers go, then the capture session. The
    // main loop gets a turn before the shared data manager closes, and the makers are emptied last
    // so that the next row doesn't inherit these stores.
    ~Capture() {
        step->viewWillDisappear(false);
        if (step->trackingView())
            step->trackingView()->close();
        m_navigation->view()->removeFromSuperview();
        m_navigation.reset();
        step.reset();
        m_window.reset();
        m_capture->cleanupSession();
        m_capture.reset();
        turnMain();
        LKDataManager::closeShared();
        m_dm.reset();
        LKDataManager::setMakers({});
    }
    void captureOnAFrame() {
        // Waits for both ends: the session holds a sample and the tracker has counted a frame.
        // Pressing earlier would test a capture without a picture from the camera, which is a
        // different case.
        EXPECT_TRUE(platform::testing::pumpUntil(
            [&] { return m_capture->lastVideoSampleBuffer() != nullptr && tracker->frames() > 0; }));
        step->placeNimboButton()->sendActionsForControlEvents(platform::ui::ControlEventTouchUpInside);
        turnMain();
    }

    // These default initialisers run before the constructor's body, which already passes m_stores,
    // tracker, m_delegate and record on.
    std::shared_ptr<addnimbotest::RatedContentStores> m_stores = std::make_shared<addnimbotest::RatedContentStores>();
    std::shared_ptr<addnimbotest::TrainingCameraTracker> tracker = std::make_shared<addnimbotest::TrainingCameraTracker>();
    std::shared_ptr<LKDataManager> m_dm;
    std::shared_ptr<platform::ui::Window> m_window;
    std::shared_ptr<LMAVCapture> m_capture;
    std::shared_ptr<FlowDelegate> m_delegate = std::make_shared<FlowDelegate>();
    std::shared_ptr<LMAddNimboDetails> record = std::make_shared<LMAddNimboDetails>();
    std::shared_ptr<addnimbotest::RecordingCreateNimboViewController> step;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::vector<std::shared_ptr<addnimbotest::PlacementStandIn>> placements;
};

class CreateFlowFaults : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so no row builds a window without
    // a display.
    void SetUp() override {
        std::string error;
        ASSERT_NE(platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error), nullptr) << error;
    }
    // Built with the fixture, before SetUp. It is named after the running test, so the rows of the
    // table share one root.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(CreateFlowFaults, Table) {
    struct Row {
        const char* fault;
        // Each row returns void, so an ASSERT inside it ends that row alone and the loop goes on
        // to the next.
        std::function<void()> run;
    };
    const Row rows[] = {
        {"#10 placement: a trigger upload that cannot be made (no picture) re-enables the screen with an error",
         [] {
             Steps t;
             // Cleared before the placement step is shown; the overlay is still reported as
             // started, so the missing picture is the only thing that stops the upload.
             t.m_record->setTrainingImage(nullptr);
             t.showPlacement();
             t.m_tracker->reportStart("local-1", kLMAugTypeImage);
             turnMain();
             t.placePressed();
             EXPECT_TRUE(t.m_actions.started.empty());
             EXPECT_FALSE(t.m_step->darkener()->isShowing());
             EXPECT_TRUE(t.m_step->backButton()->isEnabled());
             EXPECT_TRUE(t.m_step->helpButton()->isEnabled());
             EXPECT_NE(t.m_step->alertView(), nullptr);
             EXPECT_EQ(t.m_navigation->topViewController(), t.m_step) << "no details without a trigger";
         }},
        {"#10 placement: an upload the data manager does not start re-enables the screen with an error",
         [] {
             Steps t;
             t.m_actions.refuse = true;
             t.showPlacement();
             t.m_tracker->reportStart("local-1", kLMAugTypeImage);
             turnMain();
             t.placePressed();
             EXPECT_FALSE(t.m_step->darkener()->isShowing());
             EXPECT_TRUE(t.m_step->backButton()->isEnabled());
             EXPECT_NE(t.m_step->alertView(), nullptr);
             // The user can press Next again, and then it goes up.
             t.m_actions.refuse = false;
             t.placePressed();
             // Two presses but one upload expected: the refused attempt must not be counted among
             // the started actions.
             EXPECT_EQ(t.m_actions.ofClass("LKActionAddTriggerImage").size(), 1u);
         }},
        {"#11 capture: no training image from the tracker is a failed capture, the camera runs again",
         [] {
             Capture c;
             c.record->setTriggerId("earlier-trigger");
             c.tracker->trainingImage = {};
             c.captureOnAFrame();
             // The empty check avoids calling back() on an empty vector, so a missing alert shows
             // up as a failed comparison instead of undefined behaviour.
             EXPECT_EQ(c.step->alerts.empty() ? "" : c.step->alerts.back(),
                       std::string(LMCreateNimboViewController::kRejectedPictureText));
             EXPECT_TRUE(c.placements.empty()) << "no placement without a picture";
             EXPECT_EQ(c.record->trainingImage(), nullptr);
             EXPECT_TRUE(c.step->isRunning()) << "the camera runs again";
             EXPECT_EQ(c.tracker->trackerMode(), 2);
         }},
        {"#12 details: a row kept from the longer list is clamped to the shown list's last row",
         [] {
             Steps t;
             t.m_record->setPrivacy(1);
             auto step = t.detailsWith({channel("pub-a", kLKChannelPublic), channel("pub-b", kLKChannelPublic),
                                        channel("pub-c", kLKChannelPublic), channel("priv-a", kLKChannelPrivate),
                                        channel("priv-b", kLKChannelPrivate)});
             step->channelSwitch()->setOn(true);
             step->addToChannelChanged();
             // Row 2 of the three public channels is pub-c. Segment 0 then shows the two private
             // ones, whose last row is 1, so the selection goes from 2 to 1 and Finish must record
             // priv-b.
             step->channelPickerView()->setSelectedIndexPath(platform::ui::IndexPath::forRowInSection(2, 0));
             step->privacySegmentedControl()->setSelectedSegmentIndex(0);
             step->privacyChanged();
             ASSERT_TRUE(step->channelPickerView()->selectedIndexPath().has_value());
             EXPECT_EQ(step->channelPickerView()->selectedIndexPath()->row, 1);
             step->finishPressed();
             EXPECT_EQ(t.m_record->channelId(), "priv-b");
             EXPECT_EQ(t.m_actions.ofClass("LKActionAddNimbo").size(), 1u);
         }},
        {"#12 details: a list with no channels shows \"No channels\" and Finish asks for one",
         [] {
             Steps t;
             // The only channel is public and the record's privacy is left untouched; the step is
             // expected to open on the private list, which is therefore empty.
             auto step = t.detailsWith({channel("pub-a", kLKChannelPublic)});
             step->channelSwitch()->setOn(true);
             step->addToChannelChanged();
             EXPECT_EQ(step->myChannelsIndicator()->text(), "No channels");
             EXPECT_TRUE(step->channelPickerView()->isHidden());
             step->finishPressed();
             ASSERT_NE(step->alertView(), nullptr);
             EXPECT_EQ(step->alertView()->message(), "Please choose a Channel for this Nimbo");
             EXPECT_TRUE(t.m_actions.ofClass("LKActionAddNimbo").empty());
         }},
    };
    for (const auto& row : rows) {
        // Lasts for one turn of the loop and adds the row's text to failures reported inside it,
        // including those from helpers and constructors.
        SCOPED_TRACE(row.fault);
        row.run();
    }
}

} // namespace
