/*
 * Checks which features of a model side the matchers report, with which error and in which order,
 * when a search is limited by position and by index range. The model helpers place 20 features at
 * known pixels and give them known descriptor errors, so each expected list can be worked out by
 * hand. The tests set the pose first, because the projected positions depend on it, and then pass
 * the descriptors of one side together with the bin index and sign that name the same side.
 */
#include "vision/visualtracking/posetracker/restrictivefeaturematchers.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "vision/visualtracking/posetracker/trackingtestmodel.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::SE3;
using numerics::Vector;
using trackingtest::descriptorWithError;
using trackingtest::makeHIPModel;
using trackingtest::SideFeature;
using trackingtest::testQuery;

// The half-pixel principal point cancels the 0.5 offset of the model points: feature i projects to
// x = 319.5 + 10 * i + 0.5 = 320 + 10 * i and y = 240, so distances to whole-pixel corners are
// exact.
const Camera kRestrictiveCamera{600, 600, 319.5, 239.5};

// Keeps the reports in arrival order, so comparing against a list also checks the order and would
// reveal a feature reported twice.
struct Collect : PointFeatureArrayMatchCallback {
    std::vector<std::pair<unsigned, unsigned>> reported;
    void match(unsigned index, unsigned error) override { reported.emplace_back(index, error); }
};

using Reports = std::vector<std::pair<unsigned, unsigned>>;

// Features 0 to 19 on a line, 10 pixels apart from the centre rightwards
// (at depth 600 one model unit is one pixel); feature i has error i % 8.
std::shared_ptr<const HIPTrackableModel> lineModel() {
    std::vector<SideFeature> side;
    // Errors run through 0 to 7 and repeat. With a limit of 6, features 7 and 15 are the two that
    // fail on the descriptor alone.
    for (unsigned i = 0; i < 20; ++i)
        side.push_back({10.0f * float(i) + 0.5f, 0.5f, 0, descriptorWithError(i % 8)});
    return makeHIPModel({side});
}

const SE3<float> kFacing(numerics::SO3<float>(), Vector<3, float>(0, 0, 600));

// Feature 10 projects to x = 420, so its squared distance of 10000 equals the limit and must still
// be accepted.
TEST(RestrictiveFeatureMatchers, HIPProjectingMatcherTestsTheRadiusInclusively) {
    const auto model = lineModel(); // radius squared 10000 by default
    FeatureProjectingHIPMatcher<SE3<float>> matcher(model, kRestrictiveCamera);
    matcher.setPose(kFacing);
    const HIPTrackingBinSide& side = model->signedBin(0, true);
    const InterleavedHIPArray descriptors{side.descriptors, side.descriptorCount};
    Collect all;
    // The corner at feature 0: features 0 to 10 lie within 100 pixels.
    matcher.findRestrictedMatches(testQuery(), descriptors, {0, 20}, 0, true, {320, 240}, all);
    // Feature 7 is near enough but has error 7, hence the gap between 6 and 8.
    EXPECT_EQ(all.reported, (Reports{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {8, 0}, {9, 1}, {10, 2}}));
    Collect inRange;
    matcher.findRestrictedMatches(testQuery(), descriptors, {3, 8}, 0, true, {320, 240}, inRange);
    // The range is half open: {3, 8} covers 3 to 7, and 7 drops out through its error.
    EXPECT_EQ(inRange.reported, (Reports{{3, 3}, {4, 4}, {5, 5}, {6, 6}}));
    Collect empty;
    matcher.findRestrictedMatches(testQuery(), descriptors, {5, 5}, 0, true, {320, 240}, empty);
    EXPECT_TRUE(empty.reported.empty());
    Collect unrestricted;
    matcher.findAllMatches(testQuery(), descriptors, unrestricted);
    EXPECT_EQ(unrestricted.reported.size(), 18u); // errors of 7 are refused
}

