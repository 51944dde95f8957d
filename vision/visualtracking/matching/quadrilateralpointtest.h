#pragma once

#include <array>
#include <vector>

namespace orvanta::vision::tracking {

using OutlineTestPoint = std::array<double, 2>;

// Tells whether a set of points follows the outline of a simple convex shape
// (a frame or a border rather than a textured picture). Returns -2 when fewer
// than three distinct points remain, -1 when some point lies off the outline,
// -3 when the outline collapses below three vertices, otherwise the smallest
// number of sides of a convex polygon that carries every point on its boundary.
// Distances are judged with a fixed tolerance of 0.01.
int quadrilateralPointTest(const std::vector<OutlineTestPoint>& points);

} // namespace orvanta::vision::tracking
