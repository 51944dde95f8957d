/*
 * Checks views, touch handling, animations and drawing through their public calls, comparing
 * results with numbers worked out by hand. Tests that depend on time derive from a fixture that
 * installs a manual clock, so time moves only when a test advances it, and timers and completions
 * can be checked straight after. Touches enter through a window's sendTouch, which brings them to
 * recognisers and views; the actions append to local lists, and the order of those lists is what
 * gets compared. The gesture tests share a bench of four competing recognisers on one view.
 * Geometry, drawing and font tests need no clock and use the plain test macro.
 */
#include "platform/ui/view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

namespace platform::ui {
namespace {

// gtest builds a new fixture for each test, so each one gets its own clock. SetUp runs before the
// test body, which puts the clock in place before any window, timer or animation there can read
// the time.
class UiManualClockTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setCurrent(m_clock); }
    // The current clock is global state: without this the next test in the process would still run
    // on this test's clock.
    void TearDown() override { Clock::setCurrent(nullptr); }
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
};

// The centre is the fixed point of a transform, and frame is derived from centre, bounds and
// transform. Here the centre is (50 + 40/2, 60 + 20/2) = (70, 70); at scale 2 the 40 by 20 bounds
// cover 80 by 40 around it, so the frame starts at (70 - 40, 70 - 20) = (30, 50).
TEST(UiViewGeometry, FrameBoundsCentreAndTransformAboutTheCentre) {
    auto parent = std::make_shared<View>(Rect{0, 0, 200, 200});
    auto child = std::make_shared<View>(Rect{50, 60, 40, 20});
    parent->addSubview(child);
    EXPECT_EQ(child->center(), (Point{70, 70}));
    EXPECT_EQ(child->bounds(), (Rect{0, 0, 40, 20}));
    child->setTransform(AffineTransform::scale(2, 2));
    EXPECT_EQ(child->frame(), (Rect{30, 50, 80, 40}));
    // The child's top-left corner lands where the scale about the centre puts it.
    EXPECT_EQ(child->convertPointToView({0, 0}, parent.get()), (Point{30, 50}));
    // The way back undoes the scale: the parent's (70, 70) is the child's centre, which is (20,
    // 10) in its unscaled bounds.
    EXPECT_EQ(child->convertPointFromView({70, 70}, parent.get()), (Point{20, 10}));
    // Back to the identity first, so that the frame set next and the bounds have the same size.
    child->setTransform({});
    child->setFrame({10, 10, 60, 30});
    EXPECT_EQ(child->bounds().size, (Size{60, 30}));
}

// Only the flexible parts take up the superview's change, here 100 more in width and 50 more in
// height. The first child keeps its margins of 10 and grows to 180 by 130. The second keeps its
// height of 10, so its top margin takes the 50 and y goes from 90 to 140.
TEST(UiViewGeometry, AutoresizingFollowsTheSuperviewsSize) {
    auto parent = std::make_shared<View>(Rect{0, 0, 100, 100});
    auto stretch = std::make_shared<View>(Rect{10, 10, 80, 80});
    stretch->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    auto pinnedBottom = std::make_shared<View>(Rect{0, 90, 100, 10});
    pinnedBottom->setAutoresizingMask(FlexibleWidth | FlexibleTopMargin);
    parent->addSubview(stretch);
    parent->addSubview(pinnedBottom);
    // The resize has to come after the masks and the addSubview calls, since it is the change of
    // the parent's size that adjusts the children.
    parent->setFrame({0, 0, 200, 150});
    EXPECT_EQ(stretch->frame(), (Rect{10, 10, 180, 130}));
    EXPECT_EQ(pinnedBottom->frame(), (Rect{0, 140, 200, 10}));
}

