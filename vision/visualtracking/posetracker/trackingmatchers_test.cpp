/*
 * Tests turning image corners into features, choosing the viewpoint bins to search, and the
 * factories that build extractors and matchers. All of them work on synthetic pixels or small
 * hand-made models and share one camera. The factory tests look at dynamic types, both of the
 * matcher and of the restrictive matcher it holds. The last test instead sends corners through a
 * matcher and reads the appended matches; its model is built from a descriptor that
 * computeTrackingFeature produced, so a break in that function can show up there too.
 */
#include "vision/visualtracking/posetracker/trackingmatchers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vision/visualtracking/features/featurepointkernels.h"
#include "vision/visualtracking/matching/histmatchers.h"
#include "vision/visualtracking/posetracker/modeltracker.h"
#include "vision/visualtracking/posetracker/trackingtestmodel.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::SE3;
using numerics::Vector;

// Both focal lengths are 600, and the principal point is the middle of a 640 by 480 image whose
// pixel centres have whole coordinates: (640 - 1) / 2 = 319.5. The test images are much smaller,
// so their corners get negative normalised positions.
const Camera kMatchersCamera{600, 600, 319.5, 239.5};

TEST(ComputeTrackingFeature, BorderAndPositionOfALevelCorner) {
    std::vector<uint8_t> pixels(100 * 60);
    // The remainder keeps values within 0 to 250, so they fit a byte. The pattern repeats after
    // 251 pixels, which is no multiple of the row length, so neighbouring rows differ and the
    // patches have texture.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t((i * 37) % 251);
    const imageprocessing::ViewF<8> view({100, 60}, 100, pixels.data());
    const HIPFeatureExtractorNoIndex extractor;
    TrackingFeature<HIPFeature> feature;
    struct Case {
        int x, y;
        bool used;
    };
    // The border is 11 pixels wide on each side. Usable x therefore run from 11 to 99 - 11 = 88,
    // and usable y from 11 to 59 - 11 = 48, which makes 49 the first row refused at the bottom.
    for (const Case& c : {Case{10, 30, false}, Case{11, 30, true}, Case{89, 30, false}, Case{88, 30, true},
                          Case{50, 10, false}, Case{50, 49, false}})
        EXPECT_EQ(computeTrackingFeature(feature, extractor, {c.x, c.y}, view, kMatchersCamera, 1), c.used)
            << c.x << ", " << c.y;

    // Level 0: the pixel itself; level 2: the centre of the level pixel.
    ASSERT_TRUE(computeTrackingFeature(feature, extractor, {20, 25}, view, kMatchersCamera, 1));
    EXPECT_FLOAT_EQ(feature.position[0], float((20 - 319.5) / 600));
    EXPECT_FLOAT_EQ(feature.position[1], float((25 - 239.5) / 600));
    // At scale 4, level pixel 20 covers level-0 pixels 80 to 83, whose centre is 20 * 4 + 1.5 =
    // 81.5; likewise 25 * 4 + 1.5 = 101.5. Leaving out the 1.5 would shift positions from upper
    // levels towards the top left.
    ASSERT_TRUE(computeTrackingFeature(feature, extractor, {20, 25}, view, kMatchersCamera, 4));
    EXPECT_FLOAT_EQ(feature.position[0], float((81.5 - 319.5) / 600));
    EXPECT_FLOAT_EQ(feature.position[1], float((101.5 - 239.5) / 600));
}

