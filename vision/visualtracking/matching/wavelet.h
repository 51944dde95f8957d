#pragma once

// Daubechies D4 wavelet transform in one and two dimensions, periodic at the
// borders. The two-dimensional transform leaves the usual pyramid layout: per
// level the low-low band at the top left, horizontal detail at the top right,
// vertical detail at the bottom left, diagonal detail at the bottom right.

namespace orvanta::vision::tracking {

enum WaveletDirection { kWaveletForward = 0, kWaveletInverse = 1 };

// out[i] = sum over j of taps[j] * in[(2i + j) mod n] for i < n / 2.
void applyFilter(float* out, const float* in, const float* taps, int n);

// One phase of the inverse: out[0] from in[n-2], in[n-1], in[0], in[1], then
// out[i] from in[2i-2 .. 2i+1].
void applyInverseFilter(float* out, const float* in, const float* taps, int n);

// One level in one dimension; the inverse needs a work area of n floats.
void dwt_level_op(float* out, const float* in, int n, float* work, int direction);

// One level over a width x height region. Forward reads buf and writes data;
// inverse reads buf and writes data too. work holds rowStride * colStride
// floats plus a one-dimensional area of max(width, height).
void dwt2dlevel_op(float* data, float* buf, int rowStride, int colStride, int width, int height, float* work,
                   int direction);

// Several levels. Forward: the input in buf (overwritten), coefficients out in
// data. Inverse: coefficients in buf (overwritten), the reconstruction in data.
void dwt2d_op_2(float* data, float* buf, int rowStride, int colStride, int width, int height, int levels, float* work,
                int direction);

// dwt2d_op_2 over a whole width x height array.
void dwt2d(float* data, float* buf, int width, int height, int levels, float* work, int direction);

} // namespace orvanta::vision::tracking