// The same model and corner as in the projecting matcher's test, so the difference in the expected
// lists comes from how the radius limit is treated.
TEST(RestrictiveFeatureMatchers, ComposedMatcherUsesItsPositionRestrictorStrictly) {
    const auto model = lineModel();
    TrackingRestrictiveFeatureMatcherImpl<SE3<float>, HIPTrackableModel> matcher(
        std::make_unique<PointProjectionFeatureRestrictor<SE3<float>, HIPTrackableModel>>(model, kRestrictiveCamera),
        std::make_unique<InterleavedHIPMatcherBase<HIPFeature>>(6));
    matcher.setPose(kFacing);
    const HIPTrackingBinSide& side = model->signedBin(0, true);
    const InterleavedHIPArray descriptors{side.descriptors, side.descriptorCount};
    Collect within;
    // Feature 10 lies exactly 100 pixels away: refused by the strict test.
    matcher.findRestrictedMatches(testQuery(), descriptors, {0, 20}, 0, true, {320, 240}, within);
    EXPECT_EQ(within.reported, (Reports{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {8, 0}, {9, 1}}));
    Collect inRange;
    // The corner now sits on feature 10, so the range 9 to 14 lies within 50 pixels and the
    // position refuses nothing. Feature 14 has error 14 % 8 = 6 and shows that the descriptor
    // limit itself is accepted.
    matcher.findRestrictedMatches(testQuery(), descriptors, {9, 15}, 0, true, {420, 240}, inRange);
    EXPECT_EQ(inRange.reported, (Reports{{9, 1}, {10, 2}, {11, 3}, {12, 4}, {13, 5}, {14, 6}}));
    Collect empty;
    matcher.findRestrictedMatches(testQuery(), descriptors, {5, 5}, 0, true, {320, 240}, empty);
    EXPECT_TRUE(empty.reported.empty());
}

// The line model with histogram descriptors: feature i is similar enough when
// i is not a multiple of 4 (error 29 - i / 2), else exactly at the threshold.
std::shared_ptr<const HistTrackableModel> histLineModel() {
    std::vector<trackingtest::HistSideFeature> side;
    // A similarity of 55704 equals the matcher's threshold and is refused, which removes features
    // 0, 4, 8, 12 and 16.
    for (unsigned i = 0; i < 20; ++i)
        side.push_back({10.0f * float(i) + 0.5f, 0.5f, 0,
                        trackingtest::descriptorWithSimilarity(i % 4 == 0 ? 55704 : 55705 + 170 * i)});
    return trackingtest::makeHistModel({side}, kFeatureTypeHOG);
}

TEST(RestrictiveFeatureMatchers, HistogramMatcherRefusesTheRadiusItselfAndReportsSideIndices) {
    const auto model = histLineModel();
    // Both matchers must agree except on position: without a restriction features 11 to 19 can be
    // reported too, although they lie more than 100 pixels from the corner.
    for (const bool fundamental : {false, true}) {
        SCOPED_TRACE(fundamental ? "fundamental matrix: no position restriction" : "rigid pose");
        std::unique_ptr<TrackingRestrictiveFeatureMatcher<SE3<float>, HistTrackableModel>> matcher;
        if (fundamental)
            matcher = std::make_unique<TrackingRestrictiveFeatureMatcherImpl<SE3<float>, HistTrackableModel>>(
                std::make_unique<DefaultPositionFeatureRestrictor<SE3<float>, HistTrackableModel>>(model),
                std::make_unique<HistogramFeatureArrayMatcher>(55704));
        else
            matcher = std::make_unique<TrackingRestrictiveFeatureMatcherImpl<SE3<float>, HistTrackableModel>>(
                std::make_unique<PointProjectionFeatureRestrictor<SE3<float>, HistTrackableModel>>(model, kRestrictiveCamera),
                std::make_unique<HistogramFeatureArrayMatcher>(55704));
        matcher->setPose(kFacing);
        const HistogramDescriptorArray descriptors = model->signedBin(0, true).descriptors;
        // Maps the span from the threshold to 65535, which is 9831, onto 30 error steps and
        // truncates. Feature 13 gives 7620 * 30 / 9831 = 23.25, so 23.
        auto errorOf = [](unsigned i) { return unsigned(float(65535 - 55705 - 170 * i) * 30.0f / 9831.0f); };
        Reports expected;
        // Feature 10 lies exactly 100 pixels away: refused by the strict test.
        for (unsigned i = 0; i < (fundamental ? 20u : 10u); ++i)
            if (i % 4 != 0)
                expected.emplace_back(i, errorOf(i));
        Collect within;
        matcher->findRestrictedMatches(trackingtest::histQuery(), descriptors, {0, 20}, 0, true, {320, 240}, within);
        EXPECT_EQ(within.reported, expected);
        Collect inRange;
        matcher->findRestrictedMatches(trackingtest::histQuery(), descriptors, {13, 16}, 0, true, {420, 240}, inRange);
        EXPECT_EQ(inRange.reported, (Reports{{13, errorOf(13)}, {14, errorOf(14)}, {15, errorOf(15)}}));
        Collect empty;
        matcher->findRestrictedMatches(trackingtest::histQuery(), descriptors, {5, 5}, 0, true, {320, 240}, empty);
        EXPECT_TRUE(empty.reported.empty());
        Collect all;
        matcher->findAllMatches(trackingtest::histQuery(), descriptors, all);
        // All 20 features less the five multiples of 4.
        EXPECT_EQ(all.reported.size(), 15u);
    }
}

} // namespace
} // namespace orvanta::vision::tracking
