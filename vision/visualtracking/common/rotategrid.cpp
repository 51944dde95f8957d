/*
 * Samples square grids of grey values around a pixel, turned and scaled, with bilinear
 * interpolation in 1/128-pixel fixed point. The angle-based entry points turn angle, spacing and
 * scale into a step vector, move from the key point to the top-left corner of a window of radius
 * R, and choose the start so that the grid is centred on the key point. The 8 x 8 grid then runs
 * through a 16-bit kernel with an SSE2 and a scalar branch, while the 16 x 16 and 18 x 18 grids
 * share one template using int coordinates. No image bounds are checked, so the caller must keep
 * the pixels read inside the image.
 */
#include "vision/visualtracking/common/rotategrid.h"

#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

namespace {

// Lane k of the output takes grid column 7 - k. The SSE2 branch repeats this table as a literal,
// so both must change together.
const uint16_t lArr[8] = {7, 6, 5, 4, 3, 2, 1, 0};

} // namespace

// Rows and lanes both run backwards: out[63] is the sample at (x0, y0) and out[0] the one at the
// opposite corner. Coordinates are 16 bits wide, so they must stay within 0 to 65535, which is
// just under 512 pixels, and the pixel offset from corner must also stay below 65536.
template <>
void rotateGrid8<true, 8>(const uint8_t* corner, int rowStride, int stepX, int stepY, unsigned x0, unsigned y0,
                          uint8_t out[64]) {
#if defined(__SSE2__)
    // The eight samples of a grid row in 16-bit lanes, which wrap as the
    // coordinates do; only the four pixels of each sample are read one by one.
    const __m128i lanes = _mm_setr_epi16(7, 6, 5, 4, 3, 2, 1, 0); // lArr
    // The low 16 bits of a product are the same for signed and unsigned factors, so negative steps
    // wrap just as the uint16_t casts of the scalar branch do.
    const __m128i laneX = _mm_mullo_epi16(lanes, _mm_set1_epi16(static_cast<int16_t>(stepY)));
    const __m128i laneY = _mm_mullo_epi16(lanes, _mm_set1_epi16(static_cast<int16_t>(stepX)));
    const __m128i stride = _mm_set1_epi16(static_cast<int16_t>(rowStride));
    const __m128i fraction = _mm_set1_epi16(127);
    const __m128i one = _mm_set1_epi16(128);
    const __m128i lowByte = _mm_set1_epi16(0xFF);
    for (int i = 0; i < 8; ++i) {
        const __m128i x = _mm_sub_epi16(_mm_set1_epi16(static_cast<int16_t>(x0 + (7 - i) * stepX)), laneX);
        const __m128i y = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(y0 + (7 - i) * stepY)), laneY);
        // The low 7 bits are the fraction between two pixels; the logical shift by 7 below gives
        // the whole pixel, treating the lane as unsigned.
        const __m128i fx = _mm_and_si128(x, fraction);
        const __m128i fy = _mm_and_si128(y, fraction);
        alignas(16) uint16_t offsets[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(offsets),
                        _mm_add_epi16(_mm_mullo_epi16(_mm_srli_epi16(y, 7), stride), _mm_srli_epi16(x, 7)));
        // Each lane: a pixel and its right neighbour, on the sample's row and the next.
        auto pair = [&](int k, int row) {
            // The right neighbour and the next row are read even when their weight is 0, so they
            // must be readable too.
            const uint8_t* q = corner + offsets[k] + row;
            return static_cast<int16_t>(q[0] | (q[1] << 8));
        };
        const __m128i top = _mm_setr_epi16(pair(0, 0), pair(1, 0), pair(2, 0), pair(3, 0), pair(4, 0), pair(5, 0),
                                           pair(6, 0), pair(7, 0));
        const __m128i bottom =
            _mm_setr_epi16(pair(0, rowStride), pair(1, rowStride), pair(2, rowStride), pair(3, rowStride),
                           pair(4, rowStride), pair(5, rowStride), pair(6, rowStride), pair(7, rowStride));
        // The logical shift returns the right neighbour as 0 to 255 even when the packed lane is
        // negative as a signed value.
        const __m128i q0 = _mm_and_si128(top, lowByte), q1 = _mm_srli_epi16(top, 8);
        const __m128i q2 = _mm_and_si128(bottom, lowByte), q3 = _mm_srli_epi16(bottom, 8);
        const __m128i gx = _mm_sub_epi16(one, fx), gy = _mm_sub_epi16(one, fy);
        // Weights up to 128 * 128 and pixels up to 255 fit the signed 16-bit
        // products; the sums fit 32 bits.
        const __m128i w00 = _mm_mullo_epi16(gx, gy), w10 = _mm_mullo_epi16(fx, gy);
        const __m128i w01 = _mm_mullo_epi16(gx, fy), w11 = _mm_mullo_epi16(fx, fy);
        // Interleaving weights and pixels lets each multiply-add form two of the four products of
        // one sample; the low half covers lanes 0 to 3, the high half lanes 4 to 7.
        const __m128i low = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(w00, w10), _mm_unpacklo_epi16(q0, q1)),
                                          _mm_madd_epi16(_mm_unpacklo_epi16(w01, w11), _mm_unpacklo_epi16(q2, q3)));
        const __m128i high = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(w00, w10), _mm_unpackhi_epi16(q0, q1)),
                                           _mm_madd_epi16(_mm_unpackhi_epi16(w01, w11), _mm_unpackhi_epi16(q2, q3)));
        // The four weights add up to 128 * 128 = 2^14, so the shift yields a truncated weighted
        // mean of at most 255 and neither saturating pack changes a value.
        const __m128i values = _mm_packs_epi32(_mm_srli_epi32(low, 14), _mm_srli_epi32(high, 14));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * i), _mm_packus_epi16(values, values));
    }
