#pragma once

// Re-estimating a RANSAC hypothesis from all of its inliers.

#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/homography.h"
#include "vision/numerics/poseandfocallength.h"
#include "vision/numerics/se3.h"
#include "vision/numerics/sim2.h"
#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/types/pointfeaturematch.h"
#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/types/worldimagecorrespondence.h"

namespace orvanta::vision::tracking {

// The match set, the inlier flags of the chosen hypothesis (one per match) and
// the frame the matches were found in.
struct RefitState {
    ContiguousRange<const PointFeatureMatch> matches;
    const std::vector<bool>& inlierFlags;
    imageprocessing::ImageSize imageSize; // pixels
    Camera camera;
};

// Each refit reads the flagged matches in order. A refit that cannot run on
// the inliers it is given (too few of them, or a degenerate similarity) leaves
// the pose as it was and returns false.
bool refitSim2ToInliers(const RefitState& state, numerics::Sim2<float>& pose);
bool refitPoseAndFocalLengthToInliers(const RefitState& state, PoseAndFocalLength<float>& pose);
// Keeps the hypothesis (false) when the new estimate's summed error exceeds 1.5
// times the hypothesis's error, each term floored at 1 / fx^2.
bool refitHomographyToInliers(const RefitState& state, numerics::Homography<float>& pose);
// Also refines the pose that mirrors the refined one's tilt when the inliers
// lie in one plane z = const, and keeps whichever reprojects them better.
bool refitSE3ToInliers(const RefitState& state, numerics::SE3<float>& pose);

// The second pose of points in one plane z = const: the plane turned so that
// its normal is mirrored about the line of sight to the points' centre, which
// stays where it was. False for fewer than four points, points off one plane
// or a plane seen straight along its normal.
bool mirroredPlanarPose(const numerics::SE3<float>& pose, const std::vector<WorldImageCorrespondence>& correspondences,
                        numerics::SE3<float>& mirrored);

} // namespace orvanta::vision::tracking
