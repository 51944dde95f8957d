#pragma once
// Where a quad was drawn over the grey camera picture in a read-back frame, as the headless runs measure it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumora::tools {

// The camera frame's grey level as the background shader shows it (video range, BT.601).
inline int videoRangeLevel(uint8_t y) { return std::clamp(int(std::lround((y - 16) * 255.0 / 219.0)), 0, 255); }

// The corners (top left, top right, bottom right, bottom left) of the quad made of the pixels `drawn` accepts, given
// the RGBA pixel and the camera's luma behind it. They are the extreme pixels along the diagonals, so the quad must
// be turned well below 45 degrees. GL covers a pixel whose centre lies inside the quad, so the corner itself lies
// beyond the last covered centre: half a pixel outward on each axis is the estimate. False when fewer than 400
// pixels are accepted (nothing worth measuring was drawn).
template <typename DrawnPixel>
bool findDrawnQuadCorners(const std::vector<uint8_t>& rgba, const std::vector<uint8_t>& luma, unsigned width,
                          unsigned height, DrawnPixel drawn, double corners[4][2]) {
    double best[4] = {1e18, -1e18, -1e18, 1e18};
    int count = 0;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const size_t at = size_t(y) * width + x;
            if (!drawn(&rgba[at * 4], luma[at]))
                continue;
            ++count;
            const double sums[4] = {double(x) + y, double(x) - y, double(x) + y, double(x) - y};
            for (int c = 0; c < 4; ++c) {
                const bool better = (c == 0 || c == 3) ? sums[c] < best[c] : sums[c] > best[c];
                if (better) {
                    best[c] = sums[c];
                    corners[c][0] = x;
                    corners[c][1] = y;
                }
            }
        }
    const double outward[4][2] = {{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}};
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 2; ++k)
            corners[c][k] += outward[c][k];
    return count > 400;
}

} // namespace lumora::tools
