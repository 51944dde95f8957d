#include "vision/imageprocess/filter.h"

#include <emmintrin.h>

namespace orvanta::imageprocessing {

void halveImage8(const uint8_t* src, int srcStride, unsigned width, unsigned height, uint8_t* dst) {
    const unsigned outWidth = width / 2;
    const unsigned outHeight = height / 2;
    const __m128i evenMask = _mm_set1_epi16(0x00FF);
    for (unsigned y = 0; y < outHeight; ++y) {
        const uint8_t* r0 = src + int64_t(2 * y) * srcStride;
        const uint8_t* r1 = r0 + srcStride;
        uint8_t* out = dst + size_t(y) * outWidth;
        unsigned x = 0;
        // 16 outputs from 32 bytes of each row, then 8 from 16.
        for (; x + 16 <= outWidth; x += 16) {
            __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * x));
            __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * x + 16));
            __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * x));
            __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * x + 16));
            __m128i s0 = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a0, evenMask), _mm_srli_epi16(a0, 8)),
                                       _mm_add_epi16(_mm_and_si128(b0, evenMask), _mm_srli_epi16(b0, 8)));
            __m128i s1 = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a1, evenMask), _mm_srli_epi16(a1, 8)),
                                       _mm_add_epi16(_mm_and_si128(b1, evenMask), _mm_srli_epi16(b1, 8)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                             _mm_packus_epi16(_mm_srli_epi16(s0, 2), _mm_srli_epi16(s1, 2)));
        }
        for (; x + 8 <= outWidth; x += 8) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * x));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * x));
            __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, evenMask), _mm_srli_epi16(a, 8)),
                                      _mm_add_epi16(_mm_and_si128(b, evenMask), _mm_srli_epi16(b, 8)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(_mm_srli_epi16(s, 2), s));
        }
        for (; x < outWidth; ++x) {
            out[x] = uint8_t((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) >> 2);
        }
    }
}

}  // namespace orvanta::imageprocessing