// At model scale 1 the expected bins fit log2(distance * scale / 600), compared with bin scales 0,
// 1/3, 2/3 and 1. Distance 600 gives 0 and picks bin 0; doubling the scale gives 1 and picks bin
// 3.
TEST(SelectViewpointBin, Table) {
    std::vector<ViewpointBin> bins(4);
    for (int i = 0; i < 4; ++i) {
        bins[size_t(i)].scale = float(i) / 3.0f;
        // The end bins name neighbours -1 and 4, neither of which exists in a model of four bins.
        // This is what exercises the range check at both ends.
        bins[size_t(i)].neighbours = {i - 1, i, i + 1};
    }
    // A bin here has at most three neighbours, so a list of four can only come from the fallback.
    const std::vector<unsigned> defaults = {0, 1, 2, 3};
    const SE3<float> at600(numerics::SO3<float>(), Vector<3, float>(0, 0, 600));
    struct Case {
        const char* name;
        SE3<float> pose;
        double modelScale;
        unsigned scale;
        std::vector<ViewpointBin> viewpointBins;
        std::vector<unsigned> expected;
    };
    // The tie case aims at 1/3, which both bins now have. Bin 1 gives {0, 1, 2} and bin 2 would
    // give {1, 2, 3}, so the result tells which one was taken.
    auto tied = bins;
    tied[2].scale = tied[1].scale; // bins 1 and 2 equally close: the first wins
    const std::vector<Case> cases = {
        {"the bin of the model's scale; neighbours outside the model left out", at600, 1.0, 1, bins, {0, 1}},
        {"one level up", at600, 1.0, 2, bins, {2, 3}},
        {"tie",
         SE3<float>(numerics::SO3<float>(), Vector<3, float>(0, 0, 600 * std::pow(2.0f, 1.0f / 3))),
         1.0,
         1,
         tied,
         {0, 1, 2}},
        {"camera at the model origin", SE3<float>(), 1.0, 1, bins, defaults},
        {"model scale 0", at600, 0.0, 1, bins, defaults},
        {"no viewpoint bins", at600, 1.0, 1, {}, defaults},
    };
    for (const Case& c : cases) {
        // The stale entry must be gone afterwards: the function replaces the contents of the list
        // rather than appending to it.
        std::vector<unsigned> out = {99};
        selectViewpointBin(out, c.viewpointBins, c.modelScale, c.pose, c.scale, kMatchersCamera, false, defaults, 4);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(CreateImageToModelMatcher, ChoosesTheRestrictiveMatcherByPoseType) {
    const auto model = trackingtest::makeHIPModel({{{0, 0}}});
    auto homography = createImageToModelMatcher<numerics::Homography<float>>(model, kMatchersCamera);
    auto* impl = dynamic_cast<TrackingImageToModelMatcherImpl<numerics::Homography<float>, HIPTrackableModel>*>(
        homography.get());
    // An ASSERT, since the next check dereferences the pointer and must not run when the cast
    // failed.
    ASSERT_NE(impl, nullptr);
    EXPECT_NE(
        dynamic_cast<const FeatureProjectingHIPMatcher<numerics::Homography<float>>*>(&impl->restrictiveMatcher()),
        nullptr);
    auto fundamental = createImageToModelMatcher<FundamentalMatrix<float>>(model, kMatchersCamera);
    auto* fimpl =
        dynamic_cast<TrackingImageToModelMatcherImpl<FundamentalMatrix<float>, HIPTrackableModel>*>(fundamental.get());
    ASSERT_NE(fimpl, nullptr);
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // argument at the comma between the template arguments.
    EXPECT_NE((dynamic_cast<const TrackingRestrictiveFeatureMatcherImpl<FundamentalMatrix<float>, HIPTrackableModel>*>(
                  &fimpl->restrictiveMatcher())),
              nullptr);

    // A null model must be refused with the same exception and text as a model of an unknown kind,
    // not dereferenced.
    for (const std::shared_ptr<const TrackableModel>& other :
         {std::shared_ptr<const TrackableModel>(),
          std::shared_ptr<const TrackableModel>(std::make_shared<trackingtest::OtherTrackableModel>())}) {
        // EXPECT_THROW checks just the exception type, so the message needs a hand-written try
        // block; ADD_FAILURE is reached when the call returns normally.
        try {
            createImageToModelMatcher<SE3<float>>(other, kMatchersCamera);
            ADD_FAILURE() << "no error";
        } catch (const ModelTrackerConfigurationError& e) {
            EXPECT_STREQ(e.what(), "Attempting to track a model which does not support tracking");
        }
    }
}

// True if the factory built a histogram matcher for P whose restrictive matcher is a Restrictive.
// A wrong outer type yields a null impl, and the && then stops before it is dereferenced.
template <typename P, typename Restrictive>
bool histogramMatcherWith(const std::shared_ptr<const HistTrackableModel>& model) {
    auto matcher = createImageToModelMatcher<P>(model, kMatchersCamera);
    auto* impl = dynamic_cast<TrackingImageToModelMatcherImpl<P, HistTrackableModel>*>(matcher.get());
    return impl && dynamic_cast<const Restrictive*>(&impl->restrictiveMatcher());
}

TEST(CreateImageToModelMatcher, HistogramModelsOfEveryPoseType) {
    for (const int type : {kFeatureTypeOSID, kFeatureTypeHOG}) {
        const auto model = trackingtest::makeHistModel({{{0, 0}}}, type);
        EXPECT_TRUE(
            (histogramMatcherWith<SE3<float>, TrackingRestrictiveFeatureMatcherImpl<SE3<float>, HistTrackableModel>>(
                model)));
        EXPECT_TRUE((histogramMatcherWith<
                     numerics::Homography<float>,
                     TrackingRestrictiveFeatureMatcherImpl<numerics::Homography<float>, HistTrackableModel>>(model)));
        EXPECT_TRUE(
            (histogramMatcherWith<FundamentalMatrix<float>,
                                  TrackingRestrictiveFeatureMatcherImpl<FundamentalMatrix<float>, HistTrackableModel>>(
                model)));
    }
}

TEST(MakeTrackingFeatureExtractor, ByFeatureTypeOrATypeConflict) {
    // The model is a temporary that this statement may destroy, so afterwards the extractor is
    // examined only for its type.
    const auto osid = makeTrackingFeatureExtractor(*trackingtest::makeHistModel({{{0, 0}}}, kFeatureTypeOSID));
    EXPECT_NE(dynamic_cast<const OSIDFeatureExtractor*>(osid.get()), nullptr);
    const auto hog = makeTrackingFeatureExtractor(*trackingtest::makeHistModel({{{0, 0}}}, kFeatureTypeHOG));
    EXPECT_NE(dynamic_cast<const HOGFeatureExtractor*>(hog.get()), nullptr);
    // makeHistModel accepts any type number, so the conflict first appears when an extractor is
    // requested.
    for (const int type : {int(kFeatureTypeHIP), 1, 4, -1}) {
        const auto model = trackingtest::makeHistModel({{{0, 0}}}, type);
        try {
            makeTrackingFeatureExtractor(*model);
            ADD_FAILURE() << "no error for type " << type;
        } catch (const ModelTrackerConfigurationError& e) {
            EXPECT_STREQ(e.what(), "type conflict in model");
        }
        // The matcher factory refuses the model the same way, before building anything.
        EXPECT_THROW(createImageToModelMatcher<numerics::Homography<float>>(model, kMatchersCamera),
                     ModelTrackerConfigurationError);
    }
}

// A histogram model of two bins, matched without a pose: each corner's
// feature against every bin's side of its polarity, each candidate becoming
// one match with the bin's feature point.
TEST(TrackingImageToModelMatcher, HistogramCornersAgainstEveryBin) {
    std::vector<uint8_t> pixels(64 * 48);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t((i * 37) % 251);
    const imageprocessing::ViewF<8> view({64, 48}, 64, pixels.data());
    const OSIDFeatureExtractor extractor;
    TrackingFeature<HistogramFeature> corner;
    ASSERT_TRUE(computeTrackingFeature(corner, extractor, {30, 20}, view, kMatchersCamera, 1));
    HistogramFeature other{};
    // The dot product with this descriptor is just the other descriptor's byte 5, at most 255, far
    // below the roughly 65536 of a descriptor with itself.
    other.data[5] = 1; // dissimilar to any OSID descriptor
    // The corner's own descriptor sits in both bins with different points, (1, 2) and (5, 6), so
    // the x coordinate of a match reveals which bin and entry it came from.
    const auto model = trackingtest::makeHistModel(
        {{{1, 2, 0.5f, corner.descriptor}, {3, 4, 0.6f, other}}, {{5, 6, 0.7f, corner.descriptor}}}, kFeatureTypeOSID);
    auto matcher = createImageToModelMatcher<FundamentalMatrix<float>>(model, kMatchersCamera);
    std::vector<PointFeatureMatch> out;
    // Corners within the 11-pixel border are skipped.
    matcher->matchFeatures(out, view, 0, {{30, 20}, {5, 20}, {30, 40}}, true);
    // One usable corner times one similar descriptor in each of two bins gives two matches, in bin
    // order. The size is asserted first because the lines below index into the list.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].modelPoint[0], 1.0f);
    EXPECT_EQ(out[0].viewpointBin, 0);
    EXPECT_EQ(out[1].modelPoint[0], 5.0f);
    EXPECT_EQ(out[1].viewpointBin, 1);
    // A descriptor's similarity to itself is its squared norm, just below 65536.
    const int self = histogramDotProduct(corner.descriptor.data, corner.descriptor.data);
    for (const PointFeatureMatch& m : out) {
        EXPECT_EQ(m.error, int(histogramMatchError(self, 55704)));
        EXPECT_FLOAT_EQ(m.imagePoint[0], float((30 - 319.5) / 600));
    }
    // Bright corners search the negative sides, which are empty here.
    matcher->matchFeatures(out, view, 0, {{30, 20}}, false);
    // The list was not cleared in between and matches are appended, so an unchanged size means the
    // second call found nothing.
    EXPECT_EQ(out.size(), 2u);
}

} // namespace
} // namespace orvanta::vision::tracking
