/*
 * Scores pairs of 8x8 patches from five integer totals: two sums, two sums of squares and a dot
 * product. patchNcc8x8 gathers them in one pass over strided rows. The staged route copies patches
 * into 64-byte blocks, quantises the blocks in place while recording their sums, then takes dot
 * products of one query with many blocks, so a block's sums can be reused. Both routes end in
 * patchNccFromSums, which is why equal totals give equal floats. Blocks must be quantised once,
 * before the dot products are taken.
 */
#include "vision/visualtracking/slam/patchcorrelation.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvanta::vision::tracking {

// Each variance is the sum of squared deviations from the mean, rounded down. The subtraction
// cannot go below zero, because 64 times the sum of squares is at least the square of the sum.
float patchNccFromSums(uint32_t sumA, uint32_t sumSquaresA, uint32_t sumB, uint32_t sumSquaresB, uint32_t dotProduct) {
    // Every product below fits in 32 bits for 5-bit values (sums of at most
    // 64 values of at most 31).
    const uint32_t varianceA = (64u * sumSquaresA - sumA * sumA) >> 6;
    const uint32_t varianceB = (64u * sumSquaresB - sumB * sumB) >> 6;
    // Taken signed because it can be negative; both terms stay at or below 64 * 64 * 961 =
    // 3936256.
    const int32_t covariance = static_cast<int32_t>(64u * dotProduct) - static_cast<int32_t>(sumA * sumB);
    // Squaring would lose the sign and let an inverted patch score like a match, so this test
    // comes first.
    if (covariance < 0)
        return 0.0f;
    const uint32_t c = static_cast<uint32_t>(covariance) >> 6;
    // The + 1 keeps the divisor above zero for flat patches and the score below 1. The largest c,
    // from half the pixels at 0 and half at 31, is 15376, and its square 236421376 still fits.
    return static_cast<float>(c * c) / static_cast<float>((varianceA + 1u) * (varianceB + 1u));
}

float patchNcc8x8Scalar(const uint8_t* a, int strideA, const uint8_t* b, int strideB) {
    uint32_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            const uint32_t qa = a[row * strideA + col] >> 3;
            const uint32_t qb = b[row * strideB + col] >> 3;
            sa += qa;
            sb += qb;
            saa += qa * qa;
            sbb += qb * qb;
            sab += qa * qb;
        }
    }
    return patchNccFromSums(sa, saa, sb, sbb, sab);
}

void copyPatch8x8(uint8_t* block, const uint8_t* source, int stride) {
    for (int row = 0; row < 8; ++row)
        std::memcpy(block + 8 * row, source + row * stride, 8);
}

void quantizePatches64Scalar(uint32_t* sums, uint8_t* blocks, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* block = blocks + 64 * static_cast<size_t>(i);
        uint32_t sum = 0, sumSquares = 0;
        for (int k = 0; k < 64; ++k) {
            // Quantising a block twice would shift it again, 255 to 31 to 3.
            block[k] = block[k] >> 3;
            sum += block[k];
            sumSquares += static_cast<uint32_t>(block[k]) * block[k];
        }
        sums[2 * i] = sum;
        sums[2 * i + 1] = sumSquares;
    }
}

void patchDotProducts64Scalar(uint32_t* products, const uint8_t* const* blocks, uint32_t count, const uint8_t* query) {
    for (uint32_t i = 0; i < count; ++i) {
        // Sixteen bits on purpose, to wrap as the vector lanes do. Quantised input stays far below
        // that: 8 * 961 = 7688 per partial sum.
        uint16_t partial[8] = {};
        for (int k = 0; k < 64; ++k)
            partial[k % 8] = static_cast<uint16_t>(partial[k % 8] + query[k] * blocks[i][k]);
        uint32_t total = 0;
        for (uint16_t p : partial)
            total += p;
        products[i] = total;
    }
}

#if defined(__SSE2__)

namespace {

uint32_t horizontalSum32(__m128i v) {
    // Swaps the 64-bit halves and adds, then swaps neighbours and adds: (1, 2, 3, 4) becomes (4,
    // 6, 4, 6), then 10 in each lane.
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Adds the eight 16-bit lanes (each taken unsigned) in 32 bits.
uint32_t horizontalSumU16(__m128i v) {
    // Interleaving with zero widens without sign, so a partial sum of 61448 is not read as
    // negative.
    const __m128i zero = _mm_setzero_si128();
    return horizontalSum32(_mm_add_epi32(_mm_unpacklo_epi16(v, zero), _mm_unpackhi_epi16(v, zero)));
}

// 16 bytes shifted right by 3, as bytes.
__m128i quantize16(__m128i v) { return _mm_and_si128(_mm_srli_epi16(v, 3), _mm_set1_epi8(0x1F)); }

// Eight 16-bit partial sums of the products of two 64-byte blocks, lane j
// holding positions k with k mod 8 = j, wrapping at 2^16.
__m128i dotPartials(const __m128i q[8], const uint8_t* block) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        // The low 16 bits hold a whole byte product, at most 65025, so only the additions can
        // wrap.
        acc = _mm_add_epi16(acc, _mm_mullo_epi16(q[2 * i], _mm_unpacklo_epi8(b, zero)));
        acc = _mm_add_epi16(acc, _mm_mullo_epi16(q[2 * i + 1], _mm_unpackhi_epi8(b, zero)));
    }
    return acc;
}

} // namespace

