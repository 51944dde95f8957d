#pragma once

// The inlier search of one match set for one pose type: primary matches, the
// pairwise-consistency pre-filter, then a short base-point RANSAC from every
// primary match that has a consistent partner, unless the best pose so far
// explains the match and nearly all of its partners.

#include <array>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/posevariant.h"
#include "vision/visualtracking/geometry/ransac.h"
#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/matching/consistentpairs.h"
#include "vision/visualtracking/types/inliercalculator.h"
#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/types/detectionoptions.h"

namespace orvanta::vision::tracking {

// Scratch of the inlier search, reused from call to call.
struct RansacWorkspace {
    RansacWorkspace();

    InlierCalculator<numerics::SE3<float>, PointFeatureMatch> se3Calculator;
    InlierCalculator<numerics::Homography<float>, PointFeatureMatch> homographyCalculator;
    InlierCalculator<FundamentalMatrix<float>, PointFeatureMatch> fundamentalCalculator;
    InlierCalculator<PoseAndFocalLength<float>, PointFeatureMatch> poseAndFocalLengthCalculator;
    InlierCalculator<numerics::Sim2<float>, PointFeatureMatch> sim2Calculator;
    InlierCalculator<numerics::AffineHomography<float>, PointFeatureMatch> affineCalculator;
    std::vector<unsigned long> scratchIndices;
    FastReseedableRansacRNG rng;
    ConsistentPairsWorkspace consistentPairs;
    std::vector<PointFeatureMatch> workingSet;
    // The best pose's inliers by image and model position, during a search,
    // and a bit for each primary match that one of them explains.
    std::vector<std::array<float, 4>> explained;
    std::vector<unsigned short> explainedPrimaries;

    template <typename P> InlierCalculator<P, PointFeatureMatch>& calculator();
};

// The primary matches, their consistency matrix and partner counts survive
// between calls so that a following call on the same set can reuse them.
struct PrimaryMatchState {
    std::vector<PointFeatureMatch> primaryMatches;
    ConsistencyMatrix consistency;
    std::vector<uint32_t> consistentCounts;
};

// The number of distinct image points among the inliers of the best pose, 0
// when none; on a non-zero result `pose` holds the best pose and inlierMask
// marks its inliers among `matches`. Fewer matches than the pose type's
// sample leave everything untouched.
template <typename P>
unsigned long findInliersUnconstrained(const CommonModelData& model, const Camera& camera,
                                       imageprocessing::ImageSize imageSize, MatchRange matches,
                                       PrimaryMatchState& primary, RansacWorkspace& workspace,
                                       std::vector<bool>& inlierMask, P& pose, const DetectionOptions& options,
                                       bool reusePrimaryMatches, int minConsistentCount);

// Marks in inlierMask the matches that `pose` explains within boundFactor
// times the search's squared error bound and that pass the refit's inlier
// check (the search's, with each match's scale judged at its own point;
// levelAtEachPoint as makeRefitInlierCheck's); returns how many.
template <typename P>
unsigned long collectInliers(const CommonModelData& model, const Camera& camera, MatchRange matches,
                             RansacWorkspace& workspace, const P& pose, float boundFactor,
                             std::vector<bool>& inlierMask, bool levelAtEachPoint = false);

} // namespace orvanta::vision::tracking
