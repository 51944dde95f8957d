#pragma once

// Pose routines shared by the trackers: Gauss-Newton refinement of a rigid
// pose from 3-D to 2-D correspondences, and the schedule that spreads a budget
// of RANSAC hypotheses over the base matches of a match list.

#include <algorithm>
#include <vector>

#include "vision/numerics/matrix.h"
#include "vision/numerics/se3.h"
#include "vision/visualtracking/geometry/ransac.h"
#include "vision/visualtracking/types/worldimagecorrespondence.h"

namespace orvanta::vision::tracking {

// Refines `initial` (pose <- exp(delta) pose) for at most maxIterations,
// stopping once every |delta_i| < 1e-8; with `robust`, Tukey weights cut at
// twice the spread of the residuals. covariance receives the inverse of the
// last normal matrix. A singular system (fewer than three points in general
// position) ends the refinement with the last usable pose.
void refinePoseFromCorrespondences(const numerics::SE3<float>& initial,
                                   const std::vector<WorldImageCorrespondence>& correspondences,
                                   numerics::SE3<float>& pose, numerics::Matrix<6, 6>& covariance, int maxIterations,
                                   bool robust);

// Runs basedNPointRansac over the base matches 0, step, 2 step, ... with
// `rounds` hypotheses each, scoring every hypothesis over `matches`: step =
// N / budget and one round when N > budget, else step 1 and budget / N rounds.
// Nothing runs with a budget of 0 or fewer base matches than the pose type's
// minimal sample. The outputs end with the best hypothesis over all bases. Returns
// the highest score (best when nothing beat it).
template <typename P>
unsigned ransacOverBaseMatches(const MatchRange& baseMatches, const MatchRange& matches,
                               InlierCalculator<P, PointFeatureMatch>& calculator, FastReseedableRansacRNG& random,
                               float areaLimit, unsigned budget, unsigned best, P& pose, std::vector<bool>& inlierFlags,
                               std::vector<unsigned long>& inliers, PoseCheck<P>* poseCheck,
                               PoseCheck<P>* consistencyCheck, InlierGeometryCheck<P>* inlierCheck,
                               BasePointGeometryCheck<P>* basePointCheck, float threshold) {
    const size_t n = baseMatches.size();
    if (budget == 0 || n < kMinimalSampleSize<P>)
        return best;
    calculator.matches(matches);
    size_t step = 1;
    unsigned rounds = 1;
    if (n > budget)
        step = n / budget;
    else
        rounds = unsigned(budget / n);
    for (size_t base = 0; base < n; base += step) {
        const unsigned result = basedNPointRansac<P>(unsigned(base), baseMatches, matches, calculator, random,
                                                     threshold, rounds, best, pose, inlierFlags, inliers, poseCheck,
                                                     consistencyCheck, inlierCheck, basePointCheck, areaLimit);
        best = std::max(best, result);
    }
    return best;
}

// The same over one list that is both the base and the scored matches.
template <typename P>
unsigned ransacOverBaseMatches(const MatchRange& matches, InlierCalculator<P, PointFeatureMatch>& calculator,
                               FastReseedableRansacRNG& random, float areaLimit, unsigned budget, unsigned best,
                               P& pose, std::vector<bool>& inlierFlags, std::vector<unsigned long>& inliers,
                               PoseCheck<P>* poseCheck, PoseCheck<P>* consistencyCheck,
                               InlierGeometryCheck<P>* inlierCheck, BasePointGeometryCheck<P>* basePointCheck,
                               float threshold) {
    return ransacOverBaseMatches(matches, matches, calculator, random, areaLimit, budget, best, pose, inlierFlags,
                                 inliers, poseCheck, consistencyCheck, inlierCheck, basePointCheck, threshold);
}

} // namespace orvanta::vision::tracking
