/*
 * Checks the scale index, the plausibility of poses, the score curve and the sources of the inlier
 * threshold against values worked out by hand. Two helpers build the inputs: a model with 12
 * viewpoint bins and a rigid pose that is moved along the camera's z axis without rotation. Each
 * test then changes one flag, depth, count or table at a time, so a wrong result points at one
 * rule.
 */
#include "vision/visualtracking/matching/detectionscore.h"

#include <gtest/gtest.h>

#include <cmath>

#include "vision/visualtracking/types/detectionoptions.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Vector;

// The focal length of 600 sets the reference depth: a model of scale 1 at depth 600 covers one
// pixel per model unit, which is scale index 0.
const Camera kScoreCamera{600, 600, 319.5, 239.5};

// Twelve bins cap the scale index at 11, and a thresholdReference of 10 is the fixed threshold
// that counts of 10 meet and counts of 9 miss. Flags 127 contain both 0x04 and 0x40, which single
// cases clear.
CommonModelData scoreModel(uint32_t flags = 127, double scale = 1.0) {
    CommonModelData data;
    data.flags = flags;
    data.modelScale = scale;
    data.viewpointBins.resize(12);
    data.thresholdReference = 10;
    return data;
}

PoseVariant at(float depth) {
    numerics::SE3<float> pose;
    pose.m_translation = Vector<3, float>(0.f, 0.f, depth);
    return PoseVariant(pose);
}

TEST(DetectionScore, ScaleIndexInThirdsOfAnOctave) {
    const CommonModelData data = scoreModel();
    EXPECT_EQ(estimateScaleIndex(at(600.f), data, kScoreCamera, 0), 0);
    EXPECT_EQ(estimateScaleIndex(at(1200.f), data, kScoreCamera, 0), 3);
    // Depth 1200 is one octave past the reference, so 3 thirds, and a levelOffset of 1 adds 3
    // more.
    EXPECT_EQ(estimateScaleIndex(at(1200.f), data, kScoreCamera, 1), 6);
    EXPECT_EQ(estimateScaleIndex(at(300.f), data, kScoreCamera, 0), -3);      // larger than trained: negative
    // 64 times the reference depth is six octaves, or 18 thirds, while the bins end at 11.
    EXPECT_EQ(estimateScaleIndex(at(600.f * 64), data, kScoreCamera, 0), 11); // capped at the last bin
    EXPECT_EQ(estimateScaleIndex(at(-5.f), data, kScoreCamera, 0), kNoScaleIndex);
    EXPECT_EQ(estimateScaleIndex(at(600.f), scoreModel(127 & ~0x04u), kScoreCamera, 0), kNoScaleIndex);
    EXPECT_EQ(estimateScaleIndex(at(600.f), scoreModel(127, 0.0), kScoreCamera, 0), kNoScaleIndex); // no model scale
    // A fundamental matrix gives index 0 even though flags 0 lack 0x04, unlike the rigid pose
    // above, which gives kNoScaleIndex.
    EXPECT_EQ(estimateScaleIndex(PoseVariant(FundamentalMatrix<float>()), scoreModel(0), kScoreCamera, 0), 0);
    numerics::Sim2<float> sim;
    // 600 times 1/600 is again one pixel per model unit, so the similarity matches the rigid pose
    // at depth 600.
    sim.m_scale = 1.0f / 600.0f;
    EXPECT_EQ(estimateScaleIndex(PoseVariant(sim), data, kScoreCamera, 0), 0);
}

TEST(DetectionScore, PlausibilityOfRigidPoses) {
    EXPECT_FALSE(isPosePlausible(at(0.04f), scoreModel()));
    // The depth rejected above passes once flag 0x40 is cleared, so the flag decides whether depth
    // is judged.
    EXPECT_TRUE(isPosePlausible(at(0.04f), scoreModel(127 & ~0x40u)));
    EXPECT_TRUE(isPosePlausible(at(1.0f), scoreModel()));
}

TEST(DetectionScore, ScoreStartsAtTheFloorAndApproachesOne) {
    struct Case {
        unsigned count, threshold;
        bool valid;
        float score;
    };
    // At count equal to threshold these scores fit 0.2 + 0.01 * threshold: 0.21 for 1, 0.3 for 10
    // and 0.6 for 40. Twice the threshold of 40 shrinks the remaining 0.4 by a factor of e.
    for (const Case c : {Case{9, 10, false, 0.0f}, Case{10, 10, true, 0.3f}, Case{1, 1, true, 0.21f},
                         Case{40, 40, true, 0.6f}, Case{80, 40, true, 1.0f - 0.4f * std::exp(-1.0f)}}) {
        const ThresholdResult r = detectionScore(c.count, c.threshold);
        EXPECT_EQ(r.valid, c.valid) << c.count << "/" << c.threshold;
        EXPECT_NEAR(r.score, c.score, 1e-6) << c.count << "/" << c.threshold;
    }
}

TEST(DetectionScore, ThresholdSources) {
    CommonModelData data = scoreModel();
    // The view points at data, so the threshData resized further down is seen without building a
    // new view.
    const DetectionModelView view{&data, nullptr, kFeatureTypeHIP};
    // No per-level records: the fixed threshold.
    EXPECT_TRUE(gaussianVariableThresholding(view, 3, 10, kUseVariableThresholds, 1, 50.f, 2).valid);
    EXPECT_FALSE(gaussianVariableThresholding(view, 3, 9, kUseVariableThresholds, 1, 50.f, 2).valid);
    // Fewer records than bins: a warning and the fixed threshold.
    data.threshData.resize(3);
    EXPECT_TRUE(gaussianVariableThresholding(view, 3, 10, kUseVariableThresholds, 1, 50.f, 2).valid);

    // Feature counts of a HOG model: 100 features per side in every bin.
    CommonModelData hog = scoreModel();
    std::vector<SignedBin> bins(12);
    for (auto& b : bins) {
        b.positive.numFeatures = 100;
        b.negative.numFeatures = 100;
    }
    const DetectionModelView hogView{&hog, &bins, kFeatureTypeHOG};
    const ThresholdResult low = featureCountThreshold(hogView, 3, 5, 1, 10, 2, 0.2f);
    EXPECT_FALSE(low.valid); // below the minimum of 10
    const ThresholdResult side0 = thresholdFromFeatureCounts(hogView, 3, 60, 1, 10, 0, 0.2f);
    const ThresholdResult both = featureCountThreshold(hogView, 3, 60, 1, 10, 2, 0.2f);
    EXPECT_EQ(both.score, side0.score); // equal sides: side 0's result
    EXPECT_TRUE(both.valid);
    const DetectionModelView noBins{&hog, nullptr, kFeatureTypeHOG};
    // Without bins there are no feature counts to derive a threshold from, so even a count of 60
    // is not valid.
    EXPECT_FALSE(thresholdFromFeatureCounts(noBins, 3, 60, 1, 10, 0, 0.2f).valid);
}

} // namespace
} // namespace orvanta::vision::tracking
