/*
 * Converts a bi-planar 4:2:0 YCbCr frame to packed RGB or RGBA with SSE2 integers in 6-bit fixed
 * point. Both public functions check the frame size and run one shared loop, two rows by 16
 * columns per step. Each step scales its chroma once, adds it to both luma rows, clamps to bytes,
 * then interleaves and stores. No state passes between steps.
 */
#include "vision/imageprocess/arm/conversion.h"

#include <emmintrin.h>

#include <cassert>

namespace orvanta::imageprocessing {

namespace {

// Chroma terms of 8 Cb, Cr pairs in 16-bit lanes: 101 Cr', -12 Cb' - 30 Cr', 119 Cb'.
struct ChromaTerms {
    // Weights are scaled by 64. The largest sum, 119 * 127 = 15113 on top of a luma of 255 * 64 +
    // 32 = 16352, is 31465 and still fits a signed 16-bit lane.
    __m128i r, g, b;
};

inline ChromaTerms chromaTerms(const uint8_t* cbcr) {
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i bias = _mm_set1_epi16(128);
    __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cbcr));
    // Cb is the low byte of each little-endian lane and Cr the high byte; both are widened without
    // sign before the bias is taken off.
    __m128i cb = _mm_sub_epi16(_mm_and_si128(pairs, lowBytes), bias);
    __m128i cr = _mm_sub_epi16(_mm_srli_epi16(pairs, 8), bias);
    ChromaTerms t;
    t.r = _mm_mullo_epi16(cr, _mm_set1_epi16(101));
    t.g = _mm_add_epi16(_mm_mullo_epi16(cb, _mm_set1_epi16(-12)), _mm_mullo_epi16(cr, _mm_set1_epi16(-30)));
    t.b = _mm_mullo_epi16(cb, _mm_set1_epi16(119));
    return t;
}

// R, G, B of 16 pixels of one row sharing the 8 chroma pairs in t, one byte per lane.
struct Channels {
    __m128i r, g, b;
};

// Lane i of term serves pixels 2i and 2i + 1. The arithmetic shift keeps negative sums negative so
// that the unsigned pack clamps them to 0, and large ones to 255. Luma 100 with a term of 1010
// gives (6400 + 32 + 1010) >> 6 = 116.
inline __m128i combine(__m128i even, __m128i odd, __m128i term) {
    __m128i e = _mm_srai_epi16(_mm_add_epi16(even, term), 6);
    __m128i o = _mm_srai_epi16(_mm_add_epi16(odd, term), 6);
    return _mm_unpacklo_epi8(_mm_packus_epi16(e, e), _mm_packus_epi16(o, o));
}

inline Channels channels(const uint8_t* luma, const ChromaTerms& t) {
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i round = _mm_set1_epi16(32);
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma));
    __m128i even = _mm_add_epi16(_mm_slli_epi16(_mm_and_si128(y, lowBytes), 6), round);
    __m128i odd = _mm_add_epi16(_mm_slli_epi16(_mm_srli_epi16(y, 8), 6), round);
    return {combine(even, odd, t.r), combine(even, odd, t.g), combine(even, odd, t.b)};
}

// The four registers of 16 R, G, B, A pixels.
struct Interleaved {
    __m128i q[4];
};

inline Interleaved interleave(const Channels& c, __m128i fourth) {
    // Pairing bytes first lets the 16-bit unpack emit whole pixels in column order.
    __m128i rgLo = _mm_unpacklo_epi8(c.r, c.g);
    __m128i rgHi = _mm_unpackhi_epi8(c.r, c.g);
    __m128i baLo = _mm_unpacklo_epi8(c.b, fourth);
    __m128i baHi = _mm_unpackhi_epi8(c.b, fourth);
    return {{_mm_unpacklo_epi16(rgLo, baLo), _mm_unpackhi_epi16(rgLo, baLo), _mm_unpacklo_epi16(rgHi, baHi),
             _mm_unpackhi_epi16(rgHi, baHi)}};
}

