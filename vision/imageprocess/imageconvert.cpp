/*
 * Converts images between 1-bit, grey, RGB, BGR, YCbCr and four-byte layouts using fixed-point
 * integer arithmetic. The public functions check their arguments with assertions, then classify
 * the source format through describe, which tells the shared loops where the colour and alpha
 * bytes lie. Most conversions run through forEachRGBA, which hands each pixel to a small writer
 * for the target layout; plain row copies and YCbCr sources have shorter paths. BGR and RGBA
 * output reuse the RGB and BGRA writers by relabelling the source's colour order. The kernels at
 * the end work on raw pointers and have no checks of their own.
 */
#include "vision/imageprocess/imageconvert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvanta::imageprocessing {

namespace {

// Saturates before narrowing, because a bare cast would wrap: 256 would become 0.
inline uint8_t clamp255(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The weights add up to 65536, so a grey pixel keeps its value and the result cannot exceed 255.
// Pure red gives (19595 * 255 + 32768) >> 16 = 76.
inline uint8_t greyFromRGB(int r, int g, int b) { return uint8_t((19595 * r + 38470 * g + 7471 * b + 32768) >> 16); }

// The large constants fold together the 128 offset of the chroma samples and the rounding half:
// 91881 * 128 - 32768 = 11728000. Neutral chroma of 128 therefore adds exactly 0. At cr = 255 red
// gains 178 and at cr = 0 it loses 179, so the sums can leave the byte range and need clamping.
inline void rgbFromYCC(int y, int cb, int cr, uint8_t& r, uint8_t& g, uint8_t& b) {
    r = clamp255(y + ((91881 * cr - 11728000) >> 16));
    g = clamp255(y + ((8910336 - 22554 * cb - 46802 * cr) >> 16));
    b = clamp255(y + ((116130 * cb - 14831872) >> 16));
}

// Chroma rounds with 32767 instead of 32768 so that the extremes fit without a clamp. Pure blue
// gives (32768 * 255 + 32767) >> 16 = 127, hence Cb = 255; one more would give 128 + 128 = 256,
// which wraps to 0. The inputs are taken by value, so out may be the pixel they came from.
inline void yccFromRGB(int r, int g, int b, uint8_t* out) {
    out[0] = uint8_t((38470 * g + 19595 * r + 7471 * b + 32768) >> 16);
    out[1] = uint8_t(((32768 * b - 11058 * r - 21708 * g + 32767) >> 16) + 128);
    out[2] = uint8_t(((32768 * r - 5328 * b - 27438 * g + 32767) >> 16) + 128);
}

enum class Kind { Mono, Grey, RGB, BGR, YCC, Unsupported };

// How to read a source pixel: colour bytes start `offset` bytes in (alpha
// first formats), a fourth byte, when present, is the alpha.
struct Source {
    Kind kind;
    // Distance between pixels; 0 for Mono, whose pixels are addressed by bit.
    int bytes;
    int offset;
    int alphaIndex; // -1 when the pixel has no fourth byte
};

// Maps a format number to its layout, ignoring the alpha-first flag until the four-byte case. For
// example 1312 has base 288, so it is BGR with colour from byte 1 and alpha in byte 0. A
// combination that matches no case comes back as Unsupported, and callers must handle that.
Source describe(int format) {
    const int base = format & ~IMG_ALPHAFIRST;
    const bool alphaFirst = (format & IMG_ALPHAFIRST) != 0;
    const int bytes = bytesPerPixel(format);
    if (format == 1)
        return {Kind::Mono, 0, 0, -1};
    if (IMG_GETBPP(format) == 8)
        return {Kind::Grey, 1, 0, -1};
    if (base == 24)
        return {Kind::RGB, 3, 0, -1};
    if (base == (24 | IMG_BGR))
        return {Kind::BGR, 3, 0, -1};
    if (base == 536)
        return {Kind::YCC, 3, 0, -1};
    if (base == 32 || base == (32 | IMG_BGR))
        return {base == 32 ? Kind::RGB : Kind::BGR, 4, alphaFirst ? 1 : 0, alphaFirst ? 0 : 3};
    if (base == 544)
        return {Kind::YCC, 4, 0, 3};
    return {Kind::Unsupported, bytes, 0, -1};
}

// The leftmost pixel is the highest bit: 0xA0 starts with 255, 0, 255.
inline uint8_t monoAt(const uint8_t* row, unsigned x) { return (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0; }

// Calls emit(out, r, g, b, a) for every pixel of every row, with YCbCr sources
// converted to RGB. Each pixel is read whole before its output is written, so
// same-size in-place conversion is safe.
template <typename Emit> void forEachRGBA(const MutableViewF<0>& dst, const ViewF<0>& src, int outBytes, Emit emit) {
    const Source s = describe(src.format());
    const unsigned w = src.width();
    for (unsigned y = 0; y < src.height(); ++y) {
        const uint8_t* in = src.row(y);
        uint8_t* out = dst.row(y);
        switch (s.kind) {
        case Kind::Mono:
            for (unsigned x = 0; x < w; ++x) {
                uint8_t v = monoAt(in, x);
                emit(out + x * outBytes, v, v, v, uint8_t(255));
            }
            break;
        case Kind::Grey:
            for (unsigned x = 0; x < w; ++x)
                emit(out + x * outBytes, in[x], in[x], in[x], uint8_t(255));
            break;
        case Kind::RGB:
        case Kind::BGR: {
            // Red and blue swap between positions 0 and 2 while green stays in the middle, so one
            // loop serves both orders.
            const int ri = s.kind == Kind::RGB ? 0 : 2;
            const int bi = 2 - ri;
            for (unsigned x = 0; x < w; ++x) {
                const uint8_t* p = in + size_t(x) * s.bytes;
                uint8_t a = s.alphaIndex >= 0 ? p[s.alphaIndex] : 255;
                const uint8_t* c = p + s.offset;
                // The writers take their colours by value, and in-place conversion depends on it.
                // With reference parameters, writing out[0] would change a source byte that is
                // still to be stored in out[2].
                emit(out + x * outBytes, c[ri], c[1], c[bi], a);
            }
            break;
        }
        case Kind::YCC:
            for (unsigned x = 0; x < w; ++x) {
                const uint8_t* p = in + size_t(x) * s.bytes;
                uint8_t r, g, b;
                rgbFromYCC(p[0], p[1], p[2], r, g, b);
                emit(out + x * outBytes, r, g, b, s.alphaIndex >= 0 ? p[3] : uint8_t(255));
            }
            break;
        case Kind::Unsupported:
            assert(false);
        }
    }
}

void copyRows(const MutableViewF<0>& dst, const ViewF<0>& src, size_t rowBytes) {
    // Uses memmove because source and destination may be the same buffer. Only rowBytes are
    // copied, so row padding in the destination is left alone.
    for (unsigned y = 0; y < src.height(); ++y)
        std::memmove(dst.row(y), src.row(y), rowBytes);
}

// The source read with its colour order flipped (for the BGR and RGBA forms).
ViewF<0> withBgrInverted(const ViewF<0>& src) {
    // Formats of 8 bits or fewer have no colour order to flip.
    if (IMG_GETBPP(src.format()) <= 8)
        return src;
    // Only the label changes; the view still points at the same pixels. Callers must deal with
    // YCbCr first, since flipping the flag on 536 gives 792, which describe does not support.
    return ViewF<0>(src.dimensions(), src.format() ^ IMG_BGR, src.stride(), src.data());
}

} // namespace

void copyImage1to8bpp(const MutableViewF<0>& dst, const ViewF<0>& src) {
    assert(dst.data() && src.data());
    // In place cannot work here: one source byte expands to eight output bytes, so writing pixel 1
    // would overwrite the bits of pixels 8 to 15.
    assert(dst.data() != src.data());
    assert(dst.size() == src.size());
    assert(std::abs(dst.stride()) >= static_cast<int>(src.width()));
    assert(src.format() == 1);
    for (unsigned y = 0; y < src.height(); ++y) {
        const uint8_t* in = src.row(y);
        uint8_t* out = dst.row(y);
        for (unsigned x = 0; x < src.width(); ++x)
            out[x] = monoAt(in, x);
    }
}

void copyImageToGreyscale8(const MutableViewF<0>& dst, const ViewF<0>& src) {
    assert(dst.data() && src.data());
    assert(dst.size() == src.size());
    assert(std::abs(dst.stride()) >= static_cast<int>(src.width()));
    // Sharing a buffer is limited to one-byte pixels with equal strides, so each pixel is written
    // exactly where it was read.
    assert(dst.data() != src.data() || (dst.stride() == src.stride() && src.bytespp() == 1));
    const Source s = describe(src.format());
    const unsigned w = src.width();
    switch (s.kind) {
    case Kind::Grey:
        copyRows(dst, src, w);
        return;
    case Kind::YCC:
        for (unsigned y = 0; y < src.height(); ++y) {
            const uint8_t* in = src.row(y);
            uint8_t* out = dst.row(y);
            // The first byte of a YCbCr pixel already is the brightness, so it is taken directly
            // and the chroma is ignored.
            for (unsigned x = 0; x < w; ++x)
                out[x] = in[size_t(x) * s.bytes];
        }
        return;
    case Kind::Unsupported:
        assert(false);
        return;
    default:
        forEachRGBA(dst, src, 1, [](uint8_t* out, int r, int g, int b, int) { *out = greyFromRGB(r, g, b); });
    }
}

void copyImageToRGB(const MutableViewF<0>& dst, const ViewF<0>& src) {
    assert(dst.data() && src.data());
    assert(dst.size() == src.size());
    assert(std::abs(dst.stride()) >= static_cast<int>(src.width() * 3));
    assert(dst.data() != src.data() || (dst.stride() == src.stride() && src.bytespp() == 3));
    // This branch accepts sources with or without a fourth byte and drops that byte.
    if (describe(src.format()).kind == Kind::YCC) {
        copyYCCtoRGB(dst.data(), dst.stride(), src);
        return;
    }
    forEachRGBA(dst, src, 3, [](uint8_t* out, uint8_t r, uint8_t g, uint8_t b, uint8_t) {
        out[0] = r;
        out[1] = g;
        out[2] = b;
    });
}

void copyImageToBGR(const MutableViewF<0>& dst, const ViewF<0>& src) {
    assert(dst.data() && src.data());
    assert(dst.size() == src.size());
    assert(std::abs(dst.stride()) >= static_cast<int>(src.width() * 3));
    assert(dst.data() != src.data() || (dst.stride() == src.stride() && src.bytespp() == 3));
    // Has to come before the colour order is flipped below, because YCbCr has no flipped form.
    if (describe(src.format()).kind == Kind::YCC) {
        copyYCCtoBGR(dst.data(), dst.stride(), src);
        return;
    }
    // Reading the source with red and blue exchanged and writing RGB leaves BGR in memory. An RGB
    // pixel 1, 2, 3 is read as r = 3, g = 2, b = 1 and stored as 3, 2, 1.
    copyImageToRGB(dst, withBgrInverted(src));
}

void copyImageToYCC(const MutableViewF<0>& dst, const ViewF<0>& src) {
    assert(dst.data() && src.data());
    assert(dst.size() == src.size());
    assert(std::abs(dst.stride()) >= static_cast<int>(src.width() * 3));
    assert(dst.data() != src.data() || (dst.stride() == src.stride() && src.bytespp() == 3));
    const Source s = describe(src.format());
    const unsigned w = src.width();
    switch (s.kind) {
    case Kind::Mono:
    case Kind::Grey:
        // A colourless pixel has its value as Y and the neutral 128 for both chroma samples.
        forEachRGBA(dst, src, 3, [](uint8_t* out, uint8_t v, uint8_t, uint8_t, uint8_t) {
            out[0] = v;
            out[1] = 128;
            out[2] = 128;
        });
        return;
    case Kind::YCC:
        if (s.bytes == 3) {
            copyRows(dst, src, size_t(w) * 3);
            return;
        }
        // Four-byte YCbCr: keeps the first three bytes of each pixel and drops the fourth. The
        // assertion above rules out a shared buffer for this case.
        for (unsigned y = 0; y < src.height(); ++y) {
            const uint8_t* in = src.row(y);
            uint8_t* out = dst.row(y);
            for (unsigned x = 0; x < w; ++x)
                std::memcpy(out + 3 * x, in + 4 * size_t(x), 3);
        }
        return;
    case Kind::Unsupported:
        assert(false);
        return;
    default:
        forEachRGBA(dst, src, 3, [](uint8_t* out, int r, int g, int b, int) { yccFromRGB(r, g, b, out); });
    }
}

void copyImageToBGRA(const MutableViewF<0>& dst, const ViewF<0>& src) {
    assert(dst.data() && src.data());
    assert(dst.size() == src.size());
    assert(std::abs(dst.stride()) >= static_cast<int>(src.width() * 4));
    assert(dst.data() != src.data() || (dst.stride() == src.stride() && src.bytespp() == 4));
    // Serves YCbCr sources as well, since the loop converts them to RGB first. Sources without a
    // fourth byte arrive with alpha 255.
    forEachRGBA(dst, src, 4, [](uint8_t* out, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        out[0] = b;
        out[1] = g;
        out[2] = r;
        out[3] = a;
    });
}

void copyImageToRGBA(const MutableViewF<0>& dst, const ViewF<0>& src) {
    assert(dst.data() && src.data());
    assert(dst.size() == src.size());
    assert(std::abs(dst.stride()) >= static_cast<int>(dst.width() * 4));
    assert(dst.data() != src.data() || (dst.stride() == src.stride() && src.bytespp() == 4));
    // YCbCr is written directly, as it cannot take the flipped route below.
    if (describe(src.format()).kind == Kind::YCC) {
        forEachRGBA(dst, src, 4, [](uint8_t* out, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
            out[0] = r;
            out[1] = g;
            out[2] = b;
            out[3] = a;
        });
        return;
    }
    // Flipping affects the three colour bytes but not alpha. A 1056 pixel 10, 20, 30, 40 is read
    // as b = 20, g = 30, r = 40 with alpha 10, and is stored as 20, 30, 40, 10.
    copyImageToBGRA(dst, withBgrInverted(src));
}

namespace {
// Shared body of the two YCbCr functions, which check the arguments before calling it. Each pixel
// is converted into locals before anything is stored, so three-byte sources can be converted in
// place.
void copyYCCtoRaw(uint8_t* out0, int nStepOut, const ViewF<0>& src, bool bgr) {
    const int bytes = src.bytespp();
    const int ri = bgr ? 2 : 0;
    const int bi = 2 - ri;
    for (unsigned y = 0; y < src.height(); ++y) {
        const uint8_t* in = src.row(y);
        // The signed 64-bit cast matters for bottom-up output: multiplying the unsigned y by a
        // negative int step would wrap to a large positive offset.
        uint8_t* out = out0 + int64_t(y) * nStepOut;
        for (unsigned x = 0; x < src.width(); ++x) {
            const uint8_t* p = in + size_t(x) * bytes;
            uint8_t r, g, b;
            rgbFromYCC(p[0], p[1], p[2], r, g, b);
            out[3 * x + ri] = r;
            out[3 * x + 1] = g;
            out[3 * x + bi] = b;
        }
    }
}
} // namespace

void copyYCCtoRGB(uint8_t* pcRGB, int nStepOut, const ViewF<0>& src) {
    const unsigned width = src.width();
    assert(pcRGB && src.data());
    assert(std::abs(nStepOut) >= (int)width * 3);
    assert(pcRGB != src.data() || (nStepOut == src.stride() && src.bytespp() == 3));
    // The assertion text is part of its failure message.
    // clang-format off
    assert(src.format() == (24|IMG_YCC) || src.format() == (32|IMG_YCC));
    // clang-format on
    copyYCCtoRaw(pcRGB, nStepOut, src, false);
}

void copyYCCtoBGR(uint8_t* pcBGR, int nStepOut, const ViewF<0>& src) {
    const unsigned width = src.width();
    assert(pcBGR && src.data());
    assert(std::abs(nStepOut) >= (int)width * 3);
    assert(pcBGR != src.data() || (nStepOut == src.stride() && src.bytespp() == 3));
    // The assertion text is part of its failure message.
    // clang-format off
    assert(src.format() == (24|IMG_YCC) || src.format() == (32|IMG_YCC));
    // clang-format on
    copyYCCtoRaw(pcBGR, nStepOut, src, true);
}

// The weights apply to byte positions and add up to 256, so equal bytes keep their value and the
// sum never passes 255. Bytes 10, 20, 30 give (190 + 3660 + 1620 + 128) >> 8 = 21. The fourth byte
// is ignored, and a trailing part of a pixel in rowBytes is skipped.
void grey8FromBytes32(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int rowBytes, int rows) {
    for (int y = 0; y < rows; ++y) {
        const uint8_t* in = src + int64_t(y) * srcStride;
        uint8_t* out = dst + int64_t(y) * dstStride;
        for (int x = 0; x < rowBytes / 4; ++x) {
            const uint8_t* c = in + 4 * x;
            out[x] = clamp255((19 * c[0] + 183 * c[1] + 54 * c[2] + 128) >> 8);
        }
    }
}

void grey8FromBytes32HalfWidth(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int rowBytes, int rows) {
    for (int y = 0; y < rows; ++y) {
        const uint8_t* in = src + int64_t(y) * srcStride;
        uint8_t* out = dst + int64_t(y) * dstStride;
        // One output per 8 source bytes, so a last unpaired pixel yields nothing: 20 bytes hold
        // five pixels but give two outputs. The row count is not halved.
        for (int x = 0; x < rowBytes / 8; ++x) {
            const uint8_t* c = in + 8 * x;
            out[x] = clamp255((19 * c[0] + 183 * c[1] + 54 * c[2] + 128) >> 8);
        }
    }
}

void bytes24ReversedFrom32(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int rowBytes, int rows) {
    for (int y = 0; y < rows; ++y) {
        const uint8_t* in = src + int64_t(y) * srcStride;
        uint8_t* out = dst + int64_t(y) * dstStride;
        for (int x = 0; x < rowBytes / 4; ++x) {
            // The buffers must not overlap: storing c2 first would destroy c0 before it is read.
            out[3 * x] = in[4 * x + 2];
            out[3 * x + 1] = in[4 * x + 1];
            out[3 * x + 2] = in[4 * x];
        }
    }
}

void bytes32Reversed(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int rowBytes, int rows) {
    for (int y = 0; y < rows; ++y) {
        const uint8_t* in = src + int64_t(y) * srcStride;
        uint8_t* out = dst + int64_t(y) * dstStride;
        for (int x = 0; x < rowBytes / 4; ++x) {
            // Copying the pixel first lets the same buffer serve as source and destination when
            // the strides are equal.
            uint8_t c[4] = {in[4 * x], in[4 * x + 1], in[4 * x + 2], in[4 * x + 3]};
            out[4 * x] = c[3];
            out[4 * x + 1] = c[2];
            out[4 * x + 2] = c[1];
            out[4 * x + 3] = c[0];
        }
    }
}

} // namespace orvanta::imageprocessing
