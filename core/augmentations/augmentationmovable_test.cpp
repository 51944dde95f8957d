/*
 * Drives AugmentationMovable with hand-made touch events and checks the anchor points that reach
 * the augmentation wrapped inside it. The fixture's make() builds a fresh pair, puts it on a unit
 * square in the plane z = 0 and starts it; touch() then sends one event through hitTest and on to
 * handleTouch. The wrapped class records the last points, the drawn opacity and a text log, and
 * most checks read those records. make() must run before touch(), and a second make() in the same
 * test replaces the pair.
 */
#include "core/augmentations/augmentationmovable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace orvanta::augmentations {
namespace {

constexpr double kPi = std::numbers::pi;

// A quad-shaped inner kind: its hit test is the anchor quad's, and it records what reaches it.
class Quad : public Augmentation {
public:
    explicit Quad(bool threeD = false, std::string* log = nullptr) : m_threeD(threeD), m_log(log) {}
    ~Quad() override {
        if (m_log)
            *m_log += "destroyed ";
    }
    bool is3D() override { return m_threeD; }
    bool isReady() override { return ready; }
    std::vector<Vector3d> points;
    bool ready = true;
    // No real opacity is negative, so -1 means onDraw has not run yet.
    double drawnOpacity = -1;
    int draws = 0;

protected:
    void anchorPointsChanged(const std::vector<Vector3d>& p) override {
        // Any count of points is recorded, but the quad needs an origin and two edge ends, so it
        // changes for exactly three.
        points = p;
        if (p.size() == 3)
            m_quad.set(p[0], p[1], p[2]);
    }
    bool intersect(const TouchEventBase& touch, double* distance) override {
        return m_quad.intersect(touch.m_rayOrigin, touch.m_rayDirection, distance);
    }
    void onDraw(const SE3d&, const Matrix4d&, double opacity) override {
        drawnOpacity = opacity;
        ++draws;
    }
    // The GL hooks only write their names, so the tests can check order and number of calls
    // without a GL context.
    void initGL() override { log("init "); }
    void releaseGL() override { log("release "); }

private:
    void log(const char* text) {
        if (m_log)
            *m_log += text;
    }
    bool m_threeD;
    // Not owned, may be null; a string given here must outlive the Quad, whose destructor still
    // writes to it.
    std::string* m_log;
    AnchorQuad m_quad;
};

// Origin corner, end of the first edge (+x) and end of the second edge (+y) of a unit square
// centred on the origin; the fourth corner follows from these.
const std::vector<Vector3d> kMovableSquare = {{-0.5, -0.5, 0}, {0.5, -0.5, 0}, {-0.5, 0.5, 0}};

class MovableTest : public ::testing::Test {
protected:
    void make(bool threeD = false) {
        auto inner = std::make_unique<Quad>(threeD, &log);
        inner->setId("link-7");
        inner->setLayer(3);
        // Taken before the move: ownership passes to the wrapper but the object stays where it is,
        // so the pointer holds as long as the wrapper keeps it.
        quad = inner.get();
        movable = std::make_unique<AugmentationMovable>(std::move(inner));
        movable->setTransitionDuration(0);
        movable->setAnchorPoints(kMovableSquare);
        movable->start();
    }
    // A finger straight down onto the trigger plane at (x, y).
    static TouchEventSwipe swipe(double x, double y, int phase) {
        return TouchEventSwipe(Vector3d(x, y, 1), Vector3d(0, 0, -1), phase);
    }
    static TouchEventPinch pinch(int phase, double scale, double angle) {
        return TouchEventPinch(Vector3d(0, 0, 1), Vector3d(0, 0, -1), phase, scale, angle);
    }
    static TouchEventRotate rotate(int phase, double angle) {
        return TouchEventRotate(Vector3d(0, 0, 1), Vector3d(0, 0, -1), phase, angle);
    }
    void touch(const TouchEventBase& event) {
        double distance = -1;
        // A failed ASSERT leaves only this helper, not the calling test. The distance starts at -1
        // so that a hit test that never writes it fails the next check.
        ASSERT_TRUE(movable->hitTest(event, &distance));
        EXPECT_EQ(distance, 0.0);
        movable->handleTouch(event, distance);
    }
    // Scale of the quad along its first and second edges, relative to the unit square.
    std::pair<double, double> edgeLengths() const {
        const auto& p = quad->points;
        auto length = [](const Vector3d& v) { return std::sqrt(v * v); };
        return {length(p[1] - p[0]), length(p[2] - p[0])};
    }

