/*
 * Turns a picture into per-pixel edge strengths by taking central differences and keeping only
 * local maxima. A one-byte source goes through two passes: the differences are stored in separate
 * X and Y planes, then the surviving values are interleaved into the caller's edge image. A three-
 * or four-byte source writes its differences straight into the edge image and suppresses them
 * there in place. Both routes use the same survival test, but at the outermost interior pixels
 * they compare against different neighbours.
 */
#include "vision/visualtracking/locaterect/edgefind.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

namespace {

constexpr int kBorder = EDGE_DETECTION_BORDER;
constexpr uint8_t kMinimumEdge = 16;

// Gradient planes of the grey path: X and Y for rows 10 .. height - 11 and
// columns 10 .. width - 11, one byte each, rows packed.
struct GradientPlanes {
    // The planes reach one pixel beyond the edge interior on every side: a 640-pixel row has 620
    // plane columns for 618 interior pixels, so an interior pixel has a stored neighbour in each
    // direction.
    int width = 0;
    int height = 0;
    std::vector<uint8_t> x;
    std::vector<uint8_t> y;

    GradientPlanes(int w, int h) : width(w), height(h), x(size_t(w) * h), y(size_t(w) * h) {}
    const uint8_t* rowX(int r) const { return x.data() + size_t(r) * width; }
    const uint8_t* rowY(int r) const { return y.data() + size_t(r) * width; }
};

// The smaller value is taken from the larger, so the byte cannot wrap: 40 and 100 give 60 in
// either order.
inline uint8_t absDiff(uint8_t a, uint8_t b) { return uint8_t(a > b ? a - b : b - a); }

// The surviving value of v between its first (left or upper) neighbour a and
// its second neighbour b.
inline uint8_t peak(uint8_t v, uint8_t a, uint8_t b) { return (v >= kMinimumEdge && v > a && v >= b) ? v : 0; }

// The later loops take their bounds from the edge image, so the source must have the same size.
// More than 22 pixels each way leaves at least one interior pixel.
void checkGreyShapes(const imageprocessing::ViewF<0>& image, const EdgeImage& edge) {
    VISION_ASSERT(image.width() == unsigned(edge.width));
    VISION_ASSERT(image.height() == unsigned(edge.height));
    VISION_ASSERT(edge.stride % 4 == 0 && edge.stride >= 2 * edge.width);
    VISION_ASSERT(image.bytespp() == 1 && edge.width > 2 * kBorder && edge.height > 2 * kBorder);
}

// Saturating subtraction yields zero in the direction that would go negative, so the OR of both
// directions is the absolute difference: 40 and 100 give 0 and 60, hence 60.
inline __m128i absDiff16(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// 0xFF where a > b (unsigned bytes).
inline __m128i greater16(__m128i a, __m128i b) {
    // SSE2 compares bytes for greater-than only as signed values. The saturated difference is zero
    // exactly when a <= b, and the XOR flips that mask.
    return _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(a, b), _mm_setzero_si128()), _mm_set1_epi8(-1));
}

// 0xFF where a >= b (unsigned bytes).
inline __m128i notLess16(__m128i a, __m128i b) { return _mm_cmpeq_epi8(_mm_subs_epu8(b, a), _mm_setzero_si128()); }

