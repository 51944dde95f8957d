/*
 * Checks how a bin side's features are narrowed under a pose, against values worked out by hand.
 * The window arithmetic is tested on bare index tables, the projection on a few model points, and
 * the restrictors on small models. The focal length is 600, so at depth 600 one model unit covers
 * one pixel and expected pixels follow from the model coordinates. Restrictors that follow the
 * pose need setPose before they are queried.
 */
#include "vision/visualtracking/posetracker/featurerestrictors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vision/visualtracking/posetracker/trackingtestmodel.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::SE3;
using numerics::Vector;
using trackingtest::makeHIPModel;
using trackingtest::SideFeature;

const Camera kRestrictorsCamera{600, 600, 319.5, 239.5};
constexpr float kPi = 3.1415927f;

TEST(OrientationWindowRange, Table) {
    std::vector<unsigned> index24(25);
    // Bin i covers [index24[i], index24[i + 1]), so 24 bins need a 25th entry to close the last
    // one.
    for (unsigned i = 0; i <= 24; ++i)
        index24[i] = 10 * i; // 240 features
    const std::vector<unsigned> index5 = {0, 2, 4, 6, 8, 10};
    struct Case {
        const char* name;
        float x;
        const std::vector<unsigned>* index;
        FeatureIndexRange expected;
    };
    // x = 0 falls in bin 12, and a window of 2 takes bins 10 to 14: index24[10] = 100 to
    // index24[15] = 150. For -pi, bin 0 reaches back to bin 22, giving {220, 30}. {0, 0} also
    // counts as wrapped, so it means every feature, not none. Five bins are covered whole by 2 * 2
    // + 1, and the end is then the count passed in, 240, not the table's last entry, 10.
    const std::vector<Case> cases = {
        {"the middle", 0.0f, &index24, {100, 150}},
        {"-pi wraps below the first bin", -kPi, &index24, {220, 30}},
        {"pi is clamped to the last bin and wraps", kPi, &index24, {210, 20}},
        {"not a number searches the whole side", NAN, &index24, {0, 0}},
        {"beyond pi", 3.5f, &index24, {0, 240}},
        {"a window covering every bin", 0.3f, &index5, {0, 240}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(orientationWindowRange(c.x, *c.index, 240, 2), c.expected) << c.name;
}

SE3<float> facingAt(float x, float y, float depth, float spin = 0) {
    // The shift applies first and the spin then turns the result about the camera's optical axis,
    // so a nonzero x or y is turned too.
    return SE3<float>::exp(Vector<6, float>(0, 0, 0, 0, 0, spin)) *
           SE3<float>(numerics::SO3<float>(), Vector<3, float>(x, y, depth));
}

TEST(FeaturePointProjector, ProjectsClampsAndMarksUnseenPoints) {
    const auto model = makeHIPModel({{{0, 0}, {100, 0}, {0, 50}, {0.5f, 0}}});
    FeaturePointProjector<HIPTrackableModel> projector(model, kRestrictorsCamera);
    projector.project(facingAt(0, 0, 600));
    const std::vector<FeaturePosition>& p = projector.positions(0, true);
    ASSERT_EQ(p.size(), 4u);
    // fx for both axes, truncation toward zero (319.5 + 0.5 = 320).
    EXPECT_EQ(p[0].x, 319);
    EXPECT_EQ(p[0].y, 239);
    EXPECT_EQ(p[1].x, 419);
    EXPECT_EQ(p[2].y, 289);
    EXPECT_EQ(p[3].x, 320);

    // At negative depth the division by z would still give finite pixels, so the sign of z has to
    // be tested.
    projector.project(facingAt(0, 0, -600));
    for (const FeaturePosition& q : projector.positions(0, true))
        EXPECT_EQ(q.x, kUnseenProjection.x);
    // Almost in the camera's plane: far off, clamped so squared distances fit.
    projector.project(facingAt(0, 0, 1e-6f));
    EXPECT_EQ(projector.positions(0, true)[1].x, kProjectionLimit);
    // A NaN coordinate must be caught before the conversion to int, which is undefined for it.
    projector.project(SE3<float>(numerics::SO3<float>(), Vector<3, float>(NAN, 0, 600)));
    EXPECT_EQ(projector.positions(0, true)[0].x, kUnseenProjection.x);

    // Homographies round to nearest; a vanishing third coordinate is unseen.
    projector.project(numerics::Homography<float>(numerics::Matrix<3, 3, float>(1, 0, 0, 0, 1, 0, 0, 0, 600)));
    EXPECT_EQ(projector.positions(0, true)[3].x, 320);
    projector.project(numerics::Homography<float>(numerics::Matrix<3, 3, float>(1, 0, 0, 0, 1, 0, 0, 0, 0)));
    EXPECT_EQ(projector.positions(0, true)[0].x, kUnseenProjection.x);
}

TEST(PositionFeatureRestrictors, RangesAndTheStrictRadius) {
    // Points 99 and 100 pixels right of the centre at depth 600.
    const auto model = makeHIPModel({{{0, 0}, {99, 0}, {100, 0}, {0, 99}, {5, 5}}});
    PointProjectionFeatureRestrictor<SE3<float>, HIPTrackableModel> projection(model, kRestrictorsCamera);
    // The half-unit shift cancels the centre's .5, so the first point lands exactly on (320, 240)
    // and the third 100 pixels to its right. That one is refused because the radius is strict.
    projection.setPose(facingAt(0.5f, 0.5f, 600));
    // Stale entries show that the output is replaced, not appended to.
    std::vector<unsigned> out = {7, 7, 7};
    projection.getRestrictedFeatures(out, {320, 240}, {0, 5}, 0, true);
    EXPECT_EQ(out, (std::vector<unsigned>{0, 1, 3, 4}));
    projection.getRestrictedFeatures(out, {320, 240}, {1, 3}, 0, true);
    EXPECT_EQ(out, (std::vector<unsigned>{1}));

    DefaultPositionFeatureRestrictor<SE3<float>, HIPTrackableModel> all(model);
    // Here start == end is an empty range, unlike an orientation window, where it means a wrap.
    all.getRestrictedFeatures(out, {0, 0}, {3, 3}, 0, true);
    EXPECT_TRUE(out.empty());
    all.getRestrictedFeatures(out, {0, 0}, {2, 5}, 0, true);
    EXPECT_EQ(out, (std::vector<unsigned>{2, 3, 4}));
}

TEST(PositionFeatureRestrictorsDeathTest, ARangeOutsideTheSideIsAProgrammingError) {
    const auto model = makeHIPModel({{{0, 0}, {1, 0}}});
    DefaultPositionFeatureRestrictor<SE3<float>, HIPTrackableModel> all(model);
    std::vector<unsigned> out;
    // The side holds two features, so an end of 3 runs past it.
    EXPECT_DEATH(all.getRestrictedFeatures(out, {0, 0}, {1, 3}, 0, true), "range");
}

TEST(OrientationFeatureRestrictors, WindowAroundThePredictedOrientation) {
    // 48 features, two per orientation bin, sorted by orientation.
    std::vector<SideFeature> side;
    // Features lie pi/24 apart in bins pi/12 wide; the half step keeps them off the bin edges.
    for (int i = 0; i < 48; ++i)
        side.push_back({0, 0, -kPi + (float(i) + 0.5f) * kPi / 24});
    const auto model = makeHIPModel({side, side}, kModelFlagGeometryMask & 0);
    SE3OrientationFeatureRestrictor<HIPTrackableModel> restrictor(model, 2);
    const SE3<float> spun = facingAt(0, 0, 600, 0.5f);
    restrictor.setPose(spun, {1});
    EXPECT_NEAR(restrictor.binAngle(1), 0.5f, 1e-5f);
    EXPECT_EQ(restrictor.binAngle(0), 0.0f); // not listed, unchanged
    // A corner turned with the picture sits in the middle of its window.
    EXPECT_EQ(restrictor.getFeatureRange(1, true, 0.5f), (FeatureIndexRange{20, 30}));
    // Relative orientations wrap around.
    EXPECT_EQ(restrictor.getFeatureRange(1, true, 0.5f + 2 * kPi - 0.01f), (FeatureIndexRange{18, 28}));
    EXPECT_EQ(restrictor.getFullRange(1, true), (FeatureIndexRange{0, 48}));

    DefaultOrientationFeatureRestrictor<numerics::Homography<float>, HIPTrackableModel> none(model);
    // No setPose is needed here: the orientation is ignored and the full side comes back.
    EXPECT_EQ(none.getFeatureRange(0, true, 1.0f), (FeatureIndexRange{0, 48}));
}

} // namespace
} // namespace orvanta::vision::tracking