inline void storeRgba(uint8_t* out, const Channels& c) {
    const Interleaved p = interleave(c, _mm_set1_epi8(char(0xFF)));
    for (int i = 0; i < 4; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), p.q[i]);
}

// Four 4-byte pixels to their first three bytes each, in the low 12 bytes.
inline __m128i dropFourthBytes(__m128i v) {
    const __m128i first = _mm_set1_epi64x(0x0000000000FFFFFFll);
    const __m128i second = _mm_set1_epi64x(0x0000FFFFFF000000ll);
    const __m128i lowLane = _mm_set_epi64x(0, -1);
    // In each 64-bit half, bytes 4 to 6 move down to 3 to 5; the upper half then drops 2 more
    // bytes, to 6 to 11.
    __m128i t = _mm_or_si128(_mm_and_si128(v, first), _mm_and_si128(_mm_srli_epi64(v, 8), second));
    return _mm_or_si128(_mm_and_si128(t, lowLane), _mm_srli_si128(_mm_andnot_si128(lowLane, t), 2));
}

inline void storeRgb(uint8_t* out, const Channels& c) {
    const Interleaved p = interleave(c, _mm_setzero_si128());
    const __m128i a = dropFourthBytes(p.q[0]);
    const __m128i b = dropFourthBytes(p.q[1]);
    const __m128i d = dropFourthBytes(p.q[2]);
    const __m128i e = dropFourthBytes(p.q[3]);
    // Four 12-byte groups fill exactly 48 bytes. The OR relies on bytes 12 to 15 of each group
    // being zero.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(d, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_or_si128(_mm_srli_si128(d, 8), _mm_slli_si128(e, 4)));
}

// Two rows per step, 16 columns (8 chroma pairs) at a time.
template <int OutBytes>
void convertFrame(uint8_t* dst, int dstStride, const uint8_t* yPlane, const uint8_t* cbcrPlane, int imgWidth,
                  int imgHeight, int srcStride) {
    for (int y = 0; y < imgHeight; y += 2) {
        const uint8_t* luma0 = yPlane + int64_t(y) * srcStride;
        const uint8_t* luma1 = luma0 + srcStride;
        const uint8_t* chroma = cbcrPlane + int64_t(y / 2) * srcStride;
        uint8_t* out0 = dst + int64_t(y) * dstStride;
        uint8_t* out1 = out0 + dstStride;
        for (int x = 0; x < imgWidth; x += 16) {
            // A two-byte chroma pair spans two columns, so x is also the byte offset into the
            // chroma row.
            ChromaTerms t = chromaTerms(chroma + x);
            Channels c0 = channels(luma0 + x, t);
            Channels c1 = channels(luma1 + x, t);
            if constexpr (OutBytes == 4) {
                storeRgba(out0 + 4 * x, c0);
                storeRgba(out1 + 4 * x, c1);
            } else {
                storeRgb(out0 + 3 * x, c0);
                storeRgb(out1 + 3 * x, c1);
            }
        }
    }
}

} // namespace

void convertYccIphoneFormatToRgb(uint8_t* dst, int dstStride, const uint8_t* yPlane, const uint8_t* cbcrPlane,
                                 int imgWidth, int imgHeight, int srcStride) {
    // The loop has no tail for a single row or leftover columns, so these sizes keep it inside the
    // planes.
    assert(!(imgHeight & 1));
    assert(!(imgWidth & 31));
    convertFrame<3>(dst, dstStride, yPlane, cbcrPlane, imgWidth, imgHeight, srcStride);
}

void convertYccIphoneFormatToRgba(uint8_t* dst, int dstStride, const uint8_t* yPlane, const uint8_t* cbcrPlane,
                                  int imgWidth, int imgHeight, int srcStride) {
    assert(!(imgHeight & 1));
    assert(!(imgWidth & 31));
    convertFrame<4>(dst, dstStride, yPlane, cbcrPlane, imgWidth, imgHeight, srcStride);
}

} // namespace orvanta::imageprocessing
