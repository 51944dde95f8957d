/*
 * Turns a pose into a scale index and an inlier count into an accept decision with a score.
 * estimateScaleIndex reduces each pose type to one scale ratio through RatioVisitor and puts it on
 * a scale of thirds of an octave. gaussianVariableThresholding takes such an index and picks the
 * threshold from the model's table, from its feature counts per bin or from a fixed reference.
 * Accepted counts get their score from detectionScore, so scores from the three sources share one
 * curve.
 */
#include "vision/visualtracking/matching/detectionscore.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/matching/detectionthresholds.h"
#include "vision/visualtracking/types/detectionoptions.h"

namespace orvanta::vision::tracking {

namespace {

constexpr double kNoRatio = -1.0;

double planarRatio(double j00, double j01, double j10, double j11, const CommonModelData& data, const Camera& camera) {
    const float det = static_cast<float>(j00 * j11 - j01 * j10);
    // The determinant is an area factor, so its root is the length factor and this is its inverse.
    // A zero determinant gives infinity, which passes the test below and is turned away by the
    // finite check in estimateScaleIndex.
    const float a = 1.0f / std::sqrt(std::fabs(det));
    if (!(a > 1e-9f))
        return kNoRatio;
    return a * data.modelScale / camera.fx;
}

struct RatioVisitor : boost::static_visitor<double> {
    const CommonModelData& data;
    const Camera& camera;
    RatioVisitor(const CommonModelData& d, const Camera& c) : data(d), camera(c) {}