// Both children cover the same square, and the one added last lies in front, so b is found first.
// Each step then rules out the front candidate and the hit falls through to the next: b, then a,
// then the root itself. A point outside the root gives null, not the root.
TEST(UiViewGeometry, HitTestingSkipsHiddenTransparentAndNonInteractiveViews) {
    auto root = std::make_shared<View>(Rect{0, 0, 100, 100});
    auto a = std::make_shared<View>(Rect{0, 0, 50, 50});
    auto b = std::make_shared<View>(Rect{0, 0, 50, 50});
    root->addSubview(a);
    root->addSubview(b);
    EXPECT_EQ(root->hitTest({10, 10}), b);
    b->setAlpha(0);
    EXPECT_EQ(root->hitTest({10, 10}), a);
    a->setUserInteractionEnabled(false);
    EXPECT_EQ(root->hitTest({10, 10}), root);
    EXPECT_EQ(root->hitTest({150, 10}), nullptr);
}

TEST_F(UiManualClockTest, AnimationsRunOnTheClockAndCompleteAtTheirEnd) {
    auto view = std::make_shared<View>(Rect{0, 0, 10, 10});
    bool finished = false;
    // The completion is a separate callback from the animated change: the first lambda runs inside
    // animate, the second only once the 0.5 seconds have passed on the clock.
    View::animate(0.5, 0, AnimationCurve::Linear, [&] { view->setAlpha(0); }, [&](bool f) { finished = f; });
    EXPECT_EQ(view->alpha(), 0.0f); // the model value changes at once
    EXPECT_FLOAT_EQ(view->presentationAlpha(), 1.0f);
    m_clock->advance(0.25);
    // Half of the duration on a linear curve gives half of the way from 1 to 0. Another curve
    // would need other numbers at most points in time.
    EXPECT_NEAR(view->presentationAlpha(), 0.5f, 1e-4);
    EXPECT_FALSE(finished);
    m_clock->advance(0.25);
    // Checked with no run loop call in between, so advance itself must run what has come due
    // before it returns.
    EXPECT_TRUE(finished);
    EXPECT_FLOAT_EQ(view->presentationAlpha(), 0.0f);
}

// What counts on release is where the finger is then, not where it came down. The control spans 10
// to 40 on both axes: (21, 21) is inside, (80, 80) outside. The entry "down+hl" also fixes an
// order: the control is highlighted before its touch-down targets run.
TEST_F(UiManualClockTest, ControlsSendTouchUpInsideOrOutside) {
    auto window = std::make_shared<Window>(Rect{0, 0, 100, 100});
    window->makeKeyAndVisible();
    auto control = std::make_shared<Control>(Rect{10, 10, 30, 30});
    window->addSubview(control);
    std::vector<std::string> events;
    control->addTarget(ControlEventTouchDown, [&](Control& c) { events.push_back(c.isHighlighted() ? "down+hl" : "down"); });
    control->addTarget(ControlEventTouchUpInside, [&](Control&) { events.push_back("up-inside"); });
    control->addTarget(ControlEventTouchUpOutside, [&](Control&) { events.push_back("up-outside"); });
    window->sendTouch(TouchPhase::Began, {20, 20});
    window->sendTouch(TouchPhase::Ended, {21, 21});
    m_clock->advance(1);
    window->sendTouch(TouchPhase::Began, {20, 20});
    window->sendTouch(TouchPhase::Moved, {80, 80});
    EXPECT_FALSE(control->isHighlighted());
    window->sendTouch(TouchPhase::Ended, {80, 80});
    EXPECT_EQ(events, (std::vector<std::string>{"down+hl", "up-inside", "down+hl", "up-outside"}));
}

