#pragma once

// A pose estimate with its uncertainty, as a pose refiner publishes it after
// each correction. It stays valid until that refiner's next correction and is
// read on the frame-processing thread only.

#include "vision/numerics/matrix.h"
#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking {

struct PoseDistribution {
    // The logarithm of the pose: translation part, then rotation part.
    numerics::Vector<6, float> mean{};
    numerics::Matrix<6, 6, float> covariance{};
    // The inverse of covariance.
    numerics::Matrix<6, 6, float> information{};
};

} // namespace orvanta::vision::tracking
