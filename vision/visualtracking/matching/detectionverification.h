#pragma once

// The verification sequence of a candidate detection: quadrilateral spread of
// the inliers, watermark, object-environment pixel tests, gradient correlation
// and colour, each run when the model carries its data and the flags ask for
// it. The first failing test rejects the detection.

#include <cstdint>

#include "vision/numerics/posevariant.h"
#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/types/pointfeaturematch.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking {

class GPUBackgroundSubtract;
class ImagePyramid;
struct Frame;

// The inliers, in pixels scaled to the model's apparent size, must not all lie
// on the outline of a convex shape of at most four sides. A model without
// area fails.
bool verifyQuadrilateral(ContiguousRange<const PointFeatureMatch> inliers, const CommonModelData& data,
                         int32_t scaleIndex, float threshold, const Camera& camera);

// SE3 detections are rectified on the GPU when the detector has a GPU
// rectifier, everything else on the processor. `pyramid` may be null; the
// frame's luma then serves every object-environment test. A picture whose
// pixel tests fail over its whole outline is judged on the part its inliers
// show where their outline holds a sixth of its tests, or where they are at
// least partJudgedInliers (0: never; see DetectionOptions).
bool verifyDetection(GPUBackgroundSubtract* gpuRectifier, ContiguousRange<const PointFeatureMatch> inliers,
                     const CommonModelData& data, const Frame& frame, const Camera& camera, unsigned verificationFlags,
                     const PoseVariant& pose, int32_t scaleIndex, float quadrilateralThreshold,
                     float gradientCorrelationThreshold, ImagePyramid* pyramid, unsigned levelOffset,
                     int backgroundTypeMode, unsigned partJudgedInliers = 0);

} // namespace orvanta::vision::tracking