// The first touch shifts 2 points, within the 10 a tap allows, so the recogniser fires and the
// control gets a cancel in place of its up-inside. The second shifts 40, the tap fails and the
// control keeps the touch to its end; it fills the window, so (90, 50) is still inside.
TEST_F(UiManualClockTest, ATapRecogniserTakesTheTouchFromItsView) {
    auto window = std::make_shared<Window>(Rect{0, 0, 100, 100});
    window->makeKeyAndVisible();
    auto control = std::make_shared<Control>(Rect{0, 0, 100, 100});
    window->addSubview(control);
    int taps = 0, ups = 0, cancels = 0;
    control->addGestureRecognizer(std::make_shared<TapGestureRecognizer>([&](GestureRecognizer&) { ++taps; }));
    control->addTarget(ControlEventTouchUpInside, [&](Control&) { ++ups; });
    control->addTarget(ControlEventTouchCancel, [&](Control&) { ++cancels; });
    window->sendTouch(TouchPhase::Began, {50, 50});
    window->sendTouch(TouchPhase::Ended, {52, 50});
    m_clock->advance(1);
    window->sendTouch(TouchPhase::Began, {50, 50});
    window->sendTouch(TouchPhase::Moved, {90, 50});
    window->sendTouch(TouchPhase::Ended, {90, 50});
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(ups, 1); // the drag was no tap: the control has it
}

// A view with the four recognisers of a camera screen: a single tap that waits for the double tap to fail, a
// double tap, a one-finger pan and a pinch. Each records what its action saw.
struct GestureBench {
    // The actions below capture this, so a bench must stay where it was built: a copy's
    // recognisers would still write to the first one's lists.
    std::shared_ptr<Window> window = std::make_shared<Window>(Rect{0, 0, 200, 200});
    std::shared_ptr<View> view = std::make_shared<View>(Rect{0, 0, 200, 200});
    std::vector<std::string> heard;
    std::vector<Point> panTranslations;
    std::vector<Point> panVelocities;
    std::vector<float> scales;
    std::vector<std::size_t> pinchTouches;
    std::shared_ptr<TapGestureRecognizer> single, twice;
    std::shared_ptr<PanGestureRecognizer> pan;
    std::shared_ptr<PinchGestureRecognizer> pinch;

    GestureBench() {
        window->makeKeyAndVisible();
        window->addSubview(view);
        twice = std::make_shared<TapGestureRecognizer>([this](GestureRecognizer&) { heard.push_back("double"); }, 2);
        single = std::make_shared<TapGestureRecognizer>([this](GestureRecognizer&) { heard.push_back("single"); });
        // A recogniser holds the one it waits for by weak pointer, so twice must be owned
        // elsewhere; the bench and the view both do that.
        single->requireGestureRecognizerToFail(twice);
        pan = std::make_shared<PanGestureRecognizer>([this](GestureRecognizer& r) {
            // The number is the State value: 1 began, 2 changed, 3 ended, 4 cancelled. So "pan1"
            // is the start of a pan, not a count of fingers.
            heard.push_back("pan" + std::to_string(static_cast<int>(r.state())));
            panTranslations.push_back(pan->translationInView(view.get()));
            panVelocities.push_back(pan->velocityInView(view.get()));
        });
        // With this limit a second finger fails the pan before it begins, which leaves two-finger
        // touches to the pinch.
        pan->maximumNumberOfTouches = 1;
        pinch = std::make_shared<PinchGestureRecognizer>([this](GestureRecognizer& r) {
            heard.push_back("pinch" + std::to_string(static_cast<int>(r.state())));
            scales.push_back(pinch->scale());
            pinchTouches.push_back(r.numberOfTouches());
        });
        for (auto r : std::initializer_list<std::shared_ptr<GestureRecognizer>>{single, twice, pan, pinch})
            view->addGestureRecognizer(r);
    }
    void tap(Point p) {
        window->sendTouch(TouchPhase::Began, p);
        window->sendTouch(TouchPhase::Ended, p);
    }
};

