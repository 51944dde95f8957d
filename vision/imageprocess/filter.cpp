/*
 * Smooths images and computes Sobel gradients and half-size reductions. Outside the halving,
 * pixels beyond the border repeat the nearest edge pixel. Blur requests are routed by size and
 * format: a shift-based 3 x 3 path, a running-sum box for 8-bit images, or the general convolution
 * with a kernel of ones. The make functions allocate the result and hand its buffer and stride to
 * the copy functions, which write into memory supplied by the caller.
 */
#include "vision/imageprocess/filter.h"

#include <emmintrin.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "vision/imageprocess/clone.h"

namespace orvanta::imageprocessing {

const int32_t kOnes3x3[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
// The weights add up to 159, so a factor of 159 keeps flat areas unchanged.
const int32_t kGaussian5x5[25] = {2, 4, 5, 4, 2, 4, 9, 12, 9, 4, 5, 12, 15, 12, 5, 4, 9, 12, 9, 4, 2, 4, 5, 4, 2};

namespace {

// Needs n of at least 1. With n = 5, index -1 becomes 0 and index 5 becomes 4.
inline int clampIndex(int64_t i, int64_t n) { return int(i < 0 ? 0 : (i >= n ? n - 1 : i)); }

// Expects a positive factor. Clamping before the division keeps the rounded quotient within a
// byte; with factor 9, a sum of 13 gives 17 / 9 = 1 and 14 gives 18 / 9 = 2.
inline uint8_t convolutionResult(int64_t sum, int32_t factor) {
    if (sum >= int64_t(factor) * 255)
        return 255;
    if (sum <= 0)
        return 0;
    return uint8_t((sum + factor / 2) / factor);
}

// N x N convolution of every byte channel with edge replication.
void convolve(uint8_t* pDataOut, int outStride, const ViewF<0>& in, const int32_t* kernel, int32_t factor, int n) {
    const int r = n / 2;
    const int w = int(in.width());
    const int h = int(in.height());
    const int bpp = in.bytespp();
    std::vector<const uint8_t*> rows(n);
    std::vector<int> columns(size_t(w) * n); // byte offset of each tap's pixel
    // Clamping columns once here keeps border tests out of the inner loop. For w = 4, n = 3 and 3
    // bytes per pixel, x = 0 gets offsets 0, 0, 3.
    for (int x = 0; x < w; ++x)
        for (int k = 0; k < n; ++k)
            columns[size_t(x) * n + k] = clampIndex(int64_t(x) + k - r, w) * bpp;
    for (int y = 0; y < h; ++y) {
        for (int k = 0; k < n; ++k)
            rows[k] = in.row(clampIndex(int64_t(y) + k - r, h));
        uint8_t* out = pDataOut + int64_t(y) * outStride;
        for (int x = 0; x < w; ++x) {
            const int* cols = &columns[size_t(x) * n];
            for (int c = 0; c < bpp; ++c) {
                int64_t sum = 0;
                for (int ky = 0; ky < n; ++ky) {
                    // Starting the row at channel c lets the same pixel offsets serve each
                    // channel.
                    const uint8_t* row = rows[ky] + c;
                    const int32_t* weights = kernel + ky * n;
                    for (int kx = 0; kx < n; ++kx)
                        sum += int64_t(weights[kx]) * row[cols[kx]];
                }
                out[size_t(x) * bpp + c] = convolutionResult(sum, factor);
            }
        }
    }
}

SharedImage<0, 0> sameShape(const ViewF<0>& image) { return SharedImage<0, 0>(image.dimensions(), image.format()); }

} // namespace

void copyFiltered3(uint8_t* pDataOut, int outStride, const ViewF<0>& in, const int32_t* kernel, int32_t factor) {
    // The output must not be the input, because later pixels still need unfiltered neighbours.
    // One-bit images are excluded since the loop addresses whole bytes.
    assert(pDataOut && pDataOut != in.data() && in.format() != 1);
    convolve(pDataOut, outStride, in, kernel, factor, 3);
}

void copyFiltered5(uint8_t* pDataOut, int outStride, const ViewF<0>& in, const int32_t* kernel, int32_t factor) {
    assert(pDataOut && pDataOut != in.data() && in.format() != 1);
    convolve(pDataOut, outStride, in, kernel, factor, 5);
}

void copyBlurred3(uint8_t* pDataOut, int outStride, const ViewF<0>& in) {
    assert(pDataOut && pDataOut != in.data() && in.format() != 1);
    assert(in.height() > 2 && in.width() > 2);
    // Formats from 9 up take the general path, which divides by 9 with rounding. The code below
    // approximates 1/9 by 7/64 and truncates, so a flat 100 becomes 6300 >> 6 = 98 and a flat 255
    // becomes 251.
    if (in.format() >= 9) {
        copyFiltered3(pDataOut, outStride, in, kOnes3x3, 9);
        return;
    }
    const unsigned w = in.width();
    const unsigned h = in.height();
    std::vector<uint16_t> columnSums(w);
    for (unsigned y = 0; y < h; ++y) {
        const uint8_t* above = in.row(y == 0 ? 0 : y - 1);
        const uint8_t* centre = in.row(y);
        const uint8_t* below = in.row(y + 1 == h ? y : y + 1);
        // The factor 7 is applied here once per column. The largest value is 7 * 765 = 5355, and
        // three of them add up to 16065.
        for (unsigned x = 0; x < w; ++x)
            columnSums[x] = uint16_t(7 * (above[x] + centre[x] + below[x]));
        uint8_t* out = pDataOut + int64_t(y) * outStride;
        // The missing left neighbour is column 0 again, hence its double weight; the last column
        // mirrors this.
        out[0] = uint8_t((2 * columnSums[0] + columnSums[1]) >> 6);
        for (unsigned x = 1; x + 1 < w; ++x)
            out[x] = uint8_t((columnSums[x - 1] + columnSums[x] + columnSums[x + 1]) >> 6);
        out[w - 1] = uint8_t((columnSums[w - 2] + 2 * columnSums[w - 1]) >> 6);
    }
}

SharedImage<0, 0> makeBlurred3(const ViewF<0>& image) {
    SharedImage<0, 0> out = sameShape(image);
    copyBlurred3(out.data(), out.stride(), image);
    return out;
}

SharedImage<0, 0> makeFilteredN(const ViewF<0>& image, const int32_t* aFilt, int32_t factor, int size) {
    if (image.format() == 1)
        throw std::invalid_argument("One bpp not implemented");
    assert(size > 0);
    assert(size % 2 == 1);
    // A single tap equal to the factor is the identity, so a copy is enough.
    if (size == 1) {
        assert(aFilt[0] == factor);
        return cloneImage(image);
    }
    SharedImage<0, 0> out = sameShape(image);
    if (size == 5)
        copyFiltered5(out.data(), out.stride(), image, aFilt, factor);
    else if (size == 3)
        copyFiltered3(out.data(), out.stride(), image, aFilt, factor);
    else
        convolve(out.data(), out.stride(), image, aFilt, factor, size);
    return out;
}

// Box blur whose cost per pixel does not grow with the window. columnSums[x] holds the sum of the
// window's rows in column x, and sum adds up the window's columns; both are updated by adding what
// enters and subtracting what leaves. The window must be odd, and the input is read as one byte
// per pixel.
SharedImage<0, 0> makeBlurredGreyscale(const ViewF<0>& image, int windowSize) {
    assert(windowSize % 2 == 1);
    const int r = windowSize / 2;
    const uint32_t area = uint32_t(windowSize) * uint32_t(windowSize);
    const int w = int(image.width());
    const int h = int(image.height());
    SharedImage<0, 0> out(image.dimensions(), 8);
    // The clamped indices below need at least one row and one column.
    if (w == 0 || h == 0)
        return out;
    std::vector<uint32_t> columnSums(w, 0);
    for (int x = 0; x < w; ++x) {
        // Rows -r to 0 all clamp to row 0, which gives r + 1 copies. A window of 5 starts with 3 *
        // row 0 + row 1 + row 2.
        uint32_t s = uint32_t(r + 1) * image.row(0)[x];
        for (int k = 1; k <= r; ++k)
            s += image.row(clampIndex(k, h))[x];
        columnSums[x] = s;
    }
    for (int y = 0; y < h; ++y) {
        uint8_t* o = out.row(y);
        uint32_t sum = 0;
        for (int k = -r; k <= r; ++k)
            sum += columnSums[clampIndex(k, w)];
        for (int x = 0; x < w; ++x) {
            o[x] = uint8_t((sum + area / 2) / area);
            // Moves the window from x to x + 1. Clamping both indices keeps repeated edge columns
            // counted correctly, even when the window is wider than the image.
            sum += columnSums[clampIndex(int64_t(x) + r + 1, w)];
            sum -= columnSums[clampIndex(int64_t(x) - r, w)];
        }
        // Prepares the column sums for row y + 1: row y + r + 1 enters and row y - r leaves.
        const uint8_t* add = image.row(clampIndex(int64_t(y) + r + 1, h));
        const uint8_t* sub = image.row(clampIndex(int64_t(y) - r, h));
        for (int x = 0; x < w; ++x)
            columnSums[x] = columnSums[x] + add[x] - sub[x];
    }
    return out;
}

// Size 3 is tested first, so 8-bit images of that size get the 7/64 approximation and not the
// rounded box mean.
SharedImage<0, 0> makeBlurred(const ViewF<0>& image, int size) {
    if (size == 3)
        return makeBlurred3(image);
    if (image.format() == 8)
        return makeBlurredGreyscale(image, size);
    std::vector<int32_t> ones(size_t(size) * size, 1);
    return makeFilteredN(image, ones.data(), size * size, size);
}

// Splits the kernel into a vertical 1, 2, 1 sum and a horizontal right minus left difference, so
// positive values mean brighter to the right. Results stay within -1020 to 1020. outStride counts
// int16_t elements, not bytes.
void copySobelX(int16_t* out, int outStride, const ViewF<0>& image) {
    const int w = int(image.width());
    const int h = int(image.height());
    const int bpp = image.bytespp();
    const int n = w * bpp;
    std::vector<int16_t> v(n);
    for (int y = 0; y < h; ++y) {
        const uint8_t* above = image.row(clampIndex(int64_t(y) - 1, h));
        const uint8_t* centre = image.row(y);
        const uint8_t* below = image.row(clampIndex(int64_t(y) + 1, h));
        for (int i = 0; i < n; ++i)
            v[i] = int16_t(above[i] + 2 * centre[i] + below[i]);
        int16_t* o = out + int64_t(y) * outStride;
        for (int x = 0; x < w; ++x) {
            const int left = clampIndex(x - 1, w) * bpp;
            const int right = clampIndex(x + 1, w) * bpp;
            for (int c = 0; c < bpp; ++c)
                o[x * bpp + c] = int16_t(v[right + c] - v[left + c]);
        }
    }
}

namespace {
void smoothRow(int16_t* out, const uint8_t* in, int w, int bpp) {
    for (int x = 0; x < w; ++x) {
        const int left = clampIndex(x - 1, w) * bpp;
        const int right = clampIndex(x + 1, w) * bpp;
        for (int c = 0; c < bpp; ++c)
            out[x * bpp + c] = int16_t(in[left + c] + 2 * in[x * bpp + c] + in[right + c]);
    }
}
} // namespace

// The vertical counterpart: a horizontal 1, 2, 1 sum, then below minus above. It needs at least
// two rows, since the last row's difference reads H(h-2), and outStride again counts int16_t
// elements.
void copySobelY(int16_t* out, int outStride, const ViewF<0>& image) {
    const int w = int(image.width());
    const int h = int(image.height());
    const int bpp = image.bytespp();
    const int n = w * bpp;
    auto rowOut = [&](int y) { return out + int64_t(y) * outStride; };
    // Row 0 smoothed into a temporary, rows 1 .. h-1 into output rows 0 .. h-2;
    // the differences are then formed bottom-up so no second buffer is needed.
    std::vector<int16_t> first(n);
    smoothRow(first.data(), image.row(0), w, bpp);
    for (int y = 1; y < h; ++y)
        smoothRow(rowOut(y - 1), image.row(y), w, bpp);
    auto smoothed = [&](int y) -> const int16_t* { return y == 0 ? first.data() : rowOut(y - 1); };
    // Output row y needs H(y+1) (held in row y) and H(y-1) (row y-2 or the temporary).
    {
        // The row below the last repeats it, so the result is H(h-1) - H(h-2). Output row h-1
        // holds no smoothed data and can be written first.
        int16_t* last = rowOut(h - 1);
        const int16_t* hLast = smoothed(h - 1);
        const int16_t* hBefore = smoothed(h - 2);
        for (int i = 0; i < n; ++i)
            last[i] = int16_t(hLast[i] - hBefore[i]);
    }
    // Row y overwrites H(y+1), whose other user, row y+2, is already finished. With h = 3, row 1
    // becomes H(2) - H(0), then row 0 becomes H(1) - H(0); going top-down would destroy H(1)
    // before row 2 used it.
    for (int y = h - 2; y >= 0; --y) {
        int16_t* o = rowOut(y);
        const int16_t* below = smoothed(y + 1);
        const int16_t* above = smoothed(y == 0 ? 0 : y - 1);
        for (int i = 0; i < n; ++i)
            o[i] = int16_t(below[i] - above[i]);
    }
}

// Averages 2 x 2 blocks into a packed destination of width / 2 bytes per row. An odd last column
// or row is dropped, so 5 x 5 gives 2 x 2.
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
            // Adding the even and odd bytes of both rows gives one block sum per 16-bit lane, at
            // most 4 * 255 = 1020. After the shift by 2 it fits a byte, so the pack never clamps.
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
            // Only the low 8 bytes are stored, so the second pack operand is just filler.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(_mm_srli_epi16(s, 2), s));
        }
        for (; x < outWidth; ++x) {
            // Truncates like the vector loops, so a pixel's value does not depend on which loop
            // made it: 1 + 2 + 2 + 2 = 7 gives 1.
            out[x] = uint8_t((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) >> 2);
        }
    }
}

} // namespace orvanta::imageprocessing
