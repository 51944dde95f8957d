/*
 * Turns an image patch into 128 bytes in three steps: sampling a turned grid, finding a gradient
 * for each inner sample, and pooling the gradients into normalised cells. The gradient step has a
 * scalar and an SSE2 form, chosen at compile time for the normal path. Both fill the same
 * Gradients structure and share the pooling code, so they have to agree exactly in every value.
 * Arithmetic stays in integers until the final normalisation. Nothing is kept between calls.
 */
#include "vision/visualtracking/matching/hogdescriptor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vision/visualtracking/common/rotategrid.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvanta::vision::tracking {

namespace {

// Cells are 8 samples wide but start every 4, so neighbours overlap by half. Weights four places
// apart add up to 8 (1 + 7, 3 + 5), so a sample between two cells is shared out in full.
constexpr unsigned kTent[8] = {1, 3, 5, 7, 7, 5, 3, 1};
// Indexed by the three comparison bits built in the gradient step. Octants that follow each other
// differ in one comparison: index 1 gives octant 0 and index 5 gives octant 1.
constexpr uint8_t kOctant[8] = {7, 0, 4, 3, 6, 1, 5, 2};

} // namespace

namespace {

// Per interior sample (rows and columns 1 to 16, stored at [r - 1][c - 1]):
// the octant's table index, the magnitude and the share of 5 m that goes to
// the octant (the rest goes to the next one).
struct Gradients {
    uint8_t index[16][16];
    // At most 360: M = N = 255 gives P = 105. The share is at most 5 x 360 = 1800, so both fit 16
    // bits with room to spare.
    uint16_t magnitude[16][16];
    uint16_t share[16][16];
};

void gradientsScalar(const uint8_t samples[324], Gradients& g) {
    auto at = [samples](int r, int c) { return int(samples[18 * r + c]); };
    for (int r = 1; r <= 16; ++r) {
        for (int c = 1; c <= 16; ++c) {
            // r and c stop at 1 and 16, so the neighbours stay within rows and columns 0 to 17 of
            // the grid.
            const int right = at(r, c + 1), left = at(r, c - 1), down = at(r + 1, c), up = at(r - 1, c);
            const int adx = std::abs(right - left), ady = std::abs(down - up);
            const int M = std::max(adx, ady), N = std::min(adx, ady);
            // 53/128 is about 0.414, so M + P comes close to the Euclidean length without a square
            // root. Differences of 4 and 3 give P = 159 >> 7 = 1 and m = 5.
            const int P = (53 * N) >> 7;
            const int m = M + P;
            const int index = 4 * (ady >= adx) + 2 * (right > left) + (down > up);
            const int w = (kOctant[index] & 1) ? 12 * (N - P) : (17 * (256 * M - 181 * (M + P))) >> 8;
            g.index[r - 1][c - 1] = static_cast<uint8_t>(index);
            g.magnitude[r - 1][c - 1] = static_cast<uint16_t>(m);
            // The cap keeps the remainder 5 m - share from going below zero. With both differences
            // 100 in an odd octant, P = 41 and m = 141, so w = 12 x 59 = 708 while 5 m is 705.
            g.share[r - 1][c - 1] = static_cast<uint16_t>(std::min(w, 5 * m));
        }
    }
}

#if defined(__SSE2__)
// Sixteen samples of a row at a time in 16-bit lanes. The even-octant share
// 17 (256 M - 181 (M + P)) >> 8 is formed as (17 * 256 (75 M - 181 P)) >> 16:
// 75 M - 181 P lies in [0, 19125] since P <= 53 M / 128.
void gradientsSSE2(const uint8_t samples[324], Gradients& g) {
    const __m128i zero = _mm_setzero_si128();
    for (int r = 1; r <= 16; ++r) {
        const uint8_t* row = samples + 18 * r;
        // For centre columns 1 to 16, the left neighbours start at column 0 and the right ones at
        // column 2. The right load ends at column 17, the last of the row.
        const __m128i left8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
        const __m128i right8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2));
        const __m128i up8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row - 18 + 1));
        const __m128i down8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 18 + 1));
        __m128i indexHalves[2];
        for (int half = 0; half < 2; ++half) {
            // Differences of two bytes run from -255 to 255, so the bytes are widened to 16 bits
            // before subtracting. Half 0 holds columns 1 to 8 and half 1 columns 9 to 16.
            auto widen = [&](__m128i v) { return half ? _mm_unpackhi_epi8(v, zero) : _mm_unpacklo_epi8(v, zero); };
            const __m128i dx = _mm_sub_epi16(widen(right8), widen(left8));
            const __m128i dy = _mm_sub_epi16(widen(down8), widen(up8));
            const __m128i adx = _mm_max_epi16(dx, _mm_sub_epi16(zero, dx));
            const __m128i ady = _mm_max_epi16(dy, _mm_sub_epi16(zero, dy));
            const __m128i M = _mm_max_epi16(adx, ady);
            const __m128i N = _mm_min_epi16(adx, ady);
            const __m128i P = _mm_srli_epi16(_mm_mullo_epi16(N, _mm_set1_epi16(53)), 7);
            const __m128i m = _mm_add_epi16(M, P);
            // The comparison available is "greater than", so ady >= adx is formed as the inverse
            // of adx > ady. Ties must count as steep, as in the scalar form.
            const __m128i steep = _mm_xor_si128(_mm_cmpgt_epi16(adx, ady), _mm_set1_epi16(-1)); // ady >= adx
            const __m128i rightward = _mm_cmpgt_epi16(dx, zero);
            const __m128i downward = _mm_cmpgt_epi16(dy, zero);
            const __m128i index = _mm_or_si128(
                _mm_and_si128(steep, _mm_set1_epi16(4)),
                _mm_or_si128(_mm_and_si128(rightward, _mm_set1_epi16(2)), _mm_and_si128(downward, _mm_set1_epi16(1))));
            // Odd octants are the indices with an even number of set bits.
            const __m128i odd =
                _mm_xor_si128(_mm_xor_si128(steep, rightward), _mm_xor_si128(downward, _mm_set1_epi16(-1)));
            // Keeping the high 16 bits of the product is the shift by 16. M = 100 and P = 0 give
            // 7500 x 4352 >> 16 = 498, the same as the scalar form.
            const __m128i evenShare = _mm_mulhi_epu16(
                _mm_sub_epi16(_mm_mullo_epi16(M, _mm_set1_epi16(75)), _mm_mullo_epi16(P, _mm_set1_epi16(181))),
                _mm_set1_epi16(17 * 256));
            const __m128i oddShare = _mm_mullo_epi16(_mm_sub_epi16(N, P), _mm_set1_epi16(12));
            const __m128i w = _mm_or_si128(_mm_and_si128(odd, oddShare), _mm_andnot_si128(odd, evenShare));
            const __m128i share = _mm_min_epi16(w, _mm_mullo_epi16(m, _mm_set1_epi16(5)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&g.magnitude[r - 1][8 * half]), m);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&g.share[r - 1][8 * half]), share);
            indexHalves[half] = index;
        }
        // Indices are 0 to 7, so the saturating pack leaves them unchanged and restores the column
        // order.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(g.index[r - 1]), _mm_packus_epi16(indexHalves[0], indexHalves[1]));
    }
}
#endif

