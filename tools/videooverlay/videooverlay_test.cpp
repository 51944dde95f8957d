/*
 * Projects the unit square's corners through the result of unitSquareHomography and compares them
 * with the requested points, then checks that collinear corners are refused.
 */
#include "tools/videooverlay/videooverlay.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumora::tools {
namespace {

TEST(VideoOverlayTest, TheHomographyMapsTheUnitSquareOntoTheCorners) {
    // Not a parallelogram (opposite corners sum to 520 and 490 in x), so the perspective terms
    // h[6] and h[7] matter.
    const std::array<std::array<double, 2>, 4> corners = {{{100, 50}, {400, 80}, {420, 380}, {90, 350}}};
    const auto h = unitSquareHomography(corners);
    const double square[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
        const double u = square[i][0], v = square[i][1];
        const double w = h[6] * u + h[7] * v + h[8];
        EXPECT_NEAR((h[0] * u + h[1] * v + h[2]) / w, corners[i][0], 1e-9);
        EXPECT_NEAR((h[3] * u + h[4] * v + h[5]) / w, corners[i][1], 1e-9);
    }
    EXPECT_THROW(unitSquareHomography({{{0, 0}, {1, 1}, {2, 2}, {3, 3}}}), std::runtime_error);
}

} // namespace
} // namespace lumora::tools
