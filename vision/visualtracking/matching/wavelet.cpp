/*
 * Turns a picture into wavelet coefficients and back by filtering rows, transposing, filtering
 * again and transposing back, so columns are also read as contiguous runs. The data, buffer and
 * work arrays must not overlap, since each step reads one while writing another. Forward starts
 * with the full picture and descends into the low-low quarter; inverse starts at the smallest
 * quarter and works outwards.
 */
#include "vision/visualtracking/matching/wavelet.h"

#include <cassert>
#include <cstring>

namespace orvanta::vision::tracking {

namespace {

constexpr float h0 = 0.48296291f;
constexpr float h1 = 0.83651630f;
constexpr float h2 = 0.22414387f;
constexpr float h3 = -0.12940952f;

constexpr float kLowPass[4] = {h0, h1, h2, h3};
// These taps sum to zero, so a flat stretch of input gives no detail.
constexpr float kHighPass[4] = {h3, -h2, h1, -h0};
// The inverse reads interleaved (low, high) pairs, so h2 and h0 weigh low values, h1 and h3 high
// ones. Together with the odd taps this is the transpose of the forward step, which undoes it
// because the filters are orthonormal.
constexpr float kInverseEven[4] = {h2, h1, h0, h3};
constexpr float kInverseOdd[4] = {h3, -h0, h1, -h2};

// Copies a rows x columns block from src (row stride srcStride) transposed
// into dst (row stride dstStride).
void transposeBlock(float* dst, int dstStride, const float* src, int srcStride, int rows, int columns) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            dst[static_cast<long>(c) * dstStride + r] = src[static_cast<long>(r) * srcStride + c];
}

void copyBlock(float* dst, const float* src, int stride, int width, int height) {
    for (int r = 0; r < height; ++r)
        std::memcpy(dst + static_cast<long>(r) * stride, src + static_cast<long>(r) * stride,
                    sizeof(float) * static_cast<size_t>(width));
}

} // namespace

void applyFilter(float* out, const float* in, const float* taps, int n) {
    assert(!(n & 1));
    for (int i = 0; i < n / 2; ++i) {
        // The modulo wraps at the border: for n = 8, i = 3 reads entries 6, 7, 0 and 1.
        float sum = taps[0] * in[(2 * i) % n];
        sum += taps[1] * in[(2 * i + 1) % n];
        sum += taps[2] * in[(2 * i + 2) % n];
        sum += taps[3] * in[(2 * i + 3) % n];
        out[i] = sum;
    }
}

void applyInverseFilter(float* out, const float* in, const float* taps, int n) {
    assert(!(n & 1));
    // The pair before the first is the last one, the counterpart of the forward wrap.
    float first = taps[0] * in[n - 2];
    first += taps[1] * in[n - 1];
    first += taps[2] * in[0];
    first += taps[3] * in[1];
    out[0] = first;
    for (int i = 1; i < n / 2; ++i) {
        float sum = taps[0] * in[2 * i - 2];
        sum += taps[1] * in[2 * i - 1];
        sum += taps[2] * in[2 * i];
        sum += taps[3] * in[2 * i + 1];
        out[i] = sum;
    }
}

void dwt_level_op(float* out, const float* in, int n, float* work, int direction) {
    if (direction == kWaveletForward) {
        applyFilter(out, in, kLowPass, n);
        applyFilter(out + n / 2, in, kHighPass, n);
        return;
    }
    assert(direction == kWaveletInverse && "0");
    assert(work && "workspace");
    for (int i = 0; i < n / 2; ++i) {
        // The output doubles as scratch for the interleaved pairs, so it must not be the input.
        out[2 * i] = in[i];
        out[2 * i + 1] = in[n / 2 + i];
    }
    applyInverseFilter(work, out, kInverseEven, n);
    applyInverseFilter(work + n / 2, out, kInverseOdd, n);
    for (int i = 0; i < n / 2; ++i) {
        out[2 * i] = work[i];
        out[2 * i + 1] = work[n / 2 + i];
    }
}

void dwt2dlevel_op(float* data, float* buf, int rowStride, int colStride, int width, int height, float* work,
                   int direction) {
    // The line area lies behind the full plane, because the plane holds the filtered rows and
    // later the filtered columns.
    float* lineWork = work + static_cast<long>(rowStride) * colStride;
    for (int r = 0; r < height; ++r)
        dwt_level_op(work + static_cast<long>(r) * rowStride, buf + static_cast<long>(r) * rowStride, width, lineWork,
                     direction);
    // The transposed block goes where nothing is still needed: forward, data already holds the
    // finished finer levels; inverse, buf still holds the detail bands of the outer levels.
    float* columns = direction == kWaveletForward ? buf : data;
    transposeBlock(columns, colStride, work, rowStride, height, width);
    for (int c = 0; c < width; ++c)
        dwt_level_op(work + static_cast<long>(c) * colStride, columns + static_cast<long>(c) * colStride, height,
                     lineWork, direction);
    transposeBlock(data, rowStride, work, colStride, width, height);
}

void dwt2d_op_2(float* data, float* buf, int rowStride, int colStride, int width, int height, int levels, float* work,
                int direction) {
    if (direction == kWaveletForward) {
        for (;;) {
            dwt2dlevel_op(data, buf, rowStride, colStride, width, height, work, direction);
            // The test comes after the work, so a level count of zero or less still does one
            // level.
            if (--levels <= 0)
                return;
            width /= 2;
            height /= 2;
            // The level above used buf as scratch, so the low-low band must be copied back as the
            // next input.
            copyBlock(buf, data, rowStride, width, height);
        }
    }
    assert(direction == kWaveletInverse && "0");
    if (levels > 1) {
        // The inner levels rebuild this level's low-low quarter in data; it then replaces the
        // coefficients in buf, next to the untouched detail bands.
        dwt2d_op_2(data, buf, rowStride, colStride, width / 2, height / 2, levels - 1, work, direction);
        copyBlock(buf, data, rowStride, width / 2, height / 2);
    }
    dwt2dlevel_op(data, buf, rowStride, colStride, width, height, work, direction);
}

void dwt2d(float* data, float* buf, int width, int height, int levels, float* work, int direction) {
    dwt2d_op_2(data, buf, width, height, width, height, levels, work, direction);
}

} // namespace orvanta::vision::tracking