    double rigid(float z) const {
        // The negated comparison also catches NaN, which a plain `z <= 1e-9` would let through.
        if (!(double(z) > 1e-9))
            return kNoRatio;
        return z * data.modelScale / camera.fx;
    }
    double operator()(const numerics::SE3<float>& pose) const { return rigid(pose.m_translation[2]); }
    double operator()(const PoseAndFocalLength<float>& pose) const { return rigid(pose.m_pose.m_translation[2]); }
    double operator()(const numerics::Sim2<float>& pose) const {
        // Rejects NaN and huge scales. A scale of zero gives an infinite ratio and a negative one
        // a negative ratio, and estimateScaleIndex refuses both.
        if (!(pose.m_scale < 1e9f))
            return kNoRatio;
        return data.modelScale / (pose.m_scale * camera.fx);
    }
    double operator()(const numerics::Homography<float>& pose) const {
        const auto j = numerics::getAffineApproximationAtOrigin(pose);
        return planarRatio(j[0][0], j[0][1], j[1][0], j[1][1], data, camera);
    }
    double operator()(const numerics::AffineHomography<float>& pose) const {
        const numerics::Homography<float> h(pose.homographyEquivalent());
        return (*this)(h);
    }
    double operator()(const FundamentalMatrix<float>&) const { return kNoRatio; }
};

} // namespace

int32_t estimateScaleIndex(const PoseVariant& pose, const CommonModelData& data, const Camera& camera,
                           unsigned levelOffset) {
    if (pose.which() == kPoseFundamentalMatrix)
        return 0;
    if (!(data.flags & kModelFlagBasePointCheck))
        return kNoScaleIndex;
    const double r = boost::apply_visitor(RatioVisitor(data, camera), pose);
    // A missing model scale or a degenerate pose has no scale.
    if (!(r > 0.0) || !std::isfinite(r))
        return kNoScaleIndex;
    // The factor is 3 / ln 2, so this is 3 * log2(r), three steps per octave. A ratio of 4 gives
    // 6, and a levelOffset of 1 adds 3 more.
    const float f1 = static_cast<float>(std::log(r) * 4.328085122666891);
    const float f2 = static_cast<float>(3u * levelOffset);
    const float sum = f1 + f2;
    // Keeps the rounded value within int32_t before the cast.
    if (!std::isfinite(sum) || std::fabs(sum) > 1e9f)
        return kNoScaleIndex;
    const int32_t index = static_cast<int32_t>(std::lrint(sum));
    // The index is limited at the top only. Negative values pass through, and a model without bins
    // yields at most -1.
    return std::min(index, static_cast<int32_t>(data.viewpointBins.size()) - 1);
}

bool isPosePlausible(const PoseVariant& pose, const CommonModelData& data) {
    if (pose.which() != kPoseSE3 || !(data.flags & kModelFlagPosePlausibility))
        return true;
    const auto& se3 = boost::get<numerics::SE3<float>>(pose);
    // The second condition limits the tilt of the z axis to about 37 degrees, as cos 37 is roughly
    // 0.8. NaN fails both comparisons.
    return double(se3.m_translation[2]) > 0.048 && double(se3.m_rotation.m_matrix[2][2]) > 0.8;
}

ThresholdResult detectionScore(unsigned count, unsigned threshold) {
    if (count < threshold)
        return {false, 0.0f};
    // A threshold of 0 accepts any count with the full score.
    if (threshold == 0)
        return {true, 1.0f};
    const float r = static_cast<float>(count) / static_cast<float>(threshold);
    // The score granted at exactly the threshold: 0.2 plus 0.01 per required inlier, capped at 0.6
    // from a threshold of 40 on.
    const float d = std::min(0.2f + 0.01f * static_cast<float>(threshold), 0.6f);
    // Both branches meet at d when r is 1, and above that the score approaches 1. With a threshold
    // of 20, d is 0.4, so 20 inliers score 0.4 and 40 score 1 - 0.6 / e, about 0.78.
    const float score = r <= 1.0f ? d * r : 1.0f - (1.0f - d) * std::exp(1.0f - r);
    return {true, score};
}

ThresholdResult thresholdFromFeatureCounts(const DetectionModelView& model, int32_t scaleIndex, unsigned count,
                                           unsigned minLevels, unsigned minimum, int side, float factor) {
    static const float W[12] = {0.43f, 0.47f, 0.43f, 0.38f, 0.39f, 0.33f, 0.26f, 0.24f, 0.19f, 0.14f, 0.12f, 0.08f};
    if (count < minimum)
        return {false, 0.0f};
    const int32_t lo = scaleIndex - 1;
    const unsigned hiRaw = static_cast<unsigned>(scaleIndex + 3 * static_cast<int32_t>(minLevels) - 2);
    // The window is cut at 11, the last index of W. Scale index 4 with two levels covers bins 3 to
    // 8.
    const int32_t hi = static_cast<int32_t>(std::min(hiRaw, 11u));
    if (!model.bins || model.bins->empty())
        return {false, 0.0f};
    unsigned total = 0;
    float weighted = 0.0f;
    for (int32_t i = 0; i < static_cast<int32_t>(model.bins->size()) && i <= 11; ++i) {
        if (i < lo || i > hi)
            continue;
        const unsigned n = getNumFeaturesInBin(*model.bins, static_cast<unsigned>(i), side != 0);
        total += n;
        weighted = static_cast<float>(double(weighted) + double(W[i]) * n);
    }
    if (total == 0)
        return {false, 0.0f};
    // The product is truncated before the minimum applies: a weighted sum of 380 with a factor of
    // 0.02 gives 7, which a minimum of 10 raises to 10.
    const unsigned threshold = std::max(static_cast<unsigned>(weighted * factor), minimum);
    return detectionScore(count, threshold);
}

ThresholdResult featureCountThreshold(const DetectionModelView& model, int32_t scaleIndex, unsigned count,
                                      unsigned minLevels, unsigned minimum, int mode, float factor) {
    if (mode == 0)
        return thresholdFromFeatureCounts(model, scaleIndex, count, minLevels, minimum, 1, factor);
    if (mode == 1)
        return thresholdFromFeatureCounts(model, scaleIndex, count, minLevels, minimum, 0, factor);
    const ThresholdResult one = thresholdFromFeatureCounts(model, scaleIndex, count, minLevels, minimum, 1, factor);
    const ThresholdResult zero = thresholdFromFeatureCounts(model, scaleIndex, count, minLevels, minimum, 0, factor);
    // A rejected result scores 0 and an accepted one more than 0, so an accepted side wins over a
    // rejected one. On a tie the result for side 0 is returned.
    return one.score > zero.score ? one : zero;
}

ThresholdResult gaussianVariableThresholding(const DetectionModelView& model, int32_t scaleIndex, unsigned count,
                                             unsigned verificationFlags, unsigned minLevels, float thresholdSigmaFactor,
                                             int backgroundTypeMode) {
    const CommonModelData& data = *model.data;
    const auto& table = data.threshData;
    // A negative reference becomes 0, and detectionScore then accepts any count with the full
    // score.
    const unsigned fixed = static_cast<unsigned>(std::max(data.thresholdReference, 0));
    if (!table.empty() && (verificationFlags & kUseVariableThresholds)) {
        // A table with fewer entries than the model has bins is not consulted at all, whatever the
        // scale index.
        if (table.size() < data.viewpointBins.size()) {
            visualTrackingLogger.getStream(LOG_WARNING, 0)
                << "model has not had thresholds set for all scales, default threshold will be used which may "
                   "increase chance of a false positive"
                << std::endl;
            return detectionScore(count, fixed);
        }
        float a = 0.0f, b = 0.0f, d = 0.0f;
        selectThresholdRecord(table, static_cast<int>(minLevels), scaleIndex,
                              static_cast<int>(data.viewpointBins.size()), a, b, d);
        const int threshold = inlierThresholdFromGaussians(a, b, 1.0f, d, thresholdSigmaFactor, 2000.0f);
        // A negative threshold must not be cast directly. UINT_MAX makes detectionScore reject any
        // smaller count.
        return detectionScore(count, threshold < 0 ? UINT_MAX : static_cast<unsigned>(threshold));
    }
    if ((verificationFlags & kUseFeatureCountThresholds) && model.featureType == kFeatureTypeHOG)
        return featureCountThreshold(model, scaleIndex, count, minLevels, 10, backgroundTypeMode,
                                     thresholdSigmaFactor * 0.004f);
    return detectionScore(count, fixed);
}

} // namespace orvanta::vision::tracking
