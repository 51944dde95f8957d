#include "vision/visualtracking/common/rotategrid.h"

#include <cmath>
#include <cstddef>

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

namespace {

const uint16_t lArr[8] = {7, 6, 5, 4, 3, 2, 1, 0};

} // namespace

template <>
void rotateGrid8<true, 8>(const uint8_t* corner, int rowStride, int stepX, int stepY, unsigned x0, unsigned y0,
                          uint8_t out[64]) {
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 8; ++k) {
            const int l = lArr[k];
            // 16-bit lanes: the window keeps every value in range.
            const uint16_t x = static_cast<uint16_t>(x0 + (7 - i) * stepX - l * stepY);
            const uint16_t y = static_cast<uint16_t>(y0 + (7 - i) * stepY + l * stepX);
            const unsigned X = x >> 7;
            const unsigned Y = y >> 7;
            const unsigned fx = x & 127u;
            const unsigned fy = y & 127u;
            const uint16_t offset = static_cast<uint16_t>(Y * rowStride + X);
            const uint8_t* q = corner + offset;
            const unsigned value = (128 - fx) * (128 - fy) * q[0] + fx * (128 - fy) * q[1] +
                                   (128 - fx) * fy * q[rowStride] + fx * fy * q[rowStride + 1];
            out[8 * i + k] = static_cast<uint8_t>(value >> 14);
        }
    }
}

void rotateGrid(const uint8_t* pixel, int rowStride, float angle, int sampleSpacing, float scale, uint8_t out[64]) {
    VISION_ASSERT(sampleSpacing == 1 || sampleSpacing == 2);
    const double extent = static_cast<double>(scale * 8.0f) - 1.0;
    int R = static_cast<int>(std::ceil(std::sqrt(2.0) * extent));
    if (sampleSpacing == 1)
        R /= 2;
    const float step = static_cast<float>(sampleSpacing * 128) * scale;
    const int stepX = static_cast<int>(step * cosf(angle));
    const int stepY = static_cast<int>(step * sinf(angle));
    const uint8_t* corner = pixel - R * (rowStride + 1);
    const unsigned x0 = static_cast<unsigned>(128 * R - (7 * (stepX - stepY)) / 2);
    const unsigned y0 = static_cast<unsigned>(128 * R - (7 * (stepX + stepY)) / 2);
    rotateGrid8<true, 8>(corner, rowStride, stepX, stepY, x0, y0, out);
}

namespace {

template <int N>
void sampleGrid(const uint8_t* corner, int rowStride, int stepX, int stepY, int x0, int y0, uint8_t* out) {
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) {
            const int x = x0 + c * stepX - r * stepY;
            const int y = y0 + c * stepY + r * stepX;
            const unsigned fx = static_cast<unsigned>(x) & 127u;
            const unsigned fy = static_cast<unsigned>(y) & 127u;
            const uint8_t* q = corner + static_cast<ptrdiff_t>(y >> 7) * rowStride + (x >> 7);
            const unsigned value = (128 - fx) * (128 - fy) * q[0] + fx * (128 - fy) * q[1] +
                                   (128 - fx) * fy * q[rowStride] + fx * fy * q[rowStride + 1];
            out[N * r + c] = static_cast<uint8_t>(value >> 14);
        }
    }
}

template <int N>
void rotateGridN(const uint8_t* pixel, int rowStride, float angle, int sampleSpacing, float scale, uint8_t* out) {
    VISION_ASSERT(sampleSpacing == 1 || sampleSpacing == 2);
    const int R = rotateGridRadius(N, sampleSpacing, scale);
    const float step = static_cast<float>(sampleSpacing * 128) * scale;
    const int stepX = static_cast<int>(step * cosf(angle));
    const int stepY = static_cast<int>(step * sinf(angle));
    const uint8_t* corner = pixel - static_cast<ptrdiff_t>(R) * (rowStride + 1);
    const int x0 = 128 * R - ((N - 1) * (stepX - stepY)) / 2;
    const int y0 = 128 * R - ((N - 1) * (stepX + stepY)) / 2;
    sampleGrid<N>(corner, rowStride, stepX, stepY, x0, y0, out);
}

} // namespace

void rotateGridBlocks(const uint8_t* corner, int rowStride, int stepX, int stepY, int x0, int y0, uint8_t out[256]) {
    sampleGrid<16>(corner, rowStride, stepX, stepY, x0, y0, out);
}

void rotateGridSamples18(const uint8_t* corner, int rowStride, int stepX, int stepY, int x0, int y0, uint8_t out[324]) {
    sampleGrid<18>(corner, rowStride, stepX, stepY, x0, y0, out);
}

int rotateGridRadius(int n, int sampleSpacing, float scale) {
    double extent = static_cast<double>(static_cast<float>(n) * scale) - 1.0;
    if (sampleSpacing == 1)
        extent *= 0.5;
    return static_cast<int>(std::ceil(extent * std::sqrt(2.0)));
}

void rotateGrid16(const uint8_t* pixel, int rowStride, float angle, int sampleSpacing, float scale, uint8_t out[256]) {
    rotateGridN<16>(pixel, rowStride, angle, sampleSpacing, scale, out);
}

void rotateGrid18(const uint8_t* pixel, int rowStride, float angle, int sampleSpacing, float scale, uint8_t out[324]) {
    rotateGridN<18>(pixel, rowStride, angle, sampleSpacing, scale, out);
}

} // namespace orvanta::vision::tracking
