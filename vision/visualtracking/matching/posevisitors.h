#pragma once

// Operations on a detection's pose that depend on its type: refit to the
// inliers, the detection-pose check, and warping the detected region.

#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/posevariant.h"
#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/types/pointfeaturematch.h"
#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/types/detectionoptions.h"

namespace orvanta::vision::tracking {

class GPUBackgroundSubtract;
class WorldPointProjector;
struct Frame;

// Refits the pose in place to the inliers; false drops the candidate.
bool refitPoseToInliers(PoseVariant& pose, ContiguousRange<const PointFeatureMatch> matches,
                        const std::vector<bool>& inlierMask, imageprocessing::ImageSize imageSize,
                        const Camera& camera);

// The detection-pose check of the pose's family; no check passes.
bool isReasonableDetection(const PoseVariant& pose, const PoseCheckOptions& options, const CommonModelData& model,
                           const Camera& camera, imageprocessing::ImageSize imageSize);

// The pixel of a model point, each coordinate truncated toward zero.
imageprocessing::Point<double> projectToPixel(const WorldPointProjector& projector,
                                              const numerics::Vector<3, double>& point, const Camera& camera);

// Resamples the projected parallelogram A, B, B + C - A, C of the source into
// the whole target.
void warpModelRegion(const WorldPointProjector& projector, const Camera& camera, const numerics::Vector<3, double>& a,
                     const numerics::Vector<3, double>& b, const numerics::Vector<3, double>& c,
                     const imageprocessing::ViewF<0>& source, const imageprocessing::MutableViewF<0>& target);

// The detected model rectangle resampled from the luma image into an 8-bit
// image of width x height (the processor path of rectification).
imageprocessing::SharedImage<0, 0> rectifyDetection(const WorldPointProjector& projector, const Camera& camera,
                                                    const CommonModelData& model, const imageprocessing::ViewF<0>& luma,
                                                    unsigned width, unsigned height);

// The detected model rectangle of the frame as width x height pixels: an SE3
// detection with a GPU rectifier is warped on the GL thread into a 32-bit
// YCbCr image; every other case, and a GPU warp that fails, is rectified on
// the processor into an 8-bit image.
imageprocessing::SharedImage<0, 0> rectifyDetection(GPUBackgroundSubtract* gpuRectifier, const PoseVariant& pose,
                                                    const WorldPointProjector& projector, const Camera& camera,
                                                    const CommonModelData& model, const Frame& frame, unsigned width,
                                                    unsigned height);

} // namespace orvanta::vision::tracking
