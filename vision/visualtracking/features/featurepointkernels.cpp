/*
 * Computes per-point quantities over raw arrays: wrapped descriptor dot products, reprojection
 * inlier decisions, pixel projection, a dark-corner decision on a ring and two patch orientations.
 * The scalar and vector inlier paths perform the same float operations in the same order, so a
 * wide loop can hand its last points to narrower code without changing an answer. Marking runs
 * through one template that writes a mask per point, while selection goes through a function
 * pointer and writes indices. That pointer, set on the first selection call, is the only state
 * kept between calls. Callers supply output room and image margins, as nothing here checks them.
 */
#include "vision/visualtracking/features/featurepointkernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvanta::vision::tracking {

using imageprocessing::Point;
using imageprocessing::ViewF;

namespace {

// First half of the radius-3 ring, clockwise from the top; each offset is
// paired with its opposite.
constexpr int kOrientationOffsets[8][2] = {{0, -3}, {1, -3}, {2, -2}, {3, -1}, {3, 0}, {3, 1}, {2, 2}, {1, 3}};

// Polarity test pairs in the order tested.
constexpr int kPolarityPairs[7][4] = {{3, 0, -3, 0},  {0, 3, 0, -3},  {2, 2, -2, -2}, {-2, 2, 2, -2},
                                      {3, 1, -3, -1}, {-3, 1, 3, -1}, {1, 3, -1, -3}};

// Half-widths of the moment disc per |dy|, 0 to 8.
constexpr int kDiscHalfWidth[9] = {8, 7, 7, 7, 6, 6, 5, 3, 0};

// (u, v, q) = c0 x + c1 y + c2 z + c3 w with the column-major 4x4 matrix,
// column by column, each product rounded before it is added (w = 1 adds c3
// exactly).
inline void transformByColumns(const float* m, float x, float y, float z, float w, float& u, float& v, float& q) {
    // Sums grow in the order x, y, z, w. Regrouping the terms would change the rounding and part
    // this code from the vector versions. The fourth row (m[3], m[7], m[11], m[15]) is not read.
    u = m[0] * x;
    v = m[1] * x;
    q = m[2] * x;
    u = u + m[4] * y;
    v = v + m[5] * y;
    q = q + m[6] * y;
    u = u + m[8] * z;
    v = v + m[9] * z;
    q = q + m[10] * z;
    u = u + m[12] * w;
    v = v + m[13] * w;
    q = q + m[14] * w;
}

// The projection test of one point: (threshold q) q > (u - ox q)^2 + (v - oy q)^2.
template <bool RequirePositiveDepth>
inline bool projectionInlier(const float* m, float x, float y, float z, float w, float ox, float oy, float threshold) {
    // This is the squared distance between (u / q, v / q) and the observation against threshold,
    // with both sides multiplied by q squared to avoid dividing. With u = 1, q = 2, ox = 0.4 and
    // no error in v, eu is 0.2 and e is 0.04; a threshold of 0.02 gives t = 0.08, an inlier, just
    // as 0.1 squared = 0.01 is below 0.02.
    float u, v, q;
    transformByColumns(m, x, y, z, w, u, v, q);
    const float eu = u - ox * q;
    const float ev = v - oy * q;
    const float e = eu * eu + ev * ev;
    // Multiplying by q twice, rather than by a precomputed square, fixes the rounding that the
    // vector code repeats. The sign of q is lost here, and q = 0 makes a finite bound zero, which
    // no error can be below.
    const float t = (threshold * q) * q;
    bool inlier = t > e;
    // Needed because the squared bound also accepts points with negative q.
    if constexpr (RequirePositiveDepth)
        inlier = inlier && q > 0.0f;
    // A NaN in u, v, q or the observation makes the comparison false, so such a point counts as an
    // outlier.
    return inlier;
}

#if defined(__SSE2__)
// The projection test of four points on the vector unit: every lane makes the
// scalar test's operations in the same order, so the answers are the same bit
// for bit.
class ProjectionTest4 {
public:
    // Each coefficient is spread over four lanes once, so the loop over points only reads
    // registers or memory already prepared. The indices left out are those of the unused fourth
    // row.
    ProjectionTest4(const float* m, float threshold)
        : c0(_mm_set1_ps(m[0])), c1(_mm_set1_ps(m[1])), c2(_mm_set1_ps(m[2])), c4(_mm_set1_ps(m[4])),
          c5(_mm_set1_ps(m[5])), c6(_mm_set1_ps(m[6])), c8(_mm_set1_ps(m[8])), c9(_mm_set1_ps(m[9])),
          c10(_mm_set1_ps(m[10])), c12(_mm_set1_ps(m[12])), c13(_mm_set1_ps(m[13])), c14(_mm_set1_ps(m[14])),
          limit(_mm_set1_ps(threshold)) {}

