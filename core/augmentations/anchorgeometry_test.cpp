#include "core/augmentations/anchorgeometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvanta::augmentations {
namespace {

Vector3d v(double x, double y, double z = 0) { return Vector3d(x, y, z); }

void expectPoints(const std::vector<Vector3d>& actual, const std::vector<Vector3d>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(actual[i][c], expected[i][c], 1e-12) << "point " << i << " axis " << c;
}

TEST(AttachedAnchorPointsTest, StretchFillAndFitOnAWideTarget) {
    // A 4 x 2 target with a unit quad attached at the origin, aspect 1.
    const std::vector<Vector3d> target = {v(0, 0), v(4, 0), v(0, 2)};
    const std::vector<Vector3d> unit = {v(0, 0), v(1, 0), v(0, 1), v(1, 1)};
    struct Case {
        int mode;
        std::vector<Vector3d> expected;
    };
    const Case cases[] = {
        {kFillStretch, {v(0, 0), v(4, 0), v(0, 2), v(4, 2)}},
        // Fill lengthens the short edge to the aspect: 4 x 4.
        {kFillAspectFill, {v(0, 0), v(4, 0), v(0, 4), v(4, 4)}},
        // Fit shortens the long edge to the aspect: 2 x 2.
        {kFillAspectFit, {v(0, 0), v(2, 0), v(0, 2), v(2, 2)}},
        {7, {v(0, 0), v(4, 0), v(0, 2), v(4, 2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<Vector3d> out;
        computeAttachedAnchorPoints(out, target, v(0, 0), unit, c.mode, 1.0);
        expectPoints(out, c.expected);
    }
    // A tall target with a wide aspect; scaling is about the image of the origin.
    std::vector<Vector3d> out;
    computeAttachedAnchorPoints(out, {v(0, 0), v(2, 0), v(0, 4)}, v(0.5, 0.5),
                                {v(-0.5, -0.5), v(0.5, -0.5), v(-0.5, 0.5)}, kFillAspectFit, 2.0);
    // Centre (1, 2); the 2 x 4 quad fits as 2 x 1 around it.
    expectPoints(out, {v(0, 1.5), v(2, 1.5), v(0, 2.5)});
}

TEST(AttachedAnchorPointsTest, TooFewPointsAreRefusedAndLeaveNothing) {
    std::vector<Vector3d> out = {v(9, 9)};
    EXPECT_THROW(computeAttachedAnchorPoints(out, {v(0, 0), v(1, 0)}, v(0, 0), {v(0, 0), v(1, 0), v(0, 1)}, 2, 1.0),
                 std::runtime_error);
    EXPECT_TRUE(out.empty());
    EXPECT_THROW(computeAttachedAnchorPoints(out, {v(0, 0), v(1, 0), v(0, 1)}, v(0, 0), {v(0, 0)}, 2, 1.0),
                 std::runtime_error);
}

TEST(AnchorQuadTest, HitsStrictlyInsideAndOnlyInFrontOfTheRay) {
    AnchorQuad quad;
    quad.set(v(0, 0), v(1, 0), v(0, 1));
    struct Case {
        Vector3d origin, direction;
        bool hit;
        double t;
    };
    const Case cases[] = {
        {v(0.5, 0.5, 1), v(0, 0, -1), true, 1.0},
        {v(1, 0.5, 1), v(0, 0, -1), false, 1.0},     // on the edge: strict bound
        {v(0.5, 0.5, 1), v(1, 0, 0), false, 0.0},    // parallel
        {v(0.5, 0.5, -1), v(0, 0, -1), false, -1.0}, // behind the camera
    };
    for (const Case& c : cases) {
        double t = 42;
        EXPECT_EQ(quad.intersect(c.origin, c.direction, &t), c.hit);
        EXPECT_NEAR(t, c.t, 1e-12);
    }
    double t = 0;
    EXPECT_TRUE(intersectTriggerPlane(v(3, 4, 2), v(0, 0, -2), &t));
    EXPECT_DOUBLE_EQ(t, 1.0);
    EXPECT_FALSE(intersectTriggerPlane(v(3, 4, 2), v(0, 0, 2), &t));
    EXPECT_FALSE(intersectTriggerPlane(v(3, 4, 2), v(1, 0, 0), &t));
    EXPECT_EQ(t, 0.0);
}

} // namespace
} // namespace orvanta::augmentations
