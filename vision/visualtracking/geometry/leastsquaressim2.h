#pragma once

// Closed-form least-squares fits of the planar pose types to point
// correspondences (model-plane point, image point).

#include <utility>
#include <vector>

#include "vision/numerics/homography.h"
#include "vision/numerics/sim2.h"
#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking {

using PlanarCorrespondence = std::pair<numerics::Vector<2>, numerics::Vector<2>>;
using PlanarCorrespondences = std::vector<PlanarCorrespondence>;

// The affine map of least squares (normal equations, 3x3 LDL^T). Degenerate
// input is not detected: it gives non-finite entries.
numerics::AffineHomography<float> getBestFitAffineHomography(const PlanarCorrespondences& correspondences);

// The similarity s (R p + t) of least squares (LAPACK sgelsy). At least two
// correspondences; false, with `out` untouched, when the fitted scale is not
// positive (all targets coincide).
bool getBestFitSim2D(const PlanarCorrespondences& pointCorrespondences, numerics::Sim2<float>& out);

} // namespace orvanta::vision::tracking
