#include "vision/visualtracking/common/rotategrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace orvanta::vision::tracking {
namespace {

// The 8 x 8 grid's sample (i, k) as plainly stated: 16-bit coordinates in
// 1/128 pixel, bilinear weights, the sum shifted down by 14 bits.
uint8_t plainSample(const uint8_t* corner, int rowStride, int stepX, int stepY, unsigned x0, unsigned y0, int i,
                    int k) {
    const int l = 7 - k;
    const uint16_t x = static_cast<uint16_t>(x0 + (7 - i) * stepX - l * stepY);
    const uint16_t y = static_cast<uint16_t>(y0 + (7 - i) * stepY + l * stepX);
    const unsigned fx = x & 127u, fy = y & 127u;
    const uint8_t* q = corner + static_cast<uint16_t>((y >> 7) * rowStride + (x >> 7));
    const unsigned value = (128 - fx) * (128 - fy) * q[0] + fx * (128 - fy) * q[1] + (128 - fx) * fy * q[rowStride] +
                           fx * fy * q[rowStride + 1];
    return static_cast<uint8_t>(value >> 14);
}

TEST(RotateGrid8, EverySampleFollowsTheBilinearRule) {
    std::mt19937 rng(9);
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE(trial);
        const int rowStride = 40 + int(rng() % 200);
        std::vector<uint8_t> pixels(size_t(rowStride) * 40);
        // Noise, and the two ends of the grey range (the largest sums).
        for (uint8_t& v : pixels)
            v = uint8_t(trial % 3 == 0 ? rng() % 256 : trial % 3 == 1 ? 255 : (rng() % 2) * 255);
        // The grids of the descriptors: either spacing, any angle.
        const float angle = float(rng() % 100000) / 100000.0f * 6.2831853f - 3.1415927f;
        const float step = trial % 2 ? 128.0f : 256.0f;
        const int stepX = int(step * std::cos(angle)), stepY = int(step * std::sin(angle));
        const int R = trial % 2 ? 6 : 10;
        const unsigned x0 = unsigned(128 * R - (7 * (stepX - stepY)) / 2);
        const unsigned y0 = unsigned(128 * R - (7 * (stepX + stepY)) / 2);
        const uint8_t* corner = pixels.data() + 5 * rowStride + 5;
        uint8_t out[64];
        rotateGrid8<true, 8>(corner, rowStride, stepX, stepY, x0, y0, out);
        for (int i = 0; i < 8; ++i)
            for (int k = 0; k < 8; ++k)
                ASSERT_EQ(out[8 * i + k], plainSample(corner, rowStride, stepX, stepY, x0, y0, i, k))
                    << "sample " << i << ", " << k;
    }
}

} // namespace
} // namespace orvanta::vision::tracking