    // All bits of a lane set for an inlier.
    template <bool RequirePositiveDepth>
    __m128 inliers(__m128 x, __m128 y, __m128 z, __m128 w, __m128 ox, __m128 oy) const {
        // Keep these steps in line with transformByColumns and projectionInlier: a reordered sum
        // here would make a point's answer depend on whether it fell into a wide step or the tail.
        __m128 u = _mm_mul_ps(c0, x);
        __m128 v = _mm_mul_ps(c1, x);
        __m128 q = _mm_mul_ps(c2, x);
        u = _mm_add_ps(u, _mm_mul_ps(c4, y));
        v = _mm_add_ps(v, _mm_mul_ps(c5, y));
        q = _mm_add_ps(q, _mm_mul_ps(c6, y));
        u = _mm_add_ps(u, _mm_mul_ps(c8, z));
        v = _mm_add_ps(v, _mm_mul_ps(c9, z));
        q = _mm_add_ps(q, _mm_mul_ps(c10, z));
        u = _mm_add_ps(u, _mm_mul_ps(c12, w));
        v = _mm_add_ps(v, _mm_mul_ps(c13, w));
        q = _mm_add_ps(q, _mm_mul_ps(c14, w));
        const __m128 eu = _mm_sub_ps(u, _mm_mul_ps(ox, q));
        const __m128 ev = _mm_sub_ps(v, _mm_mul_ps(oy, q));
        const __m128 e = _mm_add_ps(_mm_mul_ps(eu, eu), _mm_mul_ps(ev, ev));
        const __m128 t = _mm_mul_ps(_mm_mul_ps(limit, q), q);
        // An ordered comparison: a lane holding NaN yields zero bits, matching the scalar result
        // of false.
        __m128 inlier = _mm_cmpgt_ps(t, e);
        if constexpr (RequirePositiveDepth)
            inlier = _mm_and_ps(inlier, _mm_cmpgt_ps(q, _mm_setzero_ps()));
        return inlier;
    }

private:
    __m128 c0, c1, c2, c4, c5, c6, c8, c9, c10, c12, c13, c14, limit;
};
#endif

// Takes interleaved input, four floats per point and two per observation, and writes exactly count
// masks. With SSE2 and count = 37, nine wide steps cover 36 points and the scalar loop does the
// last one.
template <bool RequirePositiveDepth>
void markInliers(const float* m, const float* points, const float* observations, int32_t* masks, uint32_t count,
                 float threshold) {
    uint32_t i = 0;
#if defined(__SSE2__)
    const ProjectionTest4 test(m, threshold);
    for (; i + 4 <= count; i += 4) {
        // Unaligned loads, so the vector path itself does not depend on the alignment of the
        // arrays.
        __m128 x = _mm_loadu_ps(points + 4 * size_t(i));
        __m128 y = _mm_loadu_ps(points + 4 * size_t(i) + 4);
        __m128 z = _mm_loadu_ps(points + 4 * size_t(i) + 8);
        __m128 w = _mm_loadu_ps(points + 4 * size_t(i) + 12);
        // Turns four x y z w records into one register per coordinate, the layout that inliers
        // expects.
        _MM_TRANSPOSE4_PS(x, y, z, w);
        const __m128 o01 = _mm_loadu_ps(observations + 2 * size_t(i));
        const __m128 o23 = _mm_loadu_ps(observations + 2 * size_t(i) + 4);
        // The two registers hold ox0 oy0 ox1 oy1 and ox2 oy2 ox3 oy3; picking the even elements
        // gives the four ox and picking the odd ones the four oy, in point order.
        const __m128 ox = _mm_shuffle_ps(o01, o23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 oy = _mm_shuffle_ps(o01, o23, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 inlier = test.inliers<RequirePositiveDepth>(x, y, z, w, ox, oy);
        // A lane with all bits set reads as the integer -1 and a clear lane as 0, so the
        // comparison result is stored directly as the mask.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(masks + i), _mm_castps_si128(inlier));
    }
#endif
    // Handles the up to three points left over, or all of them in a build without SSE2.
    for (; i < count; ++i) {
        const float* p = points + 4 * i;
        masks[i] = projectionInlier<RequirePositiveDepth>(m, p[0], p[1], p[2], p[3], observations[2 * i],
                                                          observations[2 * i + 1], threshold)
                       ? -1
                       : 0;
    }
}

// Offsets are relative to the given pixel and may be negative, so the pointer must lie far enough
// inside the image for the largest offset used.
inline int pixelAt(const uint8_t* pixel, int stride, int dx, int dy) { return pixel[dy * stride + dx]; }

} // namespace

int histogramDotProduct(const uint8_t* a, const uint8_t* b) {
    // The exact sum fits 32 bits; its low 16 bits equal the wrapped lane sums.
    uint32_t sum = 0;
    for (int i = 0; i < 128; ++i)
        sum += uint32_t(a[i]) * uint32_t(b[i]);
    // The result lies in 0 to 65535 and is never negative as an int. An exact sum of 70,000 comes
    // back as 4,464.
    return int(uint16_t(sum));
}

void dotProducts3x128Scalar(const uint8_t* a, const uint8_t* b, uint16_t* out) {
    // Zero works as the starting value because no wrapped sum is below it. Each row is reduced
    // before the comparison, so a row with exact sum 65,536 counts as 0 and loses to a row with
    // sum 1.
    int best = 0;
    for (int row = 0; row < 3; ++row)
        best = std::max(best, histogramDotProduct(a + 128 * row, b));
    *out = uint16_t(best);
}

void dotProducts3x128Neon(const uint8_t* a, const uint8_t* b, uint16_t* out) {
#if defined(__SSE2__)
    // In SSE2 builds this body does the work; other builds forward to the scalar version, which
    // gives the same result.
    const __m128i zero = _mm_setzero_si128();
    __m128i sums[3] = {zero, zero, zero};
    for (int i = 0; i < 128; i += 16) {
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        // Interleaving with zero widens the bytes as unsigned values. Sign extension would turn
        // 200 into -56 and spoil the products.
        const __m128i bLow = _mm_unpacklo_epi8(vb, zero), bHigh = _mm_unpackhi_epi8(vb, zero);
        for (int row = 0; row < 3; ++row) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 128 * row + i));
            // Products of two bytes need 16 bits; the low halves wrap like the sums.
            const __m128i low = _mm_mullo_epi16(_mm_unpacklo_epi8(va, zero), bLow);
            const __m128i high = _mm_mullo_epi16(_mm_unpackhi_epi8(va, zero), bHigh);
            // Lanes may overflow at any step: addition modulo 65536 gives the same remainder
            // whatever the grouping, so the final fold still matches the scalar sum.
            sums[row] = _mm_add_epi16(sums[row], _mm_add_epi16(low, high));
        }
    }
    uint16_t best = 0;
    for (int row = 0; row < 3; ++row) {
        __m128i s = sums[row];
        // Folds eight lanes into lane 0 by adding the upper half to the lower, then doing so again
        // for four and for two lanes. The other lanes end up with partial sums that are not used.
        s = _mm_add_epi16(s, _mm_srli_si128(s, 8));
        s = _mm_add_epi16(s, _mm_srli_si128(s, 4));
        s = _mm_add_epi16(s, _mm_srli_si128(s, 2));
        // The cast drops the neighbouring lane from the 32-bit value and makes the comparison
        // unsigned, so sums from 32768 up rank above smaller ones.
        best = std::max(best, uint16_t(_mm_cvtsi128_si32(s)));
    }
    *out = best;
