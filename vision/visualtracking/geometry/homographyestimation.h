#pragma once

// Homographies from plane-to-image correspondences: the direct linear
// transform, and an estimate for a roughly known focal length that compares a
// rigid-pose fit over a sweep of focal lengths with the best affine fit.

#include <optional>
#include <vector>

#include "vision/numerics/homography.h"
#include "vision/numerics/matrix.h"
#include "vision/numerics/vector.h"
#include "vision/visualtracking/types/worldimagecorrespondence.h"

namespace orvanta::vision::tracking {

// Image points centred on the principal point, f0 in their units. Searches
// f0 to f0 e^1.9 in 20 steps (50 three-point samples each, seeded afresh, then
// a refinement) and returns the better of that pose's homography and the
// affine fit. Throws std::invalid_argument below four correspondences.
numerics::Homography<float> estimateHomography(const std::vector<WorldImageCorrespondence>& correspondences, float f0);

// Centres the points on their mean and scales their mean distance to sqrt 2.
// Returns the similarity that maps a point to its normalised form, or with
// `inverse` the one that maps normalised points back.
numerics::Matrix<3, 3> normalizePointsForDLT(const std::vector<numerics::Vector<2>>& points,
                                             std::vector<numerics::Vector<2>>& normalised, bool inverse);

// The homography of least algebraic error through at least five point pairs,
// scaled so that its element [2][2] is 1. Throws SvdConvergenceError when the
// decomposition fails.
numerics::Homography<float> homographyFromDLT(const std::vector<numerics::Vector<2>>& worldPoints,
                                              const std::vector<numerics::Vector<2>>& imagePoints);

// The focal length of a camera with square pixels and its principal point at
// the image origin that sees a plane through h (plane point -> image pixels
// measured from the principal point): the one for which h's first two columns,
// taken back through the camera, are orthogonal and of one length (the least
// squares of the two conditions). Empty where the plane is seen closer to
// face-on than minTilt (radians), where the focal length has almost no effect
// on the view, or where no real focal length fits.
std::optional<double> focalLengthFromHomography(const numerics::Matrix<3, 3, double>& h, double minTilt);

} // namespace orvanta::vision::tracking
