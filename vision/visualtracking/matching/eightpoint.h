#pragma once

// The fundamental matrix of point correspondences by the normalised
// eight-point algorithm, for the fundamental-matrix inlier search.

#include <vector>

#include "vision/numerics/fundamentalmatrix.h"
#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking {

// Homogeneous points of the first and second set; the result satisfies
// p2^T F p1 = 0.
struct EightPointCorrespondence {
    numerics::Vector<3, float> p1;
    numerics::Vector<3, float> p2;
};

// The centroid of the points and the square root of their mean distance to it.
float meanDistanceScale(const std::vector<numerics::Vector<3, float>>& points, numerics::Vector<3, float>& centroid);

// At least eight correspondences (asserted). Throws SvdConvergenceError when a
// decomposition does not converge; degenerate samples give non-finite values.
FundamentalMatrix<float> eightPoint(const EightPointCorrespondence* correspondences, unsigned numCorrespondences);

} // namespace orvanta::vision::tracking