#else
    dotProducts3x128Scalar(a, b, out);
#endif
}

void markProjectionInliers(const float* matrix, const float* points, const float* observations, int32_t* masks,
                           uint32_t count, float threshold) {
    markInliers<false>(matrix, points, observations, masks, count, threshold);
}

void markProjectionInliersInFront(const float* matrix, const float* points, const float* observations, int32_t* masks,
                                  uint32_t count, float threshold) {
    markInliers<true>(matrix, points, observations, masks, count, threshold);
}

namespace {

// Also the fallback without SSE2, where the scalar loop takes every point. The index i is local to
// the arrays passed in; first shifts it to the caller's numbering.
uint32_t selectProjectionInliersInFrontSse2(const float* m, const float* x, const float* y, const float* z,
                                            const float* ox, const float* oy, uint32_t count, float threshold,
                                            unsigned long first, unsigned long* out) {
    uint32_t written = 0;
    uint32_t i = 0;
#if defined(__SSE2__)
    // The arrays side by side need no transposition; w = 1 multiplies exactly.
    const ProjectionTest4 test(m, threshold);
    const __m128 one = _mm_set1_ps(1.0f);
    for (; i + 4 <= count; i += 4) {
        // Collects the top bit of each lane, so bit k answers for point i + k.
        const int mask =
            _mm_movemask_ps(test.inliers<true>(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i), _mm_loadu_ps(z + i), one,
                                               _mm_loadu_ps(ox + i), _mm_loadu_ps(oy + i)));
        // Written always, kept by advancing only on an inlier.
        for (uint32_t k = 0; k < 4; ++k) {
            // Avoids a branch per point. With mask binary 1010, index 0 is stored and overwritten
            // by 1, which is kept, then 2 is overwritten by 3. The slot written is at most i + k,
            // so stores stay within count entries, but entries beyond the returned number may hold
            // leftovers.
            out[written] = first + i + k;
            written += uint32_t(mask >> k) & 1u;
        }
    }
#endif
    for (; i < count; ++i) {
        out[written] = first + i;
        written += projectionInlier<true>(m, x[i], y[i], z[i], 1.0f, ox[i], oy[i], threshold) ? 1u : 0u;
    }
    return written;
}