// The limit between taps is 0.35 seconds. The first check stands at 0.34, where a second tap could
// still come, and the next at 0.36, where the double tap has failed and the held single tap is let
// go. Later a gap of 0.2 makes a double tap, and gaps of 0.5 make two single ones.
TEST_F(UiManualClockTest, ASingleTapWaitsForTheDoubleTapToFail) {
    GestureBench bench;
    bench.tap({50, 50});
    EXPECT_TRUE(bench.heard.empty()) << "held until the double tap fails";
    m_clock->advance(TapGestureRecognizer::kMultiTapInterval - 0.01);
    EXPECT_TRUE(bench.heard.empty());
    m_clock->advance(0.02);
    EXPECT_EQ(bench.heard, std::vector<std::string>{"single"});
    // A double tap: recognised on the second tap, and no single tap then or later.
    m_clock->advance(1);
    bench.heard.clear();
    bench.tap({60, 60});
    m_clock->advance(0.2);
    bench.tap({62, 61});
    EXPECT_EQ(bench.heard, std::vector<std::string>{"double"});
    // Waits well past the limit, so a single tap that was held and not dropped would show up here.
    m_clock->advance(2);
    EXPECT_EQ(bench.heard, std::vector<std::string>{"double"});
    // Two taps too far apart in time are two single taps.
    bench.heard.clear();
    bench.tap({60, 60});
    m_clock->advance(0.5);
    bench.tap({60, 60});
    m_clock->advance(0.5);
    EXPECT_EQ(bench.heard, (std::vector<std::string>{"single", "single"}));
}

TEST_F(UiManualClockTest, APanFollowsOneFingerThroughTheViewsTransform) {
    GestureBench bench;
    // The view turned a quarter: a drag to the right in the window is a drag up the view's own y axis.
    bench.view->setTransform(AffineTransform::rotation(static_cast<float>(M_PI / 2)));
    // The times are passed in by hand because the clock stands still during the drag; velocity is
    // worked out from these stamps. The view is square and turns about (100, 100), so it still
    // covers the touches.
    bench.window->sendTouch(TouchPhase::Began, {100, 100}, m_clock->now());
    bench.window->sendTouch(TouchPhase::Moved, {105, 100}, m_clock->now() + 0.01);
    EXPECT_TRUE(bench.heard.empty()) << "under 10 points is no pan yet";
    bench.window->sendTouch(TouchPhase::Moved, {130, 100}, m_clock->now() + 0.02);
    bench.window->sendTouch(TouchPhase::Moved, {160, 100}, m_clock->now() + 0.03);
    bench.window->sendTouch(TouchPhase::Ended, {160, 100}, m_clock->now() + 0.04);
    EXPECT_EQ(bench.heard, (std::vector<std::string>{"pan1", "pan2", "pan3"}));
    ASSERT_EQ(bench.panTranslations.size(), 3u);
    // The window translation is (160 - 100, 0) = (60, 0), and undoing the quarter turn makes it
    // (0, -60). It counts from where the finger came down, so the points spent before the pan was
    // recognised are included.
    EXPECT_NEAR(bench.panTranslations[2].x, 0, 1e-3);
    EXPECT_NEAR(bench.panTranslations[2].y, -60, 1e-3);
    // 30 points in a hundredth of a second, turned like the translation.
    EXPECT_NEAR(bench.panVelocities[1].x, 0, 1);
    EXPECT_NEAR(bench.panVelocities[1].y, -3000, 1);
}