// Has to match peak lane by lane, strict towards a and not strict towards b. Otherwise a plateau
// would keep a different pixel in the vector steps than in the scalar remainder.
inline __m128i peak16(__m128i v, __m128i a, __m128i b) {
    const __m128i keep =
        _mm_and_si128(_mm_and_si128(notLess16(v, _mm_set1_epi8(char(kMinimumEdge))), greater16(v, a)), notLess16(v, b));
    return _mm_and_si128(v, keep);
}

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Gradients of the plane rows; `vector` takes 16 columns a step before the
// scalar loop finishes the row.
void gradients(const imageprocessing::ViewF<0>& image, GradientPlanes& planes, bool vector) {
    for (int r = 0; r < planes.height; ++r) {
        const uint8_t* above = image.row(r + 9);
        const uint8_t* centre = image.row(r + 10);
        const uint8_t* below = image.row(r + 11);
        uint8_t* outX = planes.x.data() + size_t(r) * planes.width;
        uint8_t* outY = planes.y.data() + size_t(r) * planes.width;
        int c = 0;
        // The last step reads source columns up to c + 26, at most width - 10. A 640-pixel row
        // takes 38 steps and leaves 12 of its 620 plane columns to the scalar loop.
        for (; vector && c + 16 <= planes.width; c += 16) {
            const int x = c + 10;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(outX + c),
                             absDiff16(load(centre + x + 1), load(centre + x - 1)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(outY + c), absDiff16(load(below + x), load(above + x)));
        }
        for (; c < planes.width; ++c) {
            const int x = c + 10;
            outX[c] = absDiff(centre[x + 1], centre[x - 1]);
            outY[c] = absDiff(below[x], above[x]);
        }
    }
}

// Non-maximum suppression of the plane values into the edge image's interior;
// `vector` as for gradients.
void peaks(const GradientPlanes& planes, EdgeImage& edge, bool vector) {
    const int interior = edge.width - 2 * kBorder;
    for (int y = kBorder; y < edge.height - kBorder; ++y) {
        // Interior pixel (x, y) is plane entry (x - 10, y - 10).
        const int r = y - 10;
        const uint8_t* px = planes.rowX(r);
        const uint8_t* pyAbove = planes.rowY(r - 1);
        const uint8_t* py = planes.rowY(r);
        const uint8_t* pyBelow = planes.rowY(r + 1);
        uint8_t* out = edge.data + size_t(y) * edge.stride + 2 * kBorder;
        int i = 0;
        // Plane column c = i + 1 holds interior pixel i; c + 16 <= plane width.
        for (; vector && i + 16 <= interior; i += 16) {
            const int c = i + 1;
            const __m128i x = peak16(load(px + c), load(px + c - 1), load(px + c + 1));
            const __m128i v = peak16(load(py + c), load(pyAbove + c), load(pyBelow + c));
            // Interleaving puts X in the even and Y in the odd bytes; the low halves hold pixels i
            // to i + 7, the high halves the next eight.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(x, v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(x, v));
        }
        for (; i < interior; ++i) {
            const int c = i + 1;
            out[2 * i] = peak(px[c], px[c - 1], px[c + 1]);
            out[2 * i + 1] = peak(py[c], pyAbove[c], pyBelow[c]);
        }
    }
}

// Raw gradients are written for the whole interior before any suppression, because the test of a
// pixel needs the raw values to its right and below.
void calcXYEdgesColour(const imageprocessing::ViewF<0>& image, EdgeImage& edge) {
    const int w = edge.width;
    const int h = edge.height;
    const int n = image.bytespp();
    const int subwidth = w - 2 * kBorder;
    VISION_ASSERT(subwidth > 0 && h > EDGE_DETECTION_BORDER * 2);
    VISION_ASSERT(n == 3 || n == 4);
    // getPeaks reads one pixel beyond the interior, so the frame must be zero before it runs;
    // leftover bytes there could suppress real peaks.
    for (int y = 0; y < kBorder; ++y) {
        std::memset(edge.data + size_t(y) * edge.stride, 0, size_t(2) * w);
        std::memset(edge.data + size_t(h - 1 - y) * edge.stride, 0, size_t(2) * w);
    }
    for (int y = kBorder; y < h - kBorder; ++y) {
        uint8_t* out = edge.data + size_t(y) * edge.stride;
        std::memset(out, 0, 2 * kBorder);
        std::memset(out + 2 * (w - kBorder), 0, 2 * kBorder);
        const uint8_t* above = image.row(y - 1);
        const uint8_t* centre = image.row(y);
        const uint8_t* below = image.row(y + 1);
        for (int x = kBorder; x < w - kBorder; ++x) {
            uint8_t gx = 0, gy = 0;
            // The strongest of the first three channels counts: differences of 5, 40 and 12 give
            // 40. A fourth byte is ignored.
            for (int k = 0; k < 3; ++k) {
                gx = std::max(gx, absDiff(centre[(x + 1) * n + k], centre[(x - 1) * n + k]));
                gy = std::max(gy, absDiff(below[x * n + k], above[x * n + k]));
            }
            out[2 * x] = gx;
            out[2 * x + 1] = gy;
        }
    }
    // The outermost interior pixels now meet the zeroed frame. A gradient of 20 at column 11
    // beside a raw 30 at column 10 can survive here, while the grey path has that 30 in its plane
    // and drops the 20.
    uint8_t* first = edge.data + size_t(kBorder) * edge.stride + 2 * kBorder;
    getPeaks(first, first + size_t(h - 2 * kBorder) * edge.stride, edge);
}

} // namespace