#if defined(__x86_64__)
// Eight points at a time where the processor has AVX2: each lane makes the
// four-lane test's operations in the same order (no fused multiply-add), so
// the inliers are the same.
__attribute__((target("avx2"))) uint32_t selectProjectionInliersInFrontAvx2(const float* m, const float* x,
                                                                            const float* y, const float* z,
                                                                            const float* ox, const float* oy,
                                                                            uint32_t count, float threshold,
                                                                            unsigned long first, unsigned long* out) {
    // The target attribute lets this one function use AVX2 instructions in a build for a lesser
    // processor, so it may only be called after the check in selectInliersKernel.
    const __m256 c0 = _mm256_set1_ps(m[0]), c1 = _mm256_set1_ps(m[1]), c2 = _mm256_set1_ps(m[2]);
    const __m256 c4 = _mm256_set1_ps(m[4]), c5 = _mm256_set1_ps(m[5]), c6 = _mm256_set1_ps(m[6]);
    const __m256 c8 = _mm256_set1_ps(m[8]), c9 = _mm256_set1_ps(m[9]), c10 = _mm256_set1_ps(m[10]);
    const __m256 c12 = _mm256_set1_ps(m[12]), c13 = _mm256_set1_ps(m[13]), c14 = _mm256_set1_ps(m[14]);
    const __m256 limit = _mm256_set1_ps(threshold);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 zero = _mm256_setzero_ps();
    uint32_t written = 0;
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 px = _mm256_loadu_ps(x + i), py = _mm256_loadu_ps(y + i), pz = _mm256_loadu_ps(z + i);
        __m256 u = _mm256_mul_ps(c0, px);
        __m256 v = _mm256_mul_ps(c1, px);
        __m256 q = _mm256_mul_ps(c2, px);
        u = _mm256_add_ps(u, _mm256_mul_ps(c4, py));
        v = _mm256_add_ps(v, _mm256_mul_ps(c5, py));
        q = _mm256_add_ps(q, _mm256_mul_ps(c6, py));
        u = _mm256_add_ps(u, _mm256_mul_ps(c8, pz));
        v = _mm256_add_ps(v, _mm256_mul_ps(c9, pz));
        q = _mm256_add_ps(q, _mm256_mul_ps(c10, pz));
        u = _mm256_add_ps(u, _mm256_mul_ps(c12, one));
        v = _mm256_add_ps(v, _mm256_mul_ps(c13, one));
        q = _mm256_add_ps(q, _mm256_mul_ps(c14, one));
        const __m256 eu = _mm256_sub_ps(u, _mm256_mul_ps(_mm256_loadu_ps(ox + i), q));
        const __m256 ev = _mm256_sub_ps(v, _mm256_mul_ps(_mm256_loadu_ps(oy + i), q));
        const __m256 e = _mm256_add_ps(_mm256_mul_ps(eu, eu), _mm256_mul_ps(ev, ev));
        const __m256 t = _mm256_mul_ps(_mm256_mul_ps(limit, q), q);
        // Both comparisons are ordered and give false on NaN, as the scalar ones do.
        const __m256 inlier = _mm256_and_ps(_mm256_cmp_ps(t, e, _CMP_GT_OQ), _mm256_cmp_ps(q, zero, _CMP_GT_OQ));
        const int mask = _mm256_movemask_ps(inlier);
        // Most points of most hypotheses are outliers: eight without an
        // inlier write nothing.
        if (mask == 0)
            continue;
        for (uint32_t k = 0; k < 8; ++k) {
            out[written] = first + i + k;
            written += uint32_t(mask >> k) & 1u;
        }
    }
    // Passes on the up to seven remaining points. Moving the inputs and first by i keeps the
    // numbering, and out + written continues the list without a gap. For count = 15 the split is
    // eight here, then four, then three one by one.
    return written + selectProjectionInliersInFrontSse2(m, x + i, y + i, z + i, ox + i, oy + i, count - i, threshold,
                                                        first + i, out + written);
}
#endif