    // Declared before movable and so destroyed after it, which lets the Quad's destructor append
    // to a live string.
    std::string log;
    Quad* quad = nullptr;
    std::unique_ptr<AugmentationMovable> movable;
};

void expectMovedPoints(const std::vector<Vector3d>& actual, const std::vector<Vector3d>& expected, double tolerance = 1e-9) {
    // Returns before the loop on a size mismatch, so expected is never indexed past its end.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(actual[i][c], expected[i][c], tolerance) << "point " << i << " axis " << c;
}

TEST_F(MovableTest, TakesTheInnerIdentityAndPassesTheLifecycleOn) {
    make();
    EXPECT_EQ(movable->getId(), "link-7");
    EXPECT_EQ(movable->getLayer(), 3);
    expectMovedPoints(quad->points, kMovableSquare);
    EXPECT_TRUE(quad->isStarted());
    movable->update(1.0);
    EXPECT_EQ(quad->getState(), FadingIn); // the inner one fades with its own 1.5 s
    // The fade counts from the first update at 1.0: (1.75 - 1.0) / 1.5 = 0.5, the opacity expected
    // below.
    movable->update(1.75);
    movable->draw(SE3d(), Matrix4d::identity(), false);
    EXPECT_DOUBLE_EQ(quad->drawnOpacity, 0.5);
    quad->ready = false;
    EXPECT_FALSE(movable->isReady());
    movable->pause();
    EXPECT_EQ(quad->getState(), PausedFadingIn);
    movable->reset();
    EXPECT_FALSE(quad->isStarted());

    movable->ensureGLInitialised();
    movable->releaseGLIfInitialised();
    EXPECT_EQ(log, "init release ");
    EXPECT_FALSE(quad->isGLInitialised());
    // With a dot this is the unique_ptr's reset, which destroys the wrapper and its inner
    // augmentation; the arrow form above rewinds the augmentation. The quad pointer dangles from
    // here on.
    movable.reset();
    EXPECT_EQ(log, "init release destroyed ");
}

TEST_F(MovableTest, ATouchBeforeStartIsNoHitAndAfterwardsAlwaysAHitAtZero) {
    auto inner = std::make_unique<Quad>();
    AugmentationMovable idle(std::move(inner));
    const TouchEventTap tap(Vector3d(50, 50, 1), Vector3d(0, 0, -1));
    double distance = -1;
    EXPECT_FALSE(idle.hitTest(tap, &distance));
    idle.start();
    EXPECT_TRUE(idle.hitTest(tap, &distance)); // far outside the quad
    EXPECT_EQ(distance, 0.0);
}

TEST_F(MovableTest, DragInMoveModeShiftsEveryPoint) {
    make();
    touch(swipe(0, 0, TouchPhaseBegan));
    touch(swipe(0.2, 0, TouchPhaseChanged));
    expectMovedPoints(quad->points, {{-0.3, -0.5, 0}, {0.7, -0.5, 0}, {-0.3, 0.5, 0}});
    // The wrapper reports four corners in order round the quad, while the inner one was handed
    // three. The extra corner is p1 + p2 - p0: x = 0.7 - 0.3 + 0.3 = 0.7, y = -0.5 + 0.5 + 0.5 =
    // 0.5.
    expectMovedPoints(movable->getAnchorPoints(), {{-0.3, -0.5, 0}, {0.7, -0.5, 0}, {0.7, 0.5, 0}, {-0.3, 0.5, 0}});
    touch(swipe(0.2, 0.1, TouchPhaseChanged));
    expectMovedPoints(quad->points, {{-0.3, -0.4, 0}, {0.7, -0.4, 0}, {-0.3, 0.6, 0}});
    touch(swipe(0.2, 0.1, TouchPhaseEnded));
    // A new drag begins where the finger now is: nothing jumps.
    touch(swipe(1.0, 1.0, TouchPhaseChanged));
    expectMovedPoints(quad->points, {{-0.3, -0.4, 0}, {0.7, -0.4, 0}, {-0.3, 0.6, 0}});
}

TEST_F(MovableTest, DragInRotateModeTiltsTheFarSideUpAndOtherModesLeaveThePointsAlone) {
    make();
    movable->setDragMode(AugmentationMovable::DragRotate);
    touch(swipe(0, 0, TouchPhaseBegan));
    touch(swipe(0.01, 0, TouchPhaseChanged));
    const auto& p = quad->points;
    EXPECT_GT(p[1][2], 0.04); // the +x side rises by about 0.1 rad
    EXPECT_LT(p[0][2], -0.04);
    // A drag of 0.01 turns by about 0.1 rad, so the side 0.5 from the centre rises by about 0.05;
    // the tolerance leaves room for the approximation.
    EXPECT_NEAR(p[1][2], 0.5 * std::sin(0.1), 2e-3);
    touch(swipe(0.01, 0, TouchPhaseEnded));

    movable->setDragMode(5);
    // A copy, taken after the tilt: the points must stay tilted, not return to the square.
    const std::vector<Vector3d> before = quad->points;
    touch(swipe(0, 0, TouchPhaseBegan));
    touch(swipe(0.3, 0, TouchPhaseChanged));
    expectMovedPoints(quad->points, before);
}

TEST_F(MovableTest, ADragRayParallelToThePlaneIsSkipped) {
    make();
    touch(swipe(0, 0, TouchPhaseBegan));
    // This ray runs along x at height 1 and never meets z = 0, so solving for the crossing would
    // divide by zero and spread infinities or NaN into the points.
    touch(TouchEventSwipe(Vector3d(0, 0, 1), Vector3d(1, 0, 0), TouchPhaseChanged));
    expectMovedPoints(quad->points, kMovableSquare);
    for (const Vector3d& point : quad->points)
        for (int c = 0; c < 3; ++c)
            EXPECT_TRUE(std::isfinite(point[c]));
    touch(swipe(0.1, 0, TouchPhaseChanged)); // the next good step measures from the last good point
    expectMovedPoints(quad->points, {{-0.4, -0.5, 0}, {0.6, -0.5, 0}, {-0.4, 0.5, 0}});
}

// Which axes a pinch scales, by the angle of the fingers.
TEST_F(MovableTest, PinchAxesBySector) {
    struct Case {
        double angle;
        bool threeD;
        double sx, sy; // expected scale of the first and second edges after a pinch to 2
    };
    // Near 0 or pi only the second edge scales, at plus or minus pi/2 only the first, and at pi/4
    // both. The last row repeats 0.2 with a 3D inner kind, where the angle no longer matters.
    const Case cases[] = {
        {0.2, false, 1, 2}, {kPi / 2, false, 2, 1},  {kPi / 4, false, 2, 2},
        {3.0, false, 1, 2}, {-kPi / 2, false, 2, 1}, {0.2, true, 2, 2},
    };
    for (const Case& c : cases) {
        // Each case needs a new square, since scales would otherwise multiply from one case to the
        // next.
        make(c.threeD);
        touch(pinch(TouchPhaseBegan, 1.0, c.angle));
        touch(pinch(TouchPhaseChanged, 2.0, c.angle));
        const auto [sx, sy] = edgeLengths();
        EXPECT_NEAR(sx, c.sx, 1e-9) << c.angle;
        EXPECT_NEAR(sy, c.sy, 1e-9) << c.angle;
        // Scaled about the centre, which stays put.
        EXPECT_NEAR(quad->points[1][0] + quad->points[2][0], 0.0, 1e-9);
        // Points 1 and 2 are opposite corners, so their sum is twice the centre and stays zero at
        // any scale.
        EXPECT_NEAR(quad->points[1][1] + quad->points[2][1], 0.0, 1e-9);
    }
}

TEST_F(MovableTest, PinchStepsApplyRelativeFactorsAndThreeDimensionalKindsScaleInDepth) {
    make(true);
    std::vector<Vector3d> raised = kMovableSquare;
    for (Vector3d& p : raised)
        p[2] = 1.0;
    movable->setAnchorPoints(raised); // centre at z = 1
    touch(pinch(TouchPhaseBegan, 1.0, 0.0));
    touch(pinch(TouchPhaseChanged, 1.5, 0.0));
    EXPECT_NEAR(edgeLengths().first, 1.5, 1e-9);
    // Scales are measured from the start of the pinch, so this step applies 3.0 / 1.5 = 2, and 1.5
    // * 2 gives edges of 3.
    touch(pinch(TouchPhaseChanged, 3.0, 0.0)); // factor 2 on top
    EXPECT_NEAR(edgeLengths().first, 3.0, 1e-9);
    EXPECT_NEAR(edgeLengths().second, 3.0, 1e-9);
    // Scaling depth about the origin instead of the centre would have moved z from 1 to 3.
    EXPECT_NEAR(quad->points[0][2], 1.0, 1e-9); // the centre's depth is kept
}

TEST_F(MovableTest, RotateTurnsByTheChangeOfAngleAndAFinishedTurnRemapsThePinchSectors) {
    make();
    touch(rotate(TouchPhaseBegan, 0.1)); // only begins
    expectMovedPoints(quad->points, kMovableSquare);
    // The points turn by the full 0.3, not by 0.3 - 0.1: the angle sent with the began phase is no
    // baseline. Sending 0.3 again below is a change of zero.
    touch(rotate(TouchPhaseChanged, 0.3));
    const double c = std::cos(0.3), s = std::sin(0.3);
    auto turned = [&](double x, double y) { return Vector3d(c * x - s * y, s * x + c * y, 0); };
    expectMovedPoints(quad->points, {turned(-0.5, -0.5), turned(0.5, -0.5), turned(-0.5, 0.5)});
    touch(rotate(TouchPhaseChanged, 0.3));
    expectMovedPoints(quad->points, {turned(-0.5, -0.5), turned(0.5, -0.5), turned(-0.5, 0.5)});
    touch(rotate(TouchPhaseEnded, 0.3));

    // A further quarter turn; then a pinch at pi/2 lies along the quad's own first axis... of the screen: a = 0.
    make();
    touch(rotate(TouchPhaseBegan, 0.0));
    touch(rotate(TouchPhaseChanged, kPi / 2));
    touch(rotate(TouchPhaseEnded, kPi / 2));
    // On an unturned quad pi/2 would scale the first edge. After the finished quarter turn the
    // sector angle is pi/2 - pi/2 = 0, which picks the second edge.
    touch(pinch(TouchPhaseBegan, 1.0, kPi / 2));
    touch(pinch(TouchPhaseChanged, 2.0, kPi / 2));
    const auto [sx, sy] = edgeLengths();
    EXPECT_NEAR(sx, 1.0, 1e-9); // only the quad's own y axis scales
    EXPECT_NEAR(sy, 2.0, 1e-9);
}

TEST_F(MovableTest, UnknownPhasesAndOtherTouchesChangeNothing) {
    make();
    // 9 is none of the began, changed and ended phases. The scale of 2.0 and the angle of 1.0
    // below would show in the points if such an event were applied.
    touch(swipe(0, 0, 9));
    touch(pinch(9, 2.0, 0.0));
    touch(rotate(9, 1.0));
    touch(TouchEventTap(Vector3d(0, 0, 1), Vector3d(0, 0, -1)));
    expectMovedPoints(quad->points, kMovableSquare);
}

} // namespace
} // namespace orvanta::augmentations
