#pragma once

// Scale index, plausibility, inlier thresholds and score of a candidate pose.

#include <cstdint>
#include <vector>

#include "vision/numerics/posevariant.h"
#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/matching/pointfeaturemodel.h"
#include "vision/visualtracking/matching/pointfeaturemodelbase.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking {

// What detection reads of a candidate model besides its matches.
struct DetectionModelView {
    const CommonModelData* data = nullptr;
    const std::vector<SignedBin>* bins = nullptr; // feature counts per bin side
    int featureType = 0;
};

// Stands for "no scale index".
inline constexpr int32_t kNoScaleIndex = -2147483647;

struct ThresholdResult {
    bool valid = false;
    float score = 0.0f;
};

// Thirds of an octave at which the model is seen, three more per unit of
// levelOffset, at most the last viewpoint bin; kNoScaleIndex when the model
// lacks flag 0x04 or the pose gives no usable size (a model scale of 0
// included).
int32_t estimateScaleIndex(const PoseVariant& pose, const CommonModelData& data, const Camera& camera,
                           unsigned levelOffset);

// SE3 poses of models with flag 0x40 must lie in front of the camera, facing it.
bool isPosePlausible(const PoseVariant& pose, const CommonModelData& data);

ThresholdResult detectionScore(unsigned count, unsigned threshold);

ThresholdResult thresholdFromFeatureCounts(const DetectionModelView& model, int32_t scaleIndex, unsigned count,
                                           unsigned minLevels, unsigned minimum, int side, float factor);

ThresholdResult featureCountThreshold(const DetectionModelView& model, int32_t scaleIndex, unsigned count,
                                      unsigned minLevels, unsigned minimum, int mode, float factor);

ThresholdResult gaussianVariableThresholding(const DetectionModelView& model, int32_t scaleIndex, unsigned count,
                                             unsigned verificationFlags, unsigned minLevels, float thresholdSigmaFactor,
                                             int backgroundTypeMode);

} // namespace orvanta::vision::tracking
