#pragma once

// Per-point kernels of the recognition and tracking loops. They take raw
// pointers, allocate nothing and do not check image borders: the caller keeps
// the point the stated margin away from every edge. Their arithmetic is exact
// as stated so that every platform gives the same bytes.

#include <cstdint>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::vision::tracking {

// Dot product of two 128-byte descriptors, modulo 65536 (trained thresholds
// were tuned against the wrapped value).
int histogramDotProduct(const uint8_t* a, const uint8_t* b);

// The best of three such dot products: the rows of a (three 128-byte
// descriptors one after the other) against b, each modulo 65536, the largest
// written to out. Eight 16-bit lanes per row on the vector unit; the sums
// agree with histogramDotProduct modulo 65536.
void dotProducts3x128Neon(const uint8_t* a, const uint8_t* b, uint16_t* out);
void dotProducts3x128Scalar(const uint8_t* a, const uint8_t* b, uint16_t* out);

// For each homogeneous point P (16-byte aligned, 4 floats) with observation
// (ox, oy): (u, v, q) = M P with the column-major 4x4 matrix; the mask is -1
// when (threshold q) q > (u - ox q)^2 + (v - oy q)^2, else 0.
void markProjectionInliers(const float* matrix, const float* points, const float* observations, int32_t* masks,
                           uint32_t count, float threshold);

// The same test, and the point must also lie in front of the camera (q > 0).
void markProjectionInliersInFront(const float* matrix, const float* points, const float* observations, int32_t* masks,
                                  uint32_t count, float threshold);

// The in-front test on points kept side by side (x, y, z of the points and x,
// y of their observations, each its own array, w = 1), fused with the
// selection: writes first + i, ascending, for every inlier i < count to out
// (room for count) and returns how many. The same inliers as
// markProjectionInliersInFront, bit for bit.
uint32_t selectProjectionInliersInFront(const float* matrix, const float* x, const float* y, const float* z,
                                        const float* ox, const float* oy, uint32_t count, float threshold,
                                        unsigned long first, unsigned long* out);

// Integer pixel positions of 3-D points: pose as four columns of four floats
// (rotation columns, translation), pixel = focal / Z (X, Y) + principal,
// truncated toward zero with saturation, NaN giving 0. Points are pointStride
// bytes apart and each record must hold 16 readable bytes.
void projectPointsToPixels(const float* pose, int32_t* pixels, const float* points, uint32_t count,
                           uint32_t pointStride, float focal, const float* principal);

// True when the centre is darker than its ring (margin 3).
bool isDarkCorner(const uint8_t* pixel, int stride);
bool isDarkCorner(const imageprocessing::ViewF<8>& view, imageprocessing::Point<int> point);

// Sum over 8 opposite pixel pairs of the difference times the offset (margin 3).
imageprocessing::Point<int> computeOrientationVector(const uint8_t* pixel, int stride);
imageprocessing::Point<int> computeOrientationVector(const imageprocessing::ViewF<8>& view,
                                                     imageprocessing::Point<int> point);

// atan2 of the orientation vector, radians, from +x towards +y (margin 3).
double computeOrientation(const uint8_t* pixel, int stride);

// Angle of the intensity centroid over the disc of radius 8 (margin 8).
// squaredLength receives mx^2 + my^2 modulo 2^32.
double computeOrientationByMoments(const uint8_t* pixel, int stride, int32_t& squaredLength);

// float to int32 as the vector unit converts: toward zero, saturating, NaN 0.
int32_t truncateToInt32Saturated(float value);

} // namespace orvanta::vision::tracking
