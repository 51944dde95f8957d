#pragma once

// The 4 x 4 factors of the GPU warps, row-major floats, multiplied in the
// stated order with the engine's 4 x 4 product.

#include <array>
#include <initializer_list>

#include "vision/numerics/se3.h"

namespace orvanta::vision::tracking {

using Matrix4 = std::array<float, 16>;

// The pose's 4 x 4 form [R | t] over (0, 0, 0, 1).
Matrix4 fromPose(const numerics::SE3<double>& pose);
Matrix4 fromPose(const numerics::SE3<float>& pose);
Matrix4 translation(float x, float y, float z);
Matrix4 scale(float x, float y, float z);
// Maps a point v of the plane z = 1 to (n_z / (n . v)) v - (0, 0, 1): where
// its ray meets the plane of normal n through (0, 0, 1), relative to that point.
Matrix4 planeMap(const double n[3]);
// The product of the factors, left to right (the rightmost acts first on a column vector).
Matrix4 multiply(std::initializer_list<Matrix4> factors);

} // namespace orvanta::vision::tracking
