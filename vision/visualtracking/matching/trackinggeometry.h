#pragma once

// Small geometric routines that pose tracking and key-frame search call:
// where a viewing ray meets a model plane, how a map point's image moves
// between two views, and the frame feature that best matches a key point.

#include <cstdint>
#include <vector>

#include "vision/numerics/matrix.h"
#include "vision/numerics/se3.h"
#include "vision/visualtracking/matching/filterfeatures.h"

namespace orvanta::vision::tracking {

// A model plane: its normal, one unread float, and a homogeneous plane point.
struct PlaneRecord {
    float normal[3] = {0, 0, 1};
    float unused = 0;
    float point[4] = {0, 0, 0, 1};
};

// The point where the ray through normalised image point (x, y) meets the plane
// carried into the camera by m, mapped by q. A ray parallel to the plane gives
// non-finite values.
numerics::Vector<3, float> intersectRayWithPlane(float x, float y, const numerics::SE3<float>& m,
                                                 const numerics::SE3<float>& q, const PlaneRecord& plane);

// The 2 x 2 map of a small image displacement of map point c from view a to
// view b, in pixels of a 600-pixel camera.
numerics::Matrix<2, 2, float> localWarpBetweenViews(const numerics::Vector<4, float>& c, const numerics::SE3<float>& a,
                                                    const numerics::SE3<float>& aInverse,
                                                    const numerics::SE3<float>& b);
numerics::Matrix<2, 2, float> localWarpBetweenViews(numerics::Vector<4, float> c, numerics::SE3<float> a,
                                                    numerics::SE3<float> b);

// The feature that best matches a key point predicted at `predicted` with the
// given orientation: within 4096 >> (2 level) squared pixels, scored by the
// largest dot product with the three query rows (each modulo 65536). True
// when the best score exceeds 55704.
bool findBestFeatureMatch(const std::vector<FeaturePosition>& positions, const uint8_t* descriptors,
                          const std::vector<OrientationEntry>& orientations, const OrientationBinStarts& binStarts,
                          unsigned level, FeaturePosition predicted, float orientation, const uint8_t* queryDescriptor,
                          int32_t& bestFeature, uint16_t& bestScore);

} // namespace orvanta::vision::tracking
