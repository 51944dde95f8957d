/*
 * Compares each projector with values worked out by hand, then uses projectors to build
 * quadrilaterals and probes points inside, on and outside them. The projectors are made through
 * the variant in the first test and constructed directly in the second.
 */
#include "vision/visualtracking/matching/worldpointprojector.h"

#include <gtest/gtest.h>

#include <cmath>

#include "vision/visualtracking/matching/quadrilateral.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Matrix;
using numerics::Vector;

// Rotation about the z axis by angle in radians, followed by the translation; angle 0 leaves only
// the shift.
numerics::SE3<float> poseAt(float tx, float ty, float tz, float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    return numerics::SE3<float>(numerics::SO3<float>(Matrix<3, 3, float>(c, -s, 0.f, s, c, 0.f, 0.f, 0.f, 1.f)),
                                Vector<3, float>(tx, ty, tz));
}

TEST(WorldPointProjector, EachPoseTypeProjectsAsItsMapping) {
    const Vector<3, float> p(0.5f, -0.25f, 0.0f);

    // Without rotation p moves to (0.6, -0.05, 2), and the camera centre is the negated
    // translation, hence z = -2.
    const auto pose = makeWorldPointProjector(PoseVariant(poseAt(0.1f, 0.2f, 2.0f, 0.0f)));
    ASSERT_TRUE(pose);
    EXPECT_FLOAT_EQ(pose->project(p)[0], 0.6f / 2.0f);
    EXPECT_FLOAT_EQ(pose->project(p)[1], -0.05f / 2.0f);
    EXPECT_FLOAT_EQ(pose->cameraPosition()[2], -2.0f);

    const auto focal = makeWorldPointProjector(PoseVariant(PoseAndFocalLength<float>(poseAt(0, 0, 4, 0), 2.0f)));
    EXPECT_FLOAT_EQ(focal->project(p)[0], 2.0f * 0.5f / 4.0f);

    // The origin isolates the order of the steps: (0 + 1) * 2 = 2, whereas scaling first would
    // give 1.
    numerics::Sim2<float> sim;
    sim.m_scale = 2.0f;
    sim.m_translation = Vector<2, float>(1.0f, 0.0f);
    const auto similarity = makeWorldPointProjector(PoseVariant(sim));
    EXPECT_FLOAT_EQ(similarity->project(Vector<3, float>(0.f, 0.f, 0.f))[0], 2.0f); // translation before scale

    const numerics::AffineHomography<float> affine(Matrix<2, 3, float>(2.f, 0.f, 1.f, 0.f, 3.f, -1.f));
    const auto affineProjector = makeWorldPointProjector(PoseVariant(affine));
    const numerics::Homography<float> same(affine.homographyEquivalent());
    const auto homographyProjector = makeWorldPointProjector(PoseVariant(same));
    // Exact equality is fair because both projectors are HomographyProjector objects holding the
    // same matrix. For p the x value is 2 * 0.5 + 1 = 2.
    EXPECT_EQ(affineProjector->project(p), homographyProjector->project(p));
    EXPECT_FLOAT_EQ(affineProjector->project(p)[0], 2.0f);
    for (const auto& planar : {similarity, affineProjector, homographyProjector})
        EXPECT_EQ(planar->cameraPosition(), (Vector<3, float>(0.f, 0.f, 1.f)));

    EXPECT_FALSE(makeWorldPointProjector(PoseVariant(FundamentalMatrix<float>())));
}

TEST(Quadrilateral, ContainsTheInsideOfTheProjectedRectangle) {
    // A homography that leaves (x, y) as it is.
    const HomographyProjector identity(Matrix<3, 3, float>::identity());
    // Three corners of the unit square; the fourth, (1, 1), is not passed. The projected origin
    // coincides with c0, and a corner counts as contained.
    const Vector<3, double> c0(0, 0, 0), c1(1, 0, 0), c3(0, 1, 0);
    Quadrilateral quad;
    EXPECT_TRUE(Quadrilateral::containsProjectedOrigin(quad, &identity, c0, c1, c3));
    EXPECT_TRUE(Quadrilateral::containsPoint(quad, 0.5f, 0.5f));
    EXPECT_TRUE(Quadrilateral::containsPoint(quad, 1.0f, 0.3f)); // on an edge
    EXPECT_FALSE(Quadrilateral::containsPoint(quad, 1.5f, 0.5f));
    EXPECT_FALSE(Quadrilateral::containsPoint(quad, 0.5f, -0.1f));

    // The marker value 42 shows that a null projector yields false without writing to the
    // quadrilateral.
    Quadrilateral untouched;
    untouched.edges[0].x0 = 42;
    EXPECT_FALSE(Quadrilateral::containsProjectedOrigin(untouched, nullptr, c0, c1, c3));
    EXPECT_EQ(untouched.edges[0].x0, 42);

    // A model centred on its origin seen by a camera in front of it.
    const PoseProjector camera(poseAt(0.0f, 0.0f, 3.0f, 0.3f));
    // At depth 3 the square has a half side of 1/3 and its corners lie 0.471 from the centre. So
    // (0.1, 0.1) is inside and (0.5, 0) outside at any rotation about z.
    Quadrilateral seen;
    EXPECT_TRUE(Quadrilateral::containsProjectedOrigin(seen, &camera, Vector<3, double>(-1, -1, 0),
                                                       Vector<3, double>(1, -1, 0), Vector<3, double>(-1, 1, 0)));
    EXPECT_TRUE(Quadrilateral::containsPoint(seen, 0.1f, 0.1f));
    EXPECT_FALSE(Quadrilateral::containsPoint(seen, 0.5f, 0.0f));
}

} // namespace
} // namespace orvanta::vision::tracking