float patchNcc8x8(const uint8_t* a, int strideA, const uint8_t* b, int strideB) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero, squaresA = zero, squaresB = zero, cross = zero;
    for (int row = 0; row < 8; ++row) {
        // Loads just the 8 bytes of the row, at any alignment. quantize16 shifts 16-bit lanes, so
        // its mask must clear the bits that cross over from the neighbouring byte.
        const __m128i ra = quantize16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + row * strideA)));
        const __m128i rb = quantize16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + row * strideB)));
        // Row sums of a in the low half, of b in the high half.
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_unpacklo_epi64(ra, rb), zero));
        const __m128i wa = _mm_unpacklo_epi8(ra, zero);
        const __m128i wb = _mm_unpacklo_epi8(rb, zero);
        // Multiplies lanes and adds neighbouring pairs into 32 bits; the signed 16-bit inputs are
        // at most 31.
        squaresA = _mm_add_epi32(squaresA, _mm_madd_epi16(wa, wa));
        squaresB = _mm_add_epi32(squaresB, _mm_madd_epi16(wb, wb));
        cross = _mm_add_epi32(cross, _mm_madd_epi16(wa, wb));
    }
    const uint32_t sa = static_cast<uint32_t>(_mm_cvtsi128_si32(sums));
    const uint32_t sb = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    return patchNccFromSums(sa, horizontalSum32(squaresA), sb, horizontalSum32(squaresB), horizontalSum32(cross));
}

void quantizePatches64(uint32_t* sums, uint8_t* blocks, uint32_t count) {
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* block = blocks + 64 * static_cast<size_t>(i);
        __m128i sum = zero, squares = zero;
        for (int part = 0; part < 4; ++part) {
            __m128i* p = reinterpret_cast<__m128i*>(block + 16 * part);
            const __m128i q = quantize16(_mm_loadu_si128(p));
            _mm_storeu_si128(p, q);
            sum = _mm_add_epi64(sum, _mm_sad_epu8(q, zero));
            const __m128i lo = _mm_unpacklo_epi8(q, zero);
            const __m128i hi = _mm_unpackhi_epi8(q, zero);
            squares = _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
        }
        // The byte sums arrive as two totals, one per 64-bit half, and are joined here.
        sums[2 * i] = static_cast<uint32_t>(_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
        sums[2 * i + 1] = horizontalSum32(squares);
    }
}

void patchDotProducts64(uint32_t* products, const uint8_t* const* blocks, uint32_t count, const uint8_t* query) {
    if (count == 0)
        return;
    // The query stays in registers, widened to 16 bits.
    const __m128i zero = _mm_setzero_si128();
    // q[2 i] and q[2 i + 1] hold the low and high eight bytes of 16-byte part i, the order
    // dotPartials expects.
    __m128i q[8];
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(query + 16 * i));
        q[2 * i] = _mm_unpacklo_epi8(v, zero);
        q[2 * i + 1] = _mm_unpackhi_epi8(v, zero);
    }
    uint32_t i = 0;
    // Takes blocks in pairs and leaves at most one over: a count of 3 runs one pair, then block 2
    // alone.
    for (; i + 2 <= count; i += 2) {
        const __m128i first = dotPartials(q, blocks[i]);
        const __m128i second = dotPartials(q, blocks[i + 1]);
        products[i] = horizontalSumU16(first);
        products[i + 1] = horizontalSumU16(second);
    }
    if (i < count)
        products[i] = horizontalSumU16(dotPartials(q, blocks[i]));
}

#else

// Without SSE2 the same entry points forward to the scalar forms, so callers need no switch of
// their own.
float patchNcc8x8(const uint8_t* a, int strideA, const uint8_t* b, int strideB) {
    return patchNcc8x8Scalar(a, strideA, b, strideB);
}

void quantizePatches64(uint32_t* sums, uint8_t* blocks, uint32_t count) {
    quantizePatches64Scalar(sums, blocks, count);
}

void patchDotProducts64(uint32_t* products, const uint8_t* const* blocks, uint32_t count, const uint8_t* query) {
    patchDotProducts64Scalar(products, blocks, count, query);
}

#endif

} // namespace orvanta::vision::tracking