#else
    // Must give the same bytes as the SSE2 branch, including the 16-bit wrap of coordinates and
    // offset.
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
            // With fx = 64, fy = 0 and pixels 10 and 20, the sum is 8192 * 10 + 8192 * 20 =
            // 245760, and shifting by 14 gives 15.
            const unsigned value = (128 - fx) * (128 - fy) * q[0] + fx * (128 - fy) * q[1] +
                                   (128 - fx) * fy * q[rowStride] + fx * fy * q[rowStride + 1];
            out[8 * i + k] = static_cast<uint8_t>(value >> 14);
        }
    }
#endif
}

void rotateGrid(const uint8_t* pixel, int rowStride, float angle, int sampleSpacing, float scale, uint8_t out[64]) {
    VISION_ASSERT(sampleSpacing == 1 || sampleSpacing == 2);
    const double extent = static_cast<double>(scale * 8.0f) - 1.0;
    // At scale 1 the extent is 7 and R is 10 for spacing 2, halved to 5 for spacing 1.
    int R = static_cast<int>(std::ceil(std::sqrt(2.0) * extent));
    if (sampleSpacing == 1)
        R /= 2;
    const float step = static_cast<float>(sampleSpacing * 128) * scale;
    // The casts cut toward zero, so a step is a whole number of 1/128 pixels.
    const int stepX = static_cast<int>(step * cosf(angle));
    const int stepY = static_cast<int>(step * sinf(angle));
    const uint8_t* corner = pixel - R * (rowStride + 1);
    // Puts the grid's middle, index 3.5 both ways, on the key point at 128 * R. At angle 0,
    // spacing 1 and scale 1, stepX is 128, stepY 0 and R 5, so x0 = 640 - 448 = 192: the samples
    // run from 1.5 to 8.5 pixels, around 5.
    const unsigned x0 = static_cast<unsigned>(128 * R - (7 * (stepX - stepY)) / 2);
    const unsigned y0 = static_cast<unsigned>(128 * R - (7 * (stepX + stepY)) / 2);
    rotateGrid8<true, 8>(corner, rowStride, stepX, stepY, x0, y0, out);
}

namespace {

// Unlike rotateGrid8, this writes in forward order, with out[0] at (x0, y0), and does not narrow
// coordinates or offsets to 16 bits.
template <int N>
void sampleGrid(const uint8_t* corner, int rowStride, int stepX, int stepY, int x0, int y0, uint8_t* out) {
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) {
            const int x = x0 + c * stepX - r * stepY;
            const int y = y0 + c * stepY + r * stepX;
            // Mask and arithmetic shift agree below zero as well: x = -1 gives pixel -1 with
            // fraction 127, which is 1/128 left of the corner.
            const unsigned fx = static_cast<unsigned>(x) & 127u;
            const unsigned fy = static_cast<unsigned>(y) & 127u;
            // The row offset is widened before the multiplication, so a large stride does not
            // overflow int.
            const uint8_t* q = corner + static_cast<ptrdiff_t>(y >> 7) * rowStride + (x >> 7);
            const unsigned value = (128 - fx) * (128 - fy) * q[0] + fx * (128 - fy) * q[1] +
                                   (128 - fx) * fy * q[rowStride] + fx * fy * q[rowStride + 1];
            out[N * r + c] = static_cast<uint8_t>(value >> 14);
        }
    }
}

// The middle of the grid lies at index (N - 1) / 2, for example 7.5 for N = 16, hence the
// half-span subtracted from 128 * R.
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

// Takes steps and origin ready-made; centring and the spacing assertion happen only on the
// rotateGrid16 path.
void rotateGridBlocks(const uint8_t* corner, int rowStride, int stepX, int stepY, int x0, int y0, uint8_t out[256]) {
    sampleGrid<16>(corner, rowStride, stepX, stepY, x0, y0, out);
}

void rotateGridSamples18(const uint8_t* corner, int rowStride, int stepX, int stepY, int x0, int y0, uint8_t out[324]) {
    sampleGrid<18>(corner, rowStride, stepX, stepY, x0, y0, out);
}

// Spacing 1 halves the extent before rounding up. For n = 16 at scale 1, spacing 2 gives 15 *
// 1.414 = 21.2, so 22, and spacing 1 gives 10.6, so 11. rotateGridN builds its window from this
// value, so a border margin computed with it matches the sampling.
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