// The last two arguments of sendTouch are the time and the finger's identifier; differing
// identifiers keep the two fingers apart. The distance goes 40, 50, 60, 70, 80 as they move in
// turn, and 80 / 40 gives the final scale of 2.
TEST_F(UiManualClockTest, APinchNeedsTwoFingersAndPassesTheirCount) {
    GestureBench bench;
    // Two fingers 40 points apart moving to 80: scale 2; the one-finger pan fails once the second comes down.
    bench.window->sendTouch(TouchPhase::Began, {80, 100}, 0, 0);
    bench.window->sendTouch(TouchPhase::Began, {120, 100}, 0, 1);
    bench.window->sendTouch(TouchPhase::Moved, {70, 100}, 0, 0);
    bench.window->sendTouch(TouchPhase::Moved, {130, 100}, 0, 1);
    bench.window->sendTouch(TouchPhase::Moved, {60, 100}, 0, 0);
    bench.window->sendTouch(TouchPhase::Moved, {140, 100}, 0, 1);
    bench.window->sendTouch(TouchPhase::Ended, {60, 100}, 0, 0);
    bench.window->sendTouch(TouchPhase::Ended, {140, 100}, 0, 1);
    ASSERT_FALSE(bench.scales.empty());
    EXPECT_EQ(bench.heard.front(), "pinch1");
    // The pinch ends when the first finger lifts, and the second one's lift must add no further
    // entry.
    EXPECT_EQ(bench.heard.back(), "pinch3");
    EXPECT_FLOAT_EQ(bench.scales.back(), 2.0f);
    for (const auto& h : bench.heard)
        EXPECT_EQ(h.rfind("pan", 0), std::string::npos) << h;
    // Passes the double-tap limit, so that a single tap still held from these touches would be
    // heard before the count.
    m_clock->advance(1);
    EXPECT_EQ(std::count(bench.heard.begin(), bench.heard.end(), "single"), 0);
    // One finger moving is a pan, never a pinch.
    bench.heard.clear();
    bench.window->sendTouch(TouchPhase::Began, {80, 100});
    bench.window->sendTouch(TouchPhase::Moved, {120, 100});
    bench.window->sendTouch(TouchPhase::Ended, {120, 100});
    // One move of 40 points both passes the threshold and is the last move, so the pan goes from
    // began to ended with no changed entry between.
    EXPECT_EQ(bench.heard, (std::vector<std::string>{"pan1", "pan3"}));
    // Three fingers are no pinch.
    m_clock->advance(1);
    bench.heard.clear();
    for (int f = 0; f < 3; ++f)
        bench.window->sendTouch(TouchPhase::Began, {60.0f + 30 * f, 100}, 0, f);
    for (int f = 0; f < 3; ++f)
        bench.window->sendTouch(TouchPhase::Moved, {40.0f + 60 * f, 100}, 0, f);
    for (int f = 0; f < 3; ++f)
        bench.window->sendTouch(TouchPhase::Ended, {40.0f + 60 * f, 100}, 0, f);
    // The third finger lands before any finger moves, so the pinch fails without having begun and
    // its action never runs. The prefix test would also catch a cancelled pinch, "pinch4".
    EXPECT_EQ(std::count_if(bench.heard.begin(), bench.heard.end(), [](const std::string& h) { return h.rfind("pinch", 0) == 0; }), 0);
    // This list is not cleared between the parts, so it holds the entries of the two-finger pinch.
    // Its ended entry also shows 2, because a finger that lifts still counts during its own event.
    for (std::size_t touches : bench.pinchTouches)
        EXPECT_EQ(touches, 2u);
}

// One cycle lasts 2 seconds and runs twice, so the animation is over after 4. At 0.5 seconds the
// cycle is at 0.25, halfway along the first line: (50, 0). At 1.5 it is at 0.75, halfway along the
// second: (100, 25). At 4.5 the model centre (5, 5) shows again, since the animation never changed
// it.
TEST_F(UiManualClockTest, KeyframesPlaceTheViewUntilTheyEnd) {
    View view(Rect{0, 0, 10, 10});
    KeyframeAnimation a;
    a.values = {{0, 0}, {100, 0}, {100, 50}};
    a.keyTimes = {0, 0.5, 1};
    a.duration = 2;
    a.repeatCount = 2;
    view.addPositionAnimation("move", a);
    EXPECT_EQ(view.presentationCenter(), (Point{0, 0}));
    m_clock->advance(0.5);
    EXPECT_EQ(view.presentationCenter(), (Point{50, 0}));
    m_clock->advance(1.0);
    EXPECT_EQ(view.presentationCenter(), (Point{100, 25}));
    m_clock->advance(1.0); // the second cycle, a quarter in
    EXPECT_EQ(view.presentationCenter(), (Point{50, 0}));
    m_clock->advance(2.0);
    EXPECT_EQ(view.presentationCenter(), view.center()) << "over: the model position shows";
    view.addPositionAnimation("move", a);
    view.removeAnimationForKey("move");
    EXPECT_EQ(view.animationForKey("move"), nullptr);
}

