/*
 * Exercises the minimal solvers on synthetic samples: a known map or camera produces the targets,
 * and the solver must recover it within a float tolerance. Degenerate samples are checked either
 * for non-finite output or for a failure result. Where a solver promises not to write on failure,
 * the output is first filled with a marker and compared afterwards. FocalScene supplies the camera
 * tests with matching model points, image points and pose, and the cost function is also driven
 * directly through its context.
 */
#include "vision/visualtracking/geometry/minimalsolvers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "vision/numerics/so3.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Matrix;
using numerics::SE3;
using numerics::SO3;
using numerics::Vector;
using V2 = Vector<2>;

// One NaN or infinity is enough to fail, so a singular solve need not spoil every entry.
bool allFinite(const Matrix<3, 3>& m) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(m[r][c]))
                return false;
    return true;
}

TEST(ComputeAffineFrom3Points, ReproducesAnExactMap) {
    const numerics::AffineHomography<float> truth(Matrix<2, 3>(0.8f, 0.2f, 0.1f, -0.3f, 1.1f, 0.05f));
    const V2 source[3] = {V2(0.0f, 0.0f), V2(1.0f, 0.2f), V2(0.3f, 0.9f)};
    V2 target[3];
    for (int i = 0; i < 3; ++i)
        target[i] = truth.transformPoint(source[i]);
    numerics::AffineHomography<float> out;
    computeAffineFrom3Points(out, source, target);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(out.m_matrix[r][c], truth.m_matrix[r][c], 1e-5f);
    // The first source is the origin, so the translation equals the first target and a tighter
    // bound holds.
    const V2 first = out.transformPoint(source[0]);
    EXPECT_NEAR(first[0], target[0][0], 1e-6f);
    EXPECT_NEAR(first[1], target[0][1], 1e-6f);

    // The first edge is zero, which gives the 2x2 system a zero row and hence a zero pivot; the
    // division spreads infinity or NaN into the linear part.
    const V2 coincident[3] = {V2(1.0f, 1.0f), V2(1.0f, 1.0f), V2(0.0f, 2.0f)};
    computeAffineFrom3Points(out, coincident, target);
    EXPECT_FALSE(std::isfinite(out.m_matrix[0][0]) && std::isfinite(out.m_matrix[0][1]) &&
                 std::isfinite(out.m_matrix[1][0]) && std::isfinite(out.m_matrix[1][1]));
}

TEST(ComputeSim2From2Points, RotationScaleAndFailures) {
    // 90 degrees, scale 2: p -> 2 (R p + t).
    const numerics::Sim2<float> truth(Matrix<2, 2>(0.0f, -1.0f, 1.0f, 0.0f), V2(0.5f, -0.25f), 2.0f);
    const V2 a0(0.2f, 0.1f), a1(-0.4f, 0.7f);
    numerics::Sim2<float> out;
    ASSERT_TRUE(computeSim2From2Points(out, a0, truth.transformPoint(a0), a1, truth.transformPoint(a1)));
    EXPECT_NEAR(out.m_scale, 2.0f, 1e-5f);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            EXPECT_NEAR(out.m_rotation[r][c], truth.m_rotation[r][c], 1e-5f);
    EXPECT_NEAR(out.m_translation[0], 0.5f, 1e-5f);
    EXPECT_NEAR(out.m_translation[1], -0.25f, 1e-5f);

    // No rotation has these entries, so a write to out would show in the final comparison.
    const numerics::Sim2<float> marker(Matrix<2, 2>(3.0f, 3.0f, 3.0f, 3.0f), V2(3.0f, 3.0f), 3.0f);
    out = marker;
    // In turn: equal sources give a zero source length, equal targets give scale 0, and 3e38
    // squared overflows float, so the scale becomes infinite.
    EXPECT_FALSE(computeSim2From2Points(out, a0, V2(1.0f, 1.0f), a0, V2(2.0f, 2.0f)));
    EXPECT_FALSE(computeSim2From2Points(out, a0, V2(1.0f, 1.0f), a1, V2(1.0f, 1.0f)));
    EXPECT_FALSE(computeSim2From2Points(out, a0, V2(0.0f, 0.0f), a1, V2(3e38f, 3e38f)));
    EXPECT_EQ(out, marker);

    // Equal L1 norms of the targets: the second pair anchors the translation,
    // so it maps exactly.
    const V2 b0(1.0f, -2.0f), b1(-2.0f, 1.0f);
    // Both norms are 3, so the solver's strict comparison fails and b1 becomes the anchor.
    ASSERT_TRUE(computeSim2From2Points(out, V2(0.0f, 0.0f), b0, V2(1.3f, 0.0f), b1));
    const V2 mapped = out.transformPoint(V2(1.3f, 0.0f));
    EXPECT_FLOAT_EQ(mapped[0], b1[0]);
    EXPECT_FLOAT_EQ(mapped[1], b1[1]);
}

TEST(ComputeHomographyFrom4Points, NormalisesByH22) {
    const Matrix<3, 3> scaled(1.8f, 0.2f, 0.1f, -0.1f, 2.2f, -0.04f, 0.1f, -0.16f, 2.0f);
    const numerics::Homography<float> truth(scaled);
    const V2 source[4] = {V2(-1.0f, -1.0f), V2(1.0f, -0.8f), V2(0.9f, 1.0f), V2(-0.7f, 0.8f)};
    V2 target[4];
    for (int i = 0; i < 4; ++i)
        target[i] = truth.transformPoint(source[i]);
    numerics::Homography<float> out;
    computeHomographyFrom4Points(out, source, target);
    // The solver fixes the last entry to 1 while the truth has 2 there, so the entries come back
    // halved: 1.8 is expected as 0.9.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(out.m_matrix[r][c], scaled[r][c] / 2.0f, 1e-5f);

    // Four equal sources leave the 8x8 system short of independent rows.
    const V2 same[4] = {V2(0.5f, 0.5f), V2(0.5f, 0.5f), V2(0.5f, 0.5f), V2(0.5f, 0.5f)};
    computeHomographyFrom4Points(out, same, target);
    EXPECT_FALSE(allFinite(out.m_matrix));
}

