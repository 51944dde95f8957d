// The placement and details steps on a recording tracker and recorded actions: how an overlay is placed, gestures
// on the tracking view as the tracker hears them, the control bar after the overlay's start, Next's one upload,
// Finish's one publish and what it
// asks for, the channel list.

#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimbodetailsviewcontroller.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmplaceaccessorycontroller.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/testsupport/recordingplacementtracker.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/testsupport/stepsonfakes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lmloginview.h"
#include "Kit/LumoraKit/Controls/lmsettingsview.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "platform/foundation/runloop.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/window.h"

namespace {

using lmaddnimbotest::RecordingActionStarter;
using lmaddnimbotest::RecordingPlacementTracker;
using platform::ui::Point;
using platform::ui::TouchPhase;

using lmaddnimbotest::overlay;
using lmaddnimbotest::turnMain;

// ---- the placer

struct PlacementCase {
    // Goes into SCOPED_TRACE, so a failed check says which row it came from.
    const char* name;
    // The overlay's own size. Both have to be non-zero to count: 200 by 0 with no thumbnail ends
    // at aspect=-1.000, the same as nothing known.
    std::uint32_t width, height;
    int thumbWidth, thumbHeight; // 0: no thumbnail
    std::int32_t type;
    // In radians, handed over as initialRotation. In the rows it changes the outcome only where
    // the aspect ratio comes from the thumbnail.
    float rotation;
    // The preview anchors are used only when the overlay has them and the caller allows them;
    // either one alone falls back to the aspect ratio.
    bool previewAnchors, allowPreview;
    // A part of the call's text, not all of it. A value that begins with "aspect" also makes the
    // loop check the pitch.
    const char* expected; // the tracker's placement call
};

// Runs the placer once per row on a fresh recorder and reads the second recorded call. The rows
// fix the order of preference: allowed preview anchors, then the overlay's size, then the
// thumbnail, then -1 for an unknown shape.
TEST(AugmentationPlacer, PlacesTheOverlayWithItsAnchorsOrItsRotationAndAspectRatio) {
    const float q = static_cast<float>(M_PI / 2);
    // The ratio is height over width: 200 by 100 gives 100 / 200 = 0.500. A thumbnail of 100 by 50
    // also gives 0.500, but turned an odd number of quarters its sides swap and 100 / 50 = 2.000.
    // The rotation is rounded to whole quarters first, so 0.4 of one counts as none and a half
    // turn swaps nothing.
    const PlacementCase cases[] = {
        {"size", 200, 100, 0, 0, 1, 0, false, false, "aspect=0.500"},
        {"size wins over the thumbnail", 200, 100, 50, 100, 1, 0, false, false, "aspect=0.500"},
        {"size turned a quarter is not inverted", 200, 100, 0, 0, 1, q, false, false, "aspect=0.500"},
        {"thumbnail", 0, 0, 100, 50, 1, 0, false, false, "aspect=0.500"},
        {"thumbnail turned a quarter", 0, 0, 100, 50, 1, q, false, false, "aspect=2.000"},
        {"thumbnail turned half", 0, 0, 100, 50, 1, 2 * q, false, false, "aspect=0.500"},
        {"thumbnail turned back a quarter", 0, 0, 100, 50, 1, -q, false, false, "aspect=2.000"},
        {"thumbnail turned 0.4 of a quarter rounds to none", 0, 0, 100, 50, 1, 0.4f * q, false, false, "aspect=0.500"},
        {"a model's thumbnail is not its shape", 0, 0, 100, 50, 8, 0, false, false, "aspect=-1.000"},
        {"width without height", 200, 0, 0, 0, 1, 0, false, false, "aspect=-1.000"},
        {"nothing known", 0, 0, 0, 0, 1, q, false, false, "aspect=-1.000"},
        {"preview anchors allowed", 200, 100, 0, 0, 1, 0, true, true, "setFixedAnchors o type=1 url=https://data/o anchors=3 local=0"},
        {"preview anchors not allowed", 200, 100, 0, 0, 1, 0, true, false, "aspect=0.500"},
        {"allowed without preview anchors", 200, 100, 0, 0, 1, 0, false, true, "aspect=0.500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each row, so that the count of two calls below covers this row alone.
        auto tracker = std::make_shared<RecordingPlacementTracker>();
        auto view = std::make_shared<LMTrackingView>(platform::ui::Rect{0, 0, 548, 320});
        LMAugmentationPlacer placer(tracker, view);
        auto o = overlay("o", c.width, c.height);
        o->augType = c.type;
        o->initialRotation = c.rotation;
        if (c.thumbWidth)
            o->setThumbnail(platform::ui::Image::create(c.thumbWidth, c.thumbHeight, platform::ui::Image::Format::RGBX));
        // Three points, which is the anchors=3 in the expected call.
        if (c.previewAnchors)
            o->previewAnchors = std::vector<LKPoint3D>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        // The pitch of 2 is passed in all rows and comes back as pitch=2 in the aspect ratio
        // calls.
        placer.setupTrackerWithAccessoryWithPitchAllowUsePreviewAnchors(o, 2, c.allowPreview);
        // An ASSERT, because the next lines index both calls. The overlay has to be added before
        // it is placed.
        ASSERT_EQ(tracker->calls.size(), 2u);
        EXPECT_EQ(tracker->calls[0], "addOverlay o");
        EXPECT_NE(tracker->calls[1].find(c.expected), std::string::npos) << tracker->calls[1];
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. The fixed anchors row is left out of the pitch check.
        if (std::string(c.expected).rfind("aspect", 0) == 0) {
            EXPECT_NE(tracker->calls[1].find("pitch=2"), std::string::npos) << tracker->calls[1];
        }
        view->close();
    }
    // A null overlay places nothing.
    auto tracker = std::make_shared<RecordingPlacementTracker>();
    auto view = std::make_shared<LMTrackingView>(platform::ui::Rect{0, 0, 548, 320});
    LMAugmentationPlacer placer(tracker, view);
    // Preview anchors are allowed here, so the null overlay is tried on that path too; not even
    // addOverlay may be recorded.
    placer.setupTrackerWithAccessoryWithPitchAllowUsePreviewAnchors(nullptr, 0, true);
    EXPECT_TRUE(tracker->calls.empty());
    view->close();
}

// A finger script on the tracking view: (phase, finger, point in the tracking view's own points).
struct Step {
    TouchPhase phase;
    // Tells the fingers of one script apart; the same number has to be used from Began to Ended.
    int finger;
    Point at;
};

// Real touches go through a real window and tracking view into the placer, and only the tracker is
// a recorder. The fixture is also the placer's delegate and counts the interactions it is told
// about.
class PlacerGestures : public ::testing::Test, public LMAugmentationPlacerDelegate {
protected:
    // The view has to be in the visible window before touches are played, because play() converts
    // points through it and sends them to the window.
    void SetUp() override {
        m_window = std::make_shared<platform::ui::Window>(platform::ui::Rect{0, 0, 320, 568});
        m_window->setVisible(true);
        m_root = std::make_shared<platform::ui::View>(platform::ui::Rect{0, 0, 320, 568});
        m_window->addSubview(m_root);
        // As the placement step shows it: landscape, turned upright about its centre.
        m_view = std::make_shared<LMTrackingView>(platform::ui::Rect{0, 0, 548, 320});
        // Turned a quarter, the 548 by 320 view covers 320 by 548 points of the window. Its centre
        // (160, 284) is the window's own, which leaves 10 points free at the top and bottom.
        m_view->setTransform(platform::ui::AffineTransform::rotation(static_cast<float>(M_PI / 2)));
        m_view->setCenter({160, 284});
        m_root->addSubview(m_view);
        m_placer = std::make_unique<LMAugmentationPlacer>(m_tracker, m_view);
        // The test framework owns the fixture, so this shared pointer has a deleter that does
        // nothing; a normal one would delete the fixture a second time.
        m_holdDelegate = std::shared_ptr<LMAugmentationPlacerDelegate>(this, [](auto*) {});
        m_placer->delegate = m_holdDelegate;
    }
    // The placer goes first, while the view it was built on is still open.
    void TearDown() override {
        m_placer.reset();
        m_view->close();
    }
    // Sends the steps one finger at a time, 0.02 apart, the first at 1.02. A script may stop with
    // fingers still down and a later call may carry on from there, as the three-finger test does.
    void play(const std::vector<Step>& steps) {
        double t = 1;
        for (const auto& s : steps) {
            // The scripts are written in the view's own points, but the window takes window
            // points, and the quarter turn makes the two differ in direction as well as in offset.
            const Point window = m_view->convertPointToView(s.at, nullptr);
            m_window->sendTouch(s.phase, window, t += 0.02, s.finger);
        }
    }
    // Uses the recorder's own formatter, so the expected text is rounded just as the recorded call
    // is.
    std::string pixel(Point viewPoint) const { return RecordingPlacementTracker::point({m_view->convertViewPointToPixel(viewPoint).x, m_view->convertViewPointToPixel(viewPoint).y}); }
    void augmentationPlacerDidStartInteraction(LMAugmentationPlacer&) override { ++starts; }
    void augmentationPlacerDidEndInteraction(LMAugmentationPlacer&) override { ++ends; }

    // Made with the fixture itself, before SetUp() hands it to the placer.
    std::shared_ptr<RecordingPlacementTracker> m_tracker = std::make_shared<RecordingPlacementTracker>();
    std::shared_ptr<platform::ui::Window> m_window;
    std::shared_ptr<platform::ui::View> m_root;
    std::shared_ptr<LMTrackingView> m_view;
    std::unique_ptr<LMAugmentationPlacer> m_placer;
    std::shared_ptr<LMAugmentationPlacerDelegate> m_holdDelegate;
    // Compared with each other or with 1, to show that an interaction's end follows its start.
    int starts = 0, ends = 0;
};

// Plays one finger through four events and expects three pan calls: the first move begins the pan
// (state 1), the second changes it (state 2), lifting ends it (state 3). The touch going down
// sends no pan.
TEST_F(PlacerGestures, OneFingerPansInCameraPixelsInEveryState) {
    play({{TouchPhase::Began, 0, {200, 160}}, {TouchPhase::Moved, 0, {215, 160}}, {TouchPhase::Moved, 0, {240, 170}},
          {TouchPhase::Ended, 0, {240, 170}}});
    const auto pans = m_tracker->callsStartingWith("pan");
    ASSERT_EQ(pans.size(), 3u) << ::testing::PrintToString(m_tracker->calls);
    // The translation counts from where the finger went down: 240 - 200 = 40 and 170 - 160 = 10.
    // Counted from the first move at 215 it would be only 25 across. It is converted as a
    // translation, since it has a direction and length but no position.
    const Point t = m_view->convertViewTranslationToPixelTranslation({40, 10});
    EXPECT_NE(pans[0].find("state=1"), std::string::npos) << pans[0];
    EXPECT_NE(pans[1].find("t=" + RecordingPlacementTracker::point({t.x, t.y})), std::string::npos) << pans[1];
    EXPECT_NE(pans[1].find("at=" + pixel({240, 170})), std::string::npos) << pans[1];
    EXPECT_NE(pans[1].find("state=2"), std::string::npos) << pans[1];
    EXPECT_NE(pans[2].find("state=3"), std::string::npos) << pans[2];
    // The delegate hears of the whole gesture once, not of its separate moves.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ends, 1);
}

// Spreads two fingers along a fixed slanted line and checks the last pinch before the end, then
// the end call itself.
TEST_F(PlacerGestures, TwoFingersPinchWithTheirAngleThenEndWithScaleZero) {
    // Two fingers on a line turned 30 degrees, spreading from 40 to 80 points apart about (270, 160).
    const float c = std::cos(float(M_PI) / 6), s = std::sin(float(M_PI) / 6);
    // Half is the distance from the midpoint, and sign picks the side: 1 for finger 0, -1 for
    // finger 1. With equal halves the midpoint is (270, 160).
    auto at = [&](float half, int sign) { return Point{270 + sign * half * c, 160 + sign * half * s}; };
    // The fingers move in turn, so between two moves they are uneven, 30 and 20 from the middle
    // for instance. Only after the second finger has followed is the midpoint back at (270, 160).
    play({{TouchPhase::Began, 0, at(20, 1)}, {TouchPhase::Began, 1, at(20, -1)}, {TouchPhase::Moved, 0, at(30, 1)},
          {TouchPhase::Moved, 1, at(30, -1)}, {TouchPhase::Moved, 0, at(40, 1)}, {TouchPhase::Moved, 1, at(40, -1)},
          {TouchPhase::Ended, 1, at(40, -1)}, {TouchPhase::Ended, 0, at(40, 1)}});
    const auto pinches = m_tracker->callsStartingWith("pinch");
    ASSERT_GE(pinches.size(), 3u) << ::testing::PrintToString(m_tracker->calls);
    // The angle: atan2 of the fingers' difference (first minus second) plus a quarter turn.
    const float angle = std::atan2(2 * 40 * s, 2 * 40 * c) + float(M_PI) / 2;
    // The final entry is the end call with its zeros, so the one before it holds the fingers' last
    // places.
    const std::string last = pinches[pinches.size() - 2];
    // The scale is against the starting distance: 80 / 40 = 2.
    EXPECT_NE(last.find("scale=2.000"), std::string::npos) << last;
    EXPECT_NE(last.find("angle=" + RecordingPlacementTracker::number(angle)), std::string::npos) << last;
    EXPECT_NE(last.find("at=" + pixel({270, 160})), std::string::npos) << last;
    EXPECT_EQ(pinches.back(), "pinch scale=0.000 at=(0.000,0.000) angle=0.000 state=3");
    EXPECT_TRUE(m_tracker->callsStartingWith("pan").empty()) << "a pan takes one finger at most";
    EXPECT_TRUE(m_tracker->callsStartingWith("rotate").empty()) << "the fingers kept their direction";
}

// Starts a pinch, adds a third finger and lifts all three, counting the pinch calls at each stage.
TEST_F(PlacerGestures, AThirdFingerEndsAPinchAndNothingIsSentWhileThreeAreDown) {
    play({{TouchPhase::Began, 0, {250, 160}}, {TouchPhase::Began, 1, {290, 160}}, {TouchPhase::Moved, 0, {240, 160}},
          {TouchPhase::Moved, 1, {300, 160}}});
    // Taken while the pinch is still going on, so its end call is not among these.
    const std::size_t before = m_tracker->callsStartingWith("pinch").size();
    ASSERT_GE(before, 1u);
    // Fingers 0 and 1 go on to 100 points apart. A pinch that was still alive would send a scale
    // of 100 / 40 = 2.5 here.
    play({{TouchPhase::Began, 2, {100, 100}}, {TouchPhase::Moved, 0, {220, 160}}, {TouchPhase::Moved, 1, {320, 160}},
          {TouchPhase::Moved, 2, {110, 100}}});
    const auto pinches = m_tracker->callsStartingWith("pinch");
    // The one extra call is the end, sent when the third finger joins.
    ASSERT_EQ(pinches.size(), before + 1) << ::testing::PrintToString(m_tracker->calls);
    EXPECT_EQ(pinches.back(), "pinch scale=0.000 at=(0.000,0.000) angle=0.000 state=3");
    play({{TouchPhase::Ended, 2, {110, 100}}, {TouchPhase::Ended, 1, {320, 160}}, {TouchPhase::Ended, 0, {220, 160}}});
    // Lifting the fingers must not end the pinch a second time, nor start a new one when two are
    // left.
    EXPECT_EQ(m_tracker->callsStartingWith("pinch").size(), before + 1);
    EXPECT_EQ(starts, ends) << "every interaction that started ended";
}

TEST_F(PlacerGestures, TwoFingersTurningRotateAboutTheirMidpointThenEndWithAngleZero) {
    // Two fingers 60 points apart about (270, 160), turning by 0.3 radians in three steps.
    auto at = [](float turn, int sign) {
        // Both fingers stay 30 points from the midpoint, on opposite sides, so they are 60 apart
        // whenever their turns are equal.
        return Point{270 + sign * 30 * std::cos(turn), 160 + sign * 30 * std::sin(turn)};
    };
    // Since the fingers move in turn, their distance dips slightly: with one at 0.3 and the other
    // at 0.1 it is 60 * cos(0.1), about 59.7. That small change must not count as a pinch.
    play({{TouchPhase::Began, 0, at(0, 1)}, {TouchPhase::Began, 1, at(0, -1)}, {TouchPhase::Moved, 0, at(0.1f, 1)},
          {TouchPhase::Moved, 1, at(0.1f, -1)}, {TouchPhase::Moved, 0, at(0.3f, 1)}, {TouchPhase::Moved, 1, at(0.3f, -1)},
          {TouchPhase::Ended, 1, at(0.3f, -1)}, {TouchPhase::Ended, 0, at(0.3f, 1)}});
    const auto turns = m_tracker->callsStartingWith("rotate");
    ASSERT_GE(turns.size(), 2u) << ::testing::PrintToString(m_tracker->calls);
    const std::string last = turns[turns.size() - 2];
    // The angle is the whole turn since the gesture began, 0.3, not the 0.2 of the last step.
    EXPECT_NE(last.find("angle=0.300"), std::string::npos) << last;
    EXPECT_NE(last.find("at=" + pixel({270, 160})), std::string::npos) << last;
    EXPECT_EQ(turns.back(), "rotate angle=0.000 at=(0.000,0.000) state=3");
    EXPECT_TRUE(m_tracker->callsStartingWith("pinch").empty()) << "the fingers kept their distance";
}

// ---- the steps

class CreateSteps : public ::testing::Test, public lmaddnimbotest::StepsOnFakes {
public:
    // The framework calls only the fixture's own SetUp() and TearDown(), so the shared steps are
    // set up and taken down from here.
    void SetUp() override { setUpSteps(); }
    void TearDown() override { tearDownSteps(); }
};

// Shows the placement step once per row, reports the overlay's start and checks what the bar
// offers, then a gesture's dimming. The step is driven by direct calls to its delegate methods,
// with no touches.
TEST_F(CreateSteps, TheControlBarComesWithTheOverlaysStartAndModelsGetMoveAndRotate) {
    struct Case {
        const char* name;
        int type;
        bool fixToPlane;
        bool moveAndRotate;
    } cases[] = {{"image", kLMAugTypeImage, false, false},
                 {"model", kLMAugTypeModel, false, true},
                 {"model as LGF", kLMAugTypeModelLGF, false, true},
                 {"model fixed to the plane", kLMAugTypeModel, true, false},
                 {"video", kLMAugTypeVideo, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in all rows, false included, because the record outlives a row and would keep the
        // value of the one before.
        m_record->overlay()->fixToPlane = c.fixToPlane;
        showPlacement();
        EXPECT_EQ(m_tracker->delegate(), static_cast<TrackerDelegate*>(m_step.get()));
        EXPECT_TRUE(m_step->controlView()->isHidden());
        // A pan before the start fades nothing.
        m_step->augmentationPlacerDidStartInteraction(*m_step->augmentationPlacer());
        EXPECT_EQ(m_step->rotateButton()->alpha(), 1.0f);
        EXPECT_TRUE(m_step->rotateButton()->isUserInteractionEnabled());
        // The row's type is given only in this report; the overlay in the record is not changed to
        // match it.
        m_tracker->reportStart("local-1", c.type);
        EXPECT_FALSE(m_step->augmentationStarted()) << "the start is handled on main, not on the graphics thread";
        turnMain();
        EXPECT_TRUE(m_step->augmentationStarted());
        EXPECT_FALSE(m_step->controlView()->isHidden());
        EXPECT_EQ(!m_step->moveButton()->isHidden(), c.moveAndRotate);
        EXPECT_EQ(!m_step->rotateButton()->isHidden(), c.moveAndRotate);
        // For a model, move is the mode chosen at the start.
        EXPECT_EQ(m_step->moveButton()->isSelected(), c.moveAndRotate);
        if (c.moveAndRotate) {
            // Both buttons share one handler, which tells them apart by the sender: rotate sends
            // dragMode 0, move sends 1.
            m_step->rotateButtonPressed(*m_step->rotateButton());
            m_step->rotateButtonPressed(*m_step->moveButton());
            EXPECT_EQ(m_tracker->callsStartingWith("dragMode"), (std::vector<std::string>{"dragMode 0", "dragMode 1"}));
        }
        // After the start a gesture dims the bar and the rotate button, and gives them back at its end.
        m_step->augmentationPlacerDidStartInteraction(*m_step->augmentationPlacer());
        EXPECT_FALSE(m_step->rotateButton()->isUserInteractionEnabled());
        EXPECT_FALSE(m_navigation->navigationBar()->isUserInteractionEnabled());
        m_step->augmentationPlacerDidEndInteraction(*m_step->augmentationPlacer());
        EXPECT_TRUE(m_step->rotateButton()->isUserInteractionEnabled());
        // Clears the way for the next row, which presents a new step on the same presenter and
        // tracker. Without emptying the calls, the second model row would find four dragMode
        // entries instead of two.
        m_presenter->dismissViewController(false);
        m_step->trackingView()->close();
        m_tracker->calls.clear();
    }
}

// Follows Next through its upload to the details and back. The trigger id in the record is what
// decides whether a press uploads or only stores the anchors.
TEST_F(CreateSteps, NextUploadsTheTriggerOnceAndComingBackKeepsItsIdWithNewAnchors) {
    showPlacement();
    m_tracker->reportStart("local-1", kLMAugTypeImage);
    turnMain();
    placePressed();
    ASSERT_EQ(m_actions.ofClass("LKActionAddTriggerImage").size(), 1u);
    // The anchors are stored at the press, before the upload has answered.
    EXPECT_EQ(m_record->anchorpoints().size(), 3u);
    EXPECT_TRUE(m_step->darkener()->isShowing());
    EXPECT_FALSE(m_step->backButton()->isEnabled());
    // A second press while it uploads starts nothing.
    placePressed();
    EXPECT_EQ(m_actions.ofClass("LKActionAddTriggerImage").size(), 1u);
    // The result is the new trigger's id.
    m_step->actionDidFinishWithResult(m_actions.started.back(), std::string("trigger-9"));
    EXPECT_EQ(m_record->triggerId(), "trigger-9");
    EXPECT_FALSE(m_step->darkener()->isShowing());
    EXPECT_TRUE(m_step->backButton()->isEnabled());
    ASSERT_NE(details(), nullptr) << "the details step is pushed";
    EXPECT_EQ(m_tracker->callsStartingWith("stopTracking").size(), 1u);
    EXPECT_FALSE(m_tracker->callsStartingWith("removeFixed").empty()) << "placement is torn down under the details";

    // Back from the details: the overlay is placed afresh, Next stores the new anchors and uploads nothing.
    m_tracker->calls.clear();
    details()->backButtonPressed();
    EXPECT_EQ(m_navigation->topViewController(), m_step);
    EXPECT_EQ(m_tracker->callsStartingWith("addOverlay").size(), 1u);
    // A square half as wide as one reaching from -0.5 to 0.5, so that the check on -0.25 below can
    // tell these anchors from older ones.
    m_tracker->anchors = {{-0.25, -0.25, 0}, {0.25, -0.25, 0}, {-0.25, 0.25, 0}};
    // The overlay was added again, so its start has to be reported again before Next is pressed.
    m_tracker->reportStart("local-1", kLMAugTypeImage);
    turnMain();
    placePressed();
    // The recorded actions were not cleared, so this still counts the first upload and no second
    // one.
    EXPECT_EQ(m_actions.ofClass("LKActionAddTriggerImage").size(), 1u);
    EXPECT_EQ(m_record->triggerId(), "trigger-9");
    ASSERT_EQ(m_record->anchorpoints().size(), 3u);
    EXPECT_EQ(m_record->anchorpoints()[0][0], -0.25);
    ASSERT_NE(details(), nullptr);
    // Moving between the two steps reports no result; that comes only when the flow ends.
    EXPECT_TRUE(results.empty());
}

TEST_F(CreateSteps, AFailedUploadShowsTheErrorAndLetsTheUserPressNextAgain) {
    showPlacement();
    m_tracker->reportStart("local-1", kLMAugTypeImage);
    turnMain();
    placePressed();
    ASSERT_EQ(m_actions.started.size(), 1u);
    // The recorded actions answer nothing by themselves, so the test hands the failure to the
    // step.
    m_step->actionDidFailWithError(m_actions.started.back(), platform::Error{"LMHTTPService", 500, {}});
    EXPECT_FALSE(m_step->darkener()->isShowing());
    EXPECT_TRUE(m_step->backButton()->isEnabled());
    ASSERT_NE(m_step->alertView(), nullptr);
    // With no id stored, the next press has to upload again, which makes two uploads in all.
    EXPECT_FALSE(m_record->triggerId().has_value());
    EXPECT_EQ(m_navigation->topViewController(), m_step);
    placePressed();
    EXPECT_EQ(m_actions.ofClass("LKActionAddTriggerImage").size(), 2u);
    // Back ends the step with 2.
    m_step->backButtonPressed();
    EXPECT_EQ(results, (std::vector<int>{2}));
}

TEST_F(CreateSteps, FinishPublishesOnceWithTheReplacementOverlayAndTheChosenChannel) {
    // The id and anchors are put in the record by hand, so the details can be shown without going
    // through Next.
    m_record->setTriggerId("trigger-9");
    m_record->setAnchorpoints({{-0.5, -0.5, 0}, {0.5, -0.5, 0}, {-0.5, 0.5, 0}});
    showPlacement();
    m_step->showDetailsController();
    auto step = details();
    ASSERT_NE(step, nullptr);
    // The default public channel drops out, which leaves pub-a and pub-b as rows 0 and 1 of the
    // public list and priv-a alone in the private one.
    answerChannels({lmaddnimbotest::channel("default", kLKChannelPublic, true), lmaddnimbotest::channel("pub-a", kLKChannelPublic),
                    lmaddnimbotest::channel("priv-a", kLKChannelPrivate), lmaddnimbotest::channel("pub-b", kLKChannelPublic)});
    ASSERT_TRUE(step->publicChannels() && step->privateChannels());
    EXPECT_EQ(step->publicChannels()->size(), 2u) << "the default channel is left out";
    EXPECT_EQ(step->privateChannels()->size(), 1u);

    // No name: the message, nothing sent.
    step->finishPressed();
    ASSERT_NE(step->alertView(), nullptr);
    EXPECT_EQ(step->alertView()->message(), "Enter a name for this Nimbo");
    EXPECT_TRUE(m_actions.ofClass("LKActionAddNimbo").empty());
    step->nameTextView()->insertText("Poster");
    // The name reaches the record as it is typed, before Finish.
    EXPECT_EQ(m_record->name(), "Poster");

    // Public, into a channel: the second public channel.
    step->privacySegmentedControl()->setSelectedSegmentIndex(1);
    step->privacyChanged();
    step->channelSwitch()->setOn(true);
    step->addToChannelChanged();
    // Row 1 is pub-b only because the default channel is not listed; otherwise it would be pub-a.
    step->channelPickerView()->setSelectedIndexPath(platform::ui::IndexPath::forRowInSection(1, 0));
    step->finishPressed();
    step->finishPressed(); // the button is off until the answer
    ASSERT_EQ(m_actions.ofClass("LKActionAddNimbo").size(), 1u);
    EXPECT_FALSE(step->finishButton()->isEnabled());
    EXPECT_EQ(m_record->channelId(), "pub-b");
    EXPECT_EQ(m_record->privacy(), 1);
    // What went into the action: the uploaded overlay that replaced the local one, the trigger, the anchors.
    ASSERT_TRUE(step->lastAddNimboRequest().has_value());
    const auto& request = *step->lastAddNimboRequest();
    EXPECT_EQ(request.overlayId, "uploaded-1");
    EXPECT_EQ(request.triggerId, "trigger-9");
    EXPECT_EQ(request.name, "Poster");
    EXPECT_EQ(request.channelId, "pub-b");
    ASSERT_EQ(request.anchorPoints.size(), 3u);
    EXPECT_EQ(request.anchorPoints[1], (LKPoint3D{0.5, -0.5, 0}));
    const auto action = m_actions.ofClass("LKActionAddNimbo").front();
    // The answer ends the flow with result 0, where Back from the placement gives 2.
    step->actionDidFinishWithResult(action, nlohmann::json{{"nimboId", "n"}, {"linkId", "l"}, {"name", "Poster"}});
    EXPECT_EQ(results, (std::vector<int>{0}));
}

// Checks two things that must not leak into the request: a channel row selected while the switch
// is off, and a Public choice made by a guest.
TEST_F(CreateSteps, WithTheSwitchOffFinishSendsNoChannelAndAGuestStaysPrivate) {
    m_record->setTriggerId("trigger-9");
    m_record->setAnchorpoints({{-0.5, -0.5, 0}, {0.5, -0.5, 0}, {-0.5, 0.5, 0}});
    // Without a name Finish would stop at its message and send nothing.
    m_record->setName("Poster");
    showPlacement();
    m_step->showDetailsController();
    auto step = details();
    answerChannels({lmaddnimbotest::channel("priv-a", kLKChannelPrivate)});
    // A row stays selected in the hidden picker.
    step->channelPickerView()->setSelectedIndexPath(platform::ui::IndexPath::forRowInSection(0, 0));
    // A guest who picks Public is asked to join and stays private.
    m_user = std::make_shared<LKUser>();
    // The user changes after the details are already shown, so the step has to look at the current
    // user when the privacy changes.
    m_user->setLocalType(kLKUserGuest);
    step->privacySegmentedControl()->setSelectedSegmentIndex(1);
    step->privacyChanged();
    ASSERT_NE(step->registrationAlertView(), nullptr);
    EXPECT_EQ(step->registrationAlertView()->message(), "Join to unlock this feature");
    step->alertViewClickedButtonAtIndex(*step->registrationAlertView(), 0);
    // The control and the record both have to be back at private, or the screen would show one
    // privacy and the request send another.
    EXPECT_EQ(step->privacySegmentedControl()->selectedSegmentIndex(), 0u);
    EXPECT_EQ(m_record->privacy(), 0);
    step->finishPressed();
    ASSERT_EQ(m_actions.ofClass("LKActionAddNimbo").size(), 1u);
    EXPECT_FALSE(m_record->channelId().has_value());
    ASSERT_TRUE(step->lastAddNimboRequest().has_value());
    EXPECT_EQ(step->lastAddNimboRequest()->channelId, std::nullopt);
    EXPECT_EQ(step->lastAddNimboRequest()->privacy, 0) << "without a channel the privacy goes";
}

} // namespace