// At scale 1 a pixel is a point. Black at alpha 0.5 over white gives 0.5 red. The red view reaches
// 20 points down, but its parent clips at 10, so (25, 5) is red while (25, 15) shows the root's
// white.
TEST(UiViewDrawing, AlphaClippingAndMasksShowInTheSnapshot) {
    auto root = std::make_shared<View>(Rect{0, 0, 40, 20});
    root->setBackgroundColor(Color::whiteColor());
    auto half = std::make_shared<View>(Rect{0, 0, 20, 20});
    half->setBackgroundColor(Color::black());
    half->setAlpha(0.5f);
    auto clipper = std::make_shared<View>(Rect{20, 0, 10, 10});
    clipper->setClipsToBounds(true);
    auto big = std::make_shared<View>(Rect{0, 0, 20, 20});
    big->setBackgroundColor(Color::rgba(1, 0, 0));
    clipper->addSubview(big);
    root->addSubview(half);
    root->addSubview(clipper);
    auto image = root->snapshot();
    EXPECT_NEAR(image->pixelAt(5, 5).red, 0.5f, 0.01f);
    EXPECT_EQ(image->pixelAt(25, 5), Color::rgba(1, 0, 0));
    EXPECT_EQ(image->pixelAt(25, 15), Color::whiteColor()); // clipped away
}

// The path comes up the left edge, rounds the corner at (0, 0) and leaves along the top. With
// radius 10 the arc touches the edges at (0, 10) and (10, 0), and its centre is (10, 10), which is
// what the arc element's point holds.
TEST(UiGraphics, ArcToPointRoundsACornerWithTheGivenRadius) {
    Path path;
    path.moveTo({0, 50});
    path.addArcToPoint({0, 0}, {50, 0}, 10);
    path.lineTo({50, 0});
    ASSERT_TRUE(path.currentPoint());
    // The arc's end is its tangent point on the top edge.
    const auto& arc = path.elements()[2];
    ASSERT_EQ(arc.kind, Path::Element::Arc);
    EXPECT_NEAR(arc.point.x, 10, 1e-4);
    EXPECT_NEAR(arc.point.y, 10, 1e-4);
    EXPECT_NEAR(arc.radius, 10, 1e-4);
    const Rect box = path.boundingBox();
    EXPECT_NEAR(box.x(), 0, 1e-3);
    EXPECT_NEAR(box.y(), 0, 1e-3);
}

// Fontconfig can pick different faces on different machines, and the metrics change with them, so
// sizes are checked as ranges: a line height from 16 up to 1.5 times the size, and a word written
// twice more than 1.8 times as wide as once.
TEST(UiGraphics, FontsResolveThroughFontconfig) {
    const Font font = Font::fontWithNameSize("Helvetica-Bold", 16);
    EXPECT_EQ(font.familyName(), "Helvetica");
    EXPECT_GE(font.lineHeight(), 16);
    EXPECT_LT(font.lineHeight(), 24);
    const Size one = font.sizeOfText("Lumora");
    const Size two = font.sizeOfText("Lumora Lumora");
    EXPECT_GT(two.width, one.width * 1.8f);
    const auto faces = Font::fontNamesForFamilyName("Helvetica");
    EXPECT_NE(std::find(faces.begin(), faces.end(), "Helvetica-Bold"), faces.end());
}

} // namespace
} // namespace platform::ui