using SelectInliersKernel = uint32_t (*)(const float*, const float*, const float*, const float*, const float*,
                                         const float*, uint32_t, float, unsigned long, unsigned long*);

// Chosen on first use rather than by the loader, which would run the choice
// before sanitizers and other start-up code are ready.
SelectInliersKernel selectInliersKernel() {
    // A function-local static is initialised once even when several threads make the first call
    // together; later calls just return the pointer.
    static const SelectInliersKernel kernel = [] {
#if defined(__x86_64__)
        // Fills in the processor data that the next query reads, which matters if the first call
        // comes during static initialisation.
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2"))
            return &selectProjectionInliersInFrontAvx2;
#endif
        return &selectProjectionInliersInFrontSse2;
    }();
    return kernel;
}

} // namespace

uint32_t selectProjectionInliersInFront(const float* m, const float* x, const float* y, const float* z, const float* ox,
                                        const float* oy, uint32_t count, float threshold, unsigned long first,
                                        unsigned long* out) {
    // With count = 0 no loop runs, so nothing is written to out and the result is 0.
    return selectInliersKernel()(m, x, y, z, ox, oy, count, threshold, first, out);
}

int32_t truncateToInt32Saturated(float value) {
    // NaN must be caught first: it fails both range comparisons and would reach the cast, where
    // the conversion is undefined.
    if (std::isnan(value))
        return 0;
    // The bound is 2 to the power 31, which a float holds exactly, whereas INT32_MAX would round
    // up to it. The largest float below it, 2147483520, still converts directly.
    if (value >= 2147483648.0f)
        return INT32_MAX;
    if (value <= -2147483648.0f)
        return INT32_MIN;
    return int32_t(value);
}