void descriptorFromGradients(const Gradients& g, uint8_t out[128]) {
    // 32-bit accumulators are exact: a bin gathers at most 64 x 5 x 49 x 360.
    uint32_t hist[16][9];
    // The ninth entry per cell takes the o + 1 part of octant 7, so the inner loop needs no wrap
    // test.
    std::memset(hist, 0, sizeof(hist));
    for (int cy = 0; cy < 4; ++cy) {
        for (int cx = 0; cx < 4; ++cx) {
            uint32_t* h = hist[4 * cy + cx];
            for (int i = 0; i < 8; ++i) {
                const int r = 4 * cy - 1 + i;
                // Cell row 0 covers samples -1 to 6 and cell row 3 covers 11 to 18. Positions
                // without a gradient are skipped, so outer cells gather from fewer samples.
                if (r < 1 || r > 16)
                    continue;
                for (int j = 0; j < 8; ++j) {
                    const int c = 4 * cx - 1 + j;
                    if (c < 1 || c > 16)
                        continue;
                    const uint32_t W = kTent[i] * kTent[j];
                    const uint32_t ws = W * g.share[r - 1][c - 1];
                    const int o = kOctant[g.index[r - 1][c - 1]];
                    h[o] += ws;
                    h[o + 1] += 5 * W * g.magnitude[r - 1][c - 1] - ws;
                }
            }
            // Bin 7 wraps onto bin 0.
            h[0] += h[8];
            h[8] = 0;
        }
    }
    // One bin can reach 5,644,800, and its square alone overflows 32 bits.
    uint64_t S = 0;
    for (int cell = 0; cell < 16; ++cell)
        for (int o = 0; o < 8; ++o)
            S += uint64_t(hist[cell][o]) * hist[cell][o];
    // A patch without gradients would otherwise divide by zero.
    if (S == 0) {
        std::memset(out, 0, 128);
        return;
    }
    // Scales the vector to length 256. A patch with its energy in one bin gives 256, which the
    // step through uint64_t turns into 0; converting such a double straight to a byte would be
    // undefined.
    const double factor = 256.0 / std::sqrt(static_cast<double>(S));
    for (int cell = 0; cell < 16; ++cell)
        for (int o = 0; o < 8; ++o)
            out[8 * cell + o] =
                static_cast<uint8_t>(static_cast<uint64_t>(factor * static_cast<double>(hist[cell][o])));
}

} // namespace

void computeHOGDescriptorFromSamplesScalar(const uint8_t samples[324], uint8_t out[128]) {
    Gradients g;
    gradientsScalar(samples, g);
    descriptorFromGradients(g, out);
}

void computeHOGDescriptorFromSamples(const uint8_t samples[324], uint8_t out[128]) {
    Gradients g;
#if defined(__SSE2__)
    gradientsSSE2(samples, g);
#else
    gradientsScalar(samples, g);
#endif
    descriptorFromGradients(g, out);
}

void computeHOGDescriptor(const uint8_t* pixel, int rowStride, float angle, float scale, uint8_t out[128]) {
    uint8_t samples[324];
    // Adds pi/8, half of a 45 degree octant. The sum is formed in double and rounded to float
    // once, since a different rounding could shift samples and change bytes.
    const float turned = static_cast<float>(static_cast<double>(angle) + 0.39269908169872414);
    rotateGrid18(pixel, rowStride, turned, 1, scale, samples);
    computeHOGDescriptorFromSamples(samples, out);
}

} // namespace orvanta::vision::tracking