bool edgeSourceSupported(const imageprocessing::ViewF<0>& image) {
    const int n = image.bytespp();
    return (n == 1 || n == 3 || n == 4) && image.width() > unsigned(2 * kBorder) &&
           image.height() > unsigned(2 * kBorder);
}

bool calcXYedges(const imageprocessing::ViewF<0>& image, EdgeImage& edge) {
    if (!edgeSourceSupported(image))
        return false;
    if (image.bytespp() != 1) {
        calcXYEdgesColour(image, edge);
        return true;
    }
    // calcXYEdgesFast writes interior pixels only, so the frame gets its zeros here. Bytes between
    // 2 * width and the stride are not touched.
    for (int y = 0; y < edge.height; ++y)
        std::memset(edge.data + size_t(y) * edge.stride, 0, size_t(2) * edge.width);
    calcXYEdgesFast(image, edge);
    return true;
}

void calcXYEdgesFast(const imageprocessing::ViewF<0>& image, EdgeImage& edge) {
    checkGreyShapes(image, edge);
    GradientPlanes planes(edge.width - 20, edge.height - 20);
    gradients(image, planes, true);
    peaks(planes, edge, true);
}

void calcXYEdgesScalar(const imageprocessing::ViewF<0>& image, EdgeImage& edge) {
    checkGreyShapes(image, edge);
    GradientPlanes planes(edge.width - 20, edge.height - 20);
    gradients(image, planes, false);
    peaks(planes, edge, false);
}

void getPeaks(uint8_t* rowOutStart, uint8_t* rowOutEnd, const EdgeImage& edge) {
    VISION_ASSERT((size_t)rowOutStart % 4 == 2);
    VISION_ASSERT(edge.stride % 4 == 0);
    const int pixels = edge.width - 2 * kBorder;
    if (rowOutEnd <= rowOutStart || pixels <= 0)
        return;
    // Values before suppression: the row above (already suppressed in place)
    // is kept as it was, and each new row is computed into a scratch row.
    std::vector<uint8_t> above(rowOutStart - edge.stride - 2, rowOutStart - edge.stride + 2 * pixels + 2);
    std::vector<uint8_t> result(size_t(2) * pixels);
    for (uint8_t* row = rowOutStart; row < rowOutEnd; row += edge.stride) {
        const uint8_t* below = row + edge.stride;
        for (int i = 0; i < pixels; ++i) {
            const uint8_t* p = row + 2 * i;
            result[2 * i] = peak(p[0], p[-2], p[2]);
            // The saved row starts one pixel left of the interior, so the Y value of pixel i is at
            // 2 * i + 2 + 1.
            result[2 * i + 1] = peak(p[1], above[2 * i + 3], below[2 * i + 1]);
        }
        // The raw row must be saved before the results overwrite it. In a column of 20, 20, 20 the
        // second value becomes 0; compared with that 0 the third would survive, compared with the
        // raw 20 it is dropped.
        std::copy(row - 2, row + 2 * pixels + 2, above.begin());
        std::copy(result.begin(), result.end(), row);
    }
}

} // namespace orvanta::vision::tracking