void projectPointsToPixels(const float* pose, int32_t* pixels, const float* points, uint32_t count,
                           uint32_t pointStride, float focal, const float* principal) {
    // The stride is in bytes, so the walk uses a byte pointer and lets records carry other data
    // after the coordinates.
    const uint8_t* record = reinterpret_cast<const uint8_t*>(points);
    for (uint32_t i = 0; i < count; ++i, record += pointStride) {
        const float* p = reinterpret_cast<const float*>(record);
        float X, Y, Z;
        transformByColumns(pose, p[0], p[1], p[2], 1.0f, X, Y, Z);
        // The quotient is formed once and then multiplied, which sets the rounding. With focal
        // 500, Z = 2, X = 0.1 and principal 320, k is 250 and the pixel is 345. Z = 0 is not
        // excluded: k becomes infinite, and the conversion turns the result into a limit or, for
        // NaN, 0. Negative Z is projected like any other.
        const float k = focal / Z;
        pixels[2 * i] = truncateToInt32Saturated(k * X + principal[0]);
        pixels[2 * i + 1] = truncateToInt32Saturated(k * Y + principal[1]);
    }
}

bool isDarkCorner(const uint8_t* pixel, int stride) {
    // Looks at opposite ring pixels in pairs. Two brighter ones settle it as true, two that are
    // not brighter as false, and a mixed pair passes the decision on. Equal brightness counts as
    // not brighter, so a flat patch gives false at the first pair.
    const int c = *pixel;
    for (const auto& pair : kPolarityPairs) {
        const bool first = pixelAt(pixel, stride, pair[0], pair[1]) > c;
        const bool second = pixelAt(pixel, stride, pair[2], pair[3]) > c;
        if (first && second)
            return true;
        if (!first && !second)
            return false;
    }
    // Reached only when all seven pairs were mixed; this single pixel then decides, without its
    // opposite at (1, -3).
    return pixelAt(pixel, stride, -1, 3) > c;
}

bool isDarkCorner(const ViewF<8>& view, Point<int> point) {
    // Widening the row first keeps the offset from overflowing int in a large image.
    return isDarkCorner(view.data() + int64_t(point.y) * view.stride() + point.x, view.stride());
}

Point<int> computeOrientationVector(const uint8_t* pixel, int stride) {
    // Taking differences of opposite pixels cancels uniform brightness, and the vector points
    // towards the brighter side. If (3, 0) exceeds (-3, 0) by 10, gx gains 30. The offsets sum to
    // 15 in magnitude per axis, so each component stays within 3825 either way.
    int gx = 0;
    int gy = 0;
    for (const auto& o : kOrientationOffsets) {
        const int d = pixelAt(pixel, stride, o[0], o[1]) - pixelAt(pixel, stride, -o[0], -o[1]);
        gx += d * o[0];
        gy += d * o[1];
    }
    return {gx, gy};
}

Point<int> computeOrientationVector(const ViewF<8>& view, Point<int> point) {
    return computeOrientationVector(view.data() + int64_t(point.y) * view.stride() + point.x, view.stride());
}

double computeOrientation(const uint8_t* pixel, int stride) {
    const Point<int> g = computeOrientationVector(pixel, stride);
    // A flat patch gives (0, 0), for which atan2 returns 0 rather than failing.
    return std::atan2(double(g.y), double(g.x));
}

double computeOrientationByMoments(const uint8_t* pixel, int stride, int32_t& squaredLength) {
    // The disc is symmetric, so uniform brightness cancels without subtracting a mean. The widest
    // row has 17 pixels and the outermost rows have one each. Neither moment can exceed 330 * 255
    // = 84,150 in magnitude, well inside 32 bits.
    int32_t mx = 0;
    int32_t my = 0;
    for (int dy = -8; dy <= 8; ++dy) {
        const int h = kDiscHalfWidth[std::abs(dy)];
        for (int dx = -h; dx <= h; ++dx) {
            const int v = pixelAt(pixel, stride, dx, dy);
            mx += dx * v;
            my += dy * v;
        }
    }
    // The square of 84,150 is already above 7 * 10^9, so the products are widened before
    // multiplying.
    const int64_t length = int64_t(mx) * mx + int64_t(my) * my;
    // Only the low 32 bits are kept, so a strong gradient can give a small or even negative value.
    // The angle is computed from the unwrapped moments.
    squaredLength = int32_t(uint32_t(uint64_t(length)));
    return std::atan2(double(my), double(mx));
}

} // namespace orvanta::vision::tracking