// A synthetic camera with image = focal * (X / Z, Y / Z). Member initialisers run before the
// constructor body, so pose and model are ready when the loop projects them. The model points lie
// within about 1.4 of the origin, so the translation of 4 along z keeps them in front of the
// camera.
struct FocalScene {
    SE3<float> pose{SO3<float>::exp(Vector<3>(0.25f, -0.15f, 0.1f)), Vector<3>(0.1f, -0.05f, 4.0f)};
    Vector<3> model[4] = {Vector<3>(-1.0f, -0.8f, 0.3f), Vector<3>(1.0f, -0.9f, -0.2f), Vector<3>(0.8f, 1.0f, 0.4f),
                          Vector<3>(-0.9f, 0.7f, -0.3f)};
    V2 image[4];
    explicit FocalScene(float focal) {
        for (int i = 0; i < 4; ++i) {
            const Vector<3> q = pose.transform(model[i]);
            image[i] = V2(focal * q[0] / q[2], focal * q[1] / q[2]);
        }
    }
};

TEST(ComputePoseAndFocalLengthFrom4Points, FindsTheFocalLength) {
    // 1.3 lies inside the solver's range of 0.5 to 2, near its midpoint 1.25.
    const FocalScene scene(1.3f);
    PoseAndFocalLength<float> out;
    ASSERT_EQ(computePoseAndFocalLengthFrom4Points(out, scene.model, scene.image), 1);
    // The bracketing search stops near the minimum and the refinement at the
    // minimiser's gradient tolerance: close, not exact.
    EXPECT_NEAR(out.m_focalLength, 1.3f, 1e-2f);
    for (int i = 0; i < 4; ++i) {
        const Vector<3> q = out.m_pose.transform(scene.model[i]);
        EXPECT_NEAR(out.m_focalLength * q[0] / q[2], scene.image[i][0], 1e-3f);
        EXPECT_NEAR(out.m_focalLength * q[1] / q[2], scene.image[i][1], 1e-3f);
    }
}

TEST(ComputePoseAndFocalLengthFrom4Points, RepeatedPointsLeaveTheOutputUntouched) {
    FocalScene scene(1.0f);
    const PoseAndFocalLength<float> marker(SE3<float>(SO3<float>(), Vector<3>(5.0f, 5.0f, 5.0f)), 0.7f);
    PoseAndFocalLength<float> out = marker;
    // Model points 1 and 3 repeat here, image points 0 and 1 below; one equal pair in either set
    // must be enough for refusal.
    Vector<3> model[4] = {scene.model[0], scene.model[1], scene.model[2], scene.model[1]};
    EXPECT_EQ(computePoseAndFocalLengthFrom4Points(out, model, scene.image), 0);
    V2 image[4] = {scene.image[0], scene.image[0], scene.image[2], scene.image[3]};
    EXPECT_EQ(computePoseAndFocalLengthFrom4Points(out, scene.model, image), 0);
    EXPECT_EQ(out, marker);
}

TEST(ComputePoseAndFocalLengthFrom4Points, NoPoseAtTheMiddleOfTheRangeGivesZero) {
    // The fourth point lies behind the camera of every P3P pose.
    FocalScene scene(1.0f);
    V2 image[4] = {scene.image[0], scene.image[1], scene.image[2], V2(0.0f, 0.0f)};
    Vector<3> model[4] = {scene.model[0], scene.model[1], scene.model[2], Vector<3>(0.0f, 0.0f, -50.0f)};
    // Unlike the repeated-point case, out is written: the search ends at the midpoint and the
    // context's defaults are copied out.
    PoseAndFocalLength<float> out;
    EXPECT_EQ(computePoseAndFocalLengthFrom4Points(out, model, image), 0);
    EXPECT_EQ(out.m_focalLength, 1.25f);
    EXPECT_EQ(out.m_pose, SE3<float>());
}

TEST(FocalLengthSearchCost, ScoresTheFourthPointAndKeepsTheBest) {
    const FocalScene scene(1.2f);
    FocalLengthSearchContext context;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 3; ++k)
            context.modelPoints[i][k] = scene.model[i][k];
        context.imagePoints[i][0] = scene.image[i][0];
        context.imagePoints[i][1] = scene.image[i][1];
    }
    // The context carries over between calls. The true 1.2 replaces whatever 0.8 left, and the
    // later 0.9 scores worse, so it must change nothing.
    const double wrong = focalLengthSearchCost(context, 0.8);
    const double right = focalLengthSearchCost(context, 1.2);
    EXPECT_GT(wrong, right);
    EXPECT_LT(right, 1e-8);
    EXPECT_DOUBLE_EQ(context.bestCost, right);
    EXPECT_DOUBLE_EQ(context.focalLength, 1.2);
    focalLengthSearchCost(context, 0.9);
    EXPECT_DOUBLE_EQ(context.focalLength, 1.2);
}

} // namespace
} // namespace orvanta::vision::tracking
