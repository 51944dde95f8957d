#include "vision/visualtracking/features/fast9.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "vision/visualtracking/features/featurepointkernels.h"

namespace orvanta::vision::tracking {

using imageprocessing::ViewF;

const int kFastRingOffsets[16][2] = {{0, 3},  {1, 3},   {2, 2},   {3, 1},   {3, 0},  {3, -1}, {2, -2}, {1, -3},
                                     {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};

namespace {

// True when the 16-bit ring mask holds 9 cyclically contiguous set bits.
inline bool hasRunOfNine(uint32_t mask) {
    uint32_t r1 = mask | (mask << 16);
    uint32_t r2 = r1 & (r1 >> 1);
    uint32_t r4 = r2 & (r2 >> 2);
    uint32_t r8 = r4 & (r4 >> 4);
    return (r8 & (r1 >> 8)) != 0;
}

inline uint32_t darkerMask(const uint8_t* p, int stride, int threshold) {
    int bound = int(*p) - threshold;
    uint32_t mask = 0;
    for (int i = 0; i < 16; ++i) {
        int v = p[kFastRingOffsets[i][0] + kFastRingOffsets[i][1] * stride];
        if (v < bound)
            mask |= 1u << i;
    }
    return mask;
}

inline uint32_t brighterMask(const uint8_t* p, int stride, int threshold) {
    int bound = int(*p) + threshold;
    uint32_t mask = 0;
    for (int i = 0; i < 16; ++i) {
        int v = p[kFastRingOffsets[i][0] + kFastRingOffsets[i][1] * stride];
        if (v > bound)
            mask |= 1u << i;
    }
    return mask;
}

inline bool isCorner(const uint8_t* p, int stride, int threshold) {
    return fast9IsDarker(p, stride, threshold) || fast9IsBrighter(p, stride, threshold);
}

// Byte lanes where a < b, unsigned.
inline __m128i lessThan(__m128i a, __m128i b) {
    __m128i zero = _mm_setzero_si128();
    return _mm_andnot_si128(_mm_cmpeq_epi8(_mm_subs_epu8(b, a), zero), _mm_set1_epi8(-1));
}

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

} // namespace

// Any 9 contiguous ring pixels include at least two of the four at the
// compass points (ring positions 0, 4, 8 and 12): fewer rules a corner out
// before the whole ring is read.
template <typename Test> bool passesCompassPoints(const uint8_t* p, int stride, Test test) {
    int count = 0;
    for (int i = 0; i < 16; i += 4)
        count += test(int(p[kFastRingOffsets[i][0] + kFastRingOffsets[i][1] * stride])) ? 1 : 0;
    return count >= 2;
}

int fast9IsDarker(const uint8_t* pixel, int stride, int threshold) {
    const int bound = int(*pixel) - threshold;
    if (!passesCompassPoints(pixel, stride, [bound](int v) { return v < bound; }))
        return 0;
    return hasRunOfNine(darkerMask(pixel, stride, threshold)) ? 1 : 0;
}

int fast9IsBrighter(const uint8_t* pixel, int stride, int threshold) {
    const int bound = int(*pixel) + threshold;
    if (!passesCompassPoints(pixel, stride, [bound](int v) { return v > bound; }))
        return 0;
    return hasRunOfNine(brighterMask(pixel, stride, threshold)) ? 1 : 0;
}

void fast9DetectScalar(const ViewF<8>& image, std::vector<CornerPoint>& corners, int threshold) {
    const int width = int(image.width());
    const int height = int(image.height());
    if (height - 3 < 4)
        return;
    const int stride = image.stride();
    for (int y = 3; y < height - 3; ++y) {
        const uint8_t* row = image.data() + int64_t(y) * stride;
        for (int x = 3; x < width - 3; ++x)
            if (isCorner(row + x, stride, threshold))
                corners.push_back({x, y});
    }
}

namespace {

// Lanes where some 9 contiguous ring pixels all fail the "not beyond" test:
// notBeyond[i] is set where ring pixel i is not beyond the bound.
inline int runOfNineLanes(const __m128i notBeyond[16]) {
    __m128i o2[16], o4[16];
    for (int i = 0; i < 16; ++i)
        o2[i] = _mm_or_si128(notBeyond[i], notBeyond[(i + 1) & 15]);
    for (int i = 0; i < 16; ++i)
        o4[i] = _mm_or_si128(o2[i], o2[(i + 2) & 15]);
    // Set where every window of nine has a pixel not beyond.
    __m128i everyWindow = _mm_set1_epi8(-1);
    for (int i = 0; i < 16; ++i)
        everyWindow =
            _mm_and_si128(everyWindow, _mm_or_si128(_mm_or_si128(o4[i], o4[(i + 4) & 15]), notBeyond[(i + 8) & 15]));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(everyWindow, _mm_setzero_si128()));
}

// The corner lanes of the 16 pixels from p.
inline int cornerLanes(const uint8_t* p, const int ringOffsets[16], __m128i t) {
    const __m128i centre = load16(p);
    const __m128i darkBound = _mm_subs_epu8(centre, t);
    const __m128i brightBound = _mm_adds_epu8(centre, t);
    // A run of nine covers two neighbouring compass points: one of ring
    // positions 0 and 8 and one of 4 and 12, on the same side.
    const __m128i below = load16(p + ringOffsets[0]);
    const __m128i above = load16(p + ringOffsets[8]);
    const __m128i darkVertical = _mm_or_si128(lessThan(below, darkBound), lessThan(above, darkBound));
    const __m128i brightVertical = _mm_or_si128(lessThan(brightBound, below), lessThan(brightBound, above));
    if (_mm_movemask_epi8(_mm_or_si128(darkVertical, brightVertical)) == 0)
        return 0;
    const __m128i right = load16(p + ringOffsets[4]);
    const __m128i left = load16(p + ringOffsets[12]);
    const __m128i darkHorizontal = _mm_or_si128(lessThan(right, darkBound), lessThan(left, darkBound));
    const __m128i brightHorizontal = _mm_or_si128(lessThan(brightBound, right), lessThan(brightBound, left));
    const bool dark = _mm_movemask_epi8(_mm_and_si128(darkVertical, darkHorizontal)) != 0;
    const bool bright = _mm_movemask_epi8(_mm_and_si128(brightVertical, brightHorizontal)) != 0;
    const __m128i zero = _mm_setzero_si128();
    int lanes = 0;
    __m128i notBeyond[16];
    // v >= darkBound exactly where darkBound - v saturates to 0.
    if (dark) {
        for (int i = 0; i < 16; ++i)
            notBeyond[i] = _mm_cmpeq_epi8(_mm_subs_epu8(darkBound, load16(p + ringOffsets[i])), zero);
        lanes |= runOfNineLanes(notBeyond);
    }
    if (bright) {
        for (int i = 0; i < 16; ++i)
            notBeyond[i] = _mm_cmpeq_epi8(_mm_subs_epu8(load16(p + ringOffsets[i]), brightBound), zero);
        lanes |= runOfNineLanes(notBeyond);
    }
    return lanes;
}

} // namespace

void fast9Detect(const ViewF<8>& image, std::vector<CornerPoint>& corners, int threshold) {
    const int width = int(image.width());
    const int height = int(image.height());
    if (width < 7 || height < 7)
        return;
    if (width < 22) {
        fast9DetectScalar(image, corners, threshold);
        return;
    }
    const int stride = image.stride();
    const __m128i t = _mm_set1_epi8(char(threshold & 0xFF));
    int ringOffsets[16];
    for (int i = 0; i < 16; ++i)
        ringOffsets[i] = kFastRingOffsets[i][0] + kFastRingOffsets[i][1] * stride;

    // Blocks of 16 lanes; every read stays inside the row's pixels. The last
    // block ends at the last pixel tested and overlaps the one before.
    const int lastBlock = width - 3 - 16;
    for (int y = 3; y < height - 3; ++y) {
        const uint8_t* row = image.data() + int64_t(y) * stride;
        int x = 3;
        for (; x <= lastBlock; x += 16) {
            int lanes = cornerLanes(row + x, ringOffsets, t);
            while (lanes) {
                const int lane = __builtin_ctz(unsigned(lanes));
                corners.push_back({x + lane, y});
                lanes &= lanes - 1;
            }
        }
        if (x < width - 3) {
            // Lanes before x were tested by the blocks before.
            int lanes = cornerLanes(row + lastBlock, ringOffsets, t) & ~((1 << (x - lastBlock)) - 1);
            while (lanes) {
                const int lane = __builtin_ctz(unsigned(lanes));
                corners.push_back({lastBlock + lane, y});
                lanes &= lanes - 1;
            }
        }
    }
}

int fastCornerScore(const ViewF<8>& image, CornerPoint corner, const int* ringOffsets, int threshold) {
    const uint8_t* p = image.data() + int64_t(corner.y) * image.stride() + corner.x;
    const int c = *p;
    int bright = 0;
    int dark = 0;
    // Without branches: ring pixels fall either side of the centre at random.
    for (int i = 0; i < 16; ++i) {
        const int v = p[ringOffsets[i]];
        const int above = v - c - threshold;
        bright += std::max(above, 0);
        dark += above > 0 ? 0 : std::max(c - threshold - v, 0);
    }
    return std::max(dark, bright);
}

namespace {

// The ring pixels among the eight pixels x - 3 .. x + 4 of rows y - 3 .. y + 3,
// two rows to a vector (the eighth row is empty).
inline __m128i ringRowMask(int pair) {
    static const uint8_t masks[4][16] = {{0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0}, // rows -3, -2
                                         {255, 0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0, 0, 0, 255, 0},   // rows -1, 0
                                         {255, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 0, 0},   // rows 1, 2
                                         {0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};    // row 3
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks[pair]));
}

// fastCornerScore from whole rows: the excesses of all pixels, masked to the
// ring and summed. Reads x - 3 .. x + 4; threshold >= 0.
int fastCornerScoreByRows(const uint8_t* p, int stride, int threshold) {
    const int c = *p;
    const int t = std::min(threshold, 255);
    // Excesses beyond a bound past either end of the grey range are 0.
    const __m128i brightBound = _mm_set1_epi8(char(std::min(c + t, 255)));
    const __m128i darkBound = _mm_set1_epi8(char(std::max(c - t, 0)));
    const __m128i zero = _mm_setzero_si128();
    __m128i bright = zero, dark = zero;
    for (int pair = 0; pair < 4; ++pair) {
        const uint8_t* row = p + int64_t(2 * pair - 3) * stride - 3;
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
        if (pair < 3)
            v = _mm_unpacklo_epi64(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + stride)));
        const __m128i mask = ringRowMask(pair);
        bright = _mm_add_epi64(bright, _mm_sad_epu8(_mm_and_si128(_mm_subs_epu8(v, brightBound), mask), zero));
        dark = _mm_add_epi64(dark, _mm_sad_epu8(_mm_and_si128(_mm_subs_epu8(darkBound, v), mask), zero));
    }
    const int brightSum = _mm_cvtsi128_si32(bright) + _mm_extract_epi16(bright, 4);
    const int darkSum = _mm_cvtsi128_si32(dark) + _mm_extract_epi16(dark, 4);
    return std::max(darkSum, brightSum);
}

} // namespace

void fastCornerScores(const ViewF<8>& image, const std::vector<CornerPoint>& corners, int threshold,
                      std::vector<int>& scores) {
    int ringOffsets[16];
    for (int i = 0; i < 16; ++i)
        ringOffsets[i] = kFastRingOffsets[i][0] + kFastRingOffsets[i][1] * image.stride();
    scores.resize(corners.size());
    // Whole rows may be read where x + 4 is still in the image.
    const int lastRowsX = int(image.width()) - 5;
    for (size_t i = 0; i < corners.size(); ++i) {
        const CornerPoint corner = corners[i];
        if (threshold >= 0 && corner.x >= 3 && corner.x <= lastRowsX)
            scores[i] = fastCornerScoreByRows(image.data() + int64_t(corner.y) * image.stride() + corner.x,
                                              image.stride(), threshold);
        else
            scores[i] = fastCornerScore(image, corner, ringOffsets, threshold);
    }
}

namespace {

// Calls keep(i) for every corner without a strictly stronger 8-neighbour,
// searching the neighbouring rows of the list.
template <typename Keep>
void suppressNonMaximaBySearch(const std::vector<CornerPoint>& corners, const std::vector<int>& scores, Keep keep) {
    const size_t n = corners.size();
    if (n == 0)
        return;
    const int lastY = corners.back().y;
    std::vector<int> rowStart(size_t(std::max(lastY, 0)) + 1, -1);
    for (size_t i = 0; i < n; ++i) {
        int y = corners[i].y;
        if (y >= 0 && y <= lastY && (i == 0 || corners[i - 1].y != y))
            rowStart[size_t(y)] = int(i);
    }

    size_t above = 0;
    size_t below = 0;
    for (size_t i = 0; i < n; ++i) {
        const int x = corners[i].x;
        const int y = corners[i].y;
        const int s = scores[i];
        bool suppressed = false;
        if (i > 0 && corners[i - 1].y == y && corners[i - 1].x == x - 1 && scores[i - 1] > s)
            suppressed = true;
        if (!suppressed && i + 1 < n && corners[i + 1].y == y && corners[i + 1].x == x + 1 && scores[i + 1] > s)
            suppressed = true;

        // The neighbouring rows, each searched with a cursor that only moves on.
        auto searchRow = [&](int rowY, size_t& cursor) {
            if (suppressed || rowY < 0 || rowY > lastY || rowStart[size_t(rowY)] < 0)
                return;
            if (cursor < size_t(rowStart[size_t(rowY)]))
                cursor = size_t(rowStart[size_t(rowY)]);
            while (cursor < n && corners[cursor].y == rowY && corners[cursor].x < x - 1)
                ++cursor;
            for (size_t j = cursor; j < n && corners[j].y == rowY && corners[j].x <= x + 1; ++j)
                if (scores[j] > s) {
                    suppressed = true;
                    return;
                }
        };
        searchRow(y - 1, above);
        searchRow(y + 1, below);
        if (!suppressed)
            keep(i);
    }
}

// Columns of the score rows of suppressNonMaximaByRows at most.
constexpr int64_t kMaxRowSpan = int64_t(1) << 16;
constexpr int kNoCorner = std::numeric_limits<int>::min();

// The same rule read off three rows of scores laid out by column: a few
// loads per corner instead of searches. False, having kept nothing, for
// corners spread over too many columns or above row 0 (which the search
// leaves out of the neighbourhood).
template <typename Keep>
bool suppressNonMaximaByRows(const std::vector<CornerPoint>& corners, const std::vector<int>& scores, Keep keep) {
    const size_t n = corners.size();
    int minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y;
    for (const CornerPoint& c : corners) {
        minX = std::min(minX, c.x);
        maxX = std::max(maxX, c.x);
        minY = std::min(minY, c.y);
    }
    // An empty column either side.
    const int64_t span = int64_t(maxX) - minX + 3;
    if (span > kMaxRowSpan || minY < 0)
        return false;
    const size_t width = size_t(span);
    std::vector<int> rows(3 * width, kNoCorner);
    int64_t rowY[3] = {-1, -1, -1};
    size_t rowBegin[3] = {0, 0, 0}, rowEnd[3] = {0, 0, 0};
    auto column = [&](int x) { return size_t(int64_t(x) - minX + 1); };
    // Row y's corners are [begin, end); its slot held row y - 3 or none.
    auto load = [&](int64_t y, size_t begin, size_t end) {
        const size_t k = size_t(y % 3);
        int* row = rows.data() + k * width;
        for (size_t j = rowBegin[k]; j < rowEnd[k]; ++j)
            row[column(corners[j].x)] = kNoCorner;
        for (size_t j = begin; j < end; ++j)
            row[column(corners[j].x)] = scores[j];
        rowY[k] = y;
        rowBegin[k] = begin;
        rowEnd[k] = end;
    };
    auto rowAt = [&](int64_t y) -> const int* {
        if (y < 0)
            return nullptr;
        const size_t k = size_t(y % 3);
        return rowY[k] == y ? rows.data() + k * width : nullptr;
    };
    auto endOfRow = [&](size_t begin) {
        size_t end = begin;
        while (end < n && corners[end].y == corners[begin].y)
            ++end;
        return end;
    };

    size_t begin = 0;
    size_t end = endOfRow(0);
    while (begin < n) {
        const int64_t y = corners[begin].y;
        if (!rowAt(y))
            load(y, begin, end);
        if (end < n && int64_t(corners[end].y) == y + 1)
            load(y + 1, end, endOfRow(end));
        const int* above = rowAt(y - 1);
        const int* here = rowAt(y);
        const int* below = rowAt(y + 1);
        for (size_t i = begin; i < end; ++i) {
            const size_t c = column(corners[i].x);
            int strongest = std::max(here[c - 1], here[c + 1]);
            if (above)
                strongest = std::max({strongest, above[c - 1], above[c], above[c + 1]});
            if (below)
                strongest = std::max({strongest, below[c - 1], below[c], below[c + 1]});
            if (!(strongest > scores[i]))
                keep(i);
        }
        begin = end;
        end = endOfRow(begin);
    }
    return true;
}

template <typename Keep>
void suppressNonMaxima(const std::vector<CornerPoint>& corners, const std::vector<int>& scores, Keep keep) {
    if (corners.empty())
        return;
    if (!suppressNonMaximaByRows(corners, scores, keep))
        suppressNonMaximaBySearch(corners, scores, keep);
}

} // namespace

void fastNonMaxSuppression(const std::vector<CornerPoint>& corners, const std::vector<int>& scores,
                           std::vector<CornerPoint>& kept) {
    kept.clear();
    kept.reserve(corners.size());
    suppressNonMaxima(corners, scores, [&](size_t i) { kept.push_back(corners[i]); });
}

void fastNonMaxSuppressionWithScores(const std::vector<CornerPoint>& corners, const std::vector<int>& scores,
                                     std::vector<ScoredCorner>& kept) {
    kept.clear();
    kept.reserve(corners.size());
    suppressNonMaxima(corners, scores, [&](size_t i) { kept.push_back({corners[i].x, corners[i].y, scores[i]}); });
}

void detectFastCorners(const ViewF<8>& image, std::vector<CornerPoint>& out, bool nonMax, int threshold, int border) {
    if (threshold >= 255) {
        out.clear();
        return;
    }
    std::vector<CornerPoint> corners;
    std::vector<int> scores;
    fast9Detect(image, corners, threshold);
    fastCornerScores(image, corners, threshold, scores);
    out.clear();
    const int width = int(image.width());
    const int height = int(image.height());
    auto inside = [&](int x, int y) { return x >= border && x < width - border && y >= border && y < height - border; };
    if (nonMax) {
        std::vector<ScoredCorner> kept;
        fastNonMaxSuppressionWithScores(corners, scores, kept);
        for (const ScoredCorner& c : kept)
            if (inside(c.x, c.y))
                out.push_back({c.x, c.y});
    } else {
        for (const CornerPoint& c : corners)
            if (inside(c.x, c.y))
                out.push_back(c);
    }
}

int chooseFastThreshold(const ViewF<8>& image, int border, int targetCount) {
    double ratio = double(image.width()) * double(image.height()) / 307200.0;
    int target = targetCount;
    if (ratio < 1.0)
        target = int(std::sqrt(ratio) * target);
    if (target < 1)
        target = 1;

    std::vector<CornerPoint> corners;
    auto count = [&](int t) {
        detectFastCorners(image, corners, true, t, border);
        return int(corners.size());
    };
    int t = 52;
    do {
        if (count(t) < target)
            break;
        t += 32;
    } while (t < 255);

    int lo = t - 32;
    int hi = t;
    for (int i = 0; i < 5; ++i) {
        int mid = (lo + hi) / 2;
        if (count(mid) < target)
            hi = mid;
        else
            lo = mid;
    }
    return std::min(lo, 40);
}

namespace {

// The corners at the threshold that survive suppression, in row order, with
// their scores when Kept is ScoredCorner.
template <typename Kept> void suppressedCorners(const ViewF<8>& image, int threshold, std::vector<Kept>& kept) {
    std::vector<CornerPoint> corners;
    std::vector<int> scores;
    fast9Detect(image, corners, threshold);
    fastCornerScores(image, corners, threshold, scores);
    if constexpr (std::is_same_v<Kept, ScoredCorner>)
        fastNonMaxSuppressionWithScores(corners, scores, kept);
    else
        fastNonMaxSuppression(corners, scores, kept);
}

} // namespace

bool hasTwoDimensionalStructure(const ViewF<8>& image, int x, int y) {
    const int width = int(image.width());
    const int height = int(image.height());
    if (x < 4 || y < 4 || x >= width - 4 || y >= height - 4)
        return false;
    const int stride = image.stride();
    int64_t sxx = 0;
    int64_t syy = 0;
    int64_t sxy = 0;
    for (int dy = -3; dy <= 3; ++dy) {
        const uint8_t* row = image.data() + int64_t(y + dy) * stride + x;
        for (int dx = -3; dx <= 3; ++dx) {
            const uint8_t* p = row + dx;
            const int gx = int(p[1]) - int(p[-1]);
            const int gy = int(p[stride]) - int(p[-stride]);
            sxx += gx * gx;
            syy += gy * gy;
            sxy += gx * gy;
        }
    }
    // Eigenvalues (tr +- d) / 2 with d^2 = (sxx - syy)^2 + 4 sxy^2; the
    // smaller is at least k times the larger when
    // (1 - k) tr >= (1 + k) d, both sides non-negative.
    constexpr double k = 0.05;
    const double trace = double(sxx + syy);
    if (trace <= 0)
        return false;
    const double diff = double(sxx - syy);
    const double d2 = diff * diff + 4.0 * double(sxy) * double(sxy);
    const double lhs = (1 - k) * trace;
    return lhs * lhs >= (1 + k) * (1 + k) * d2;
}

void fillWeakCorners(const ViewF<8>& image, std::vector<CornerPoint>& corners, int weakThreshold) {
    constexpr int cell = WeakCornerFill::kCellSize;
    const int columns = (int(image.width()) + cell - 1) / cell;
    const int rows = (int(image.height()) + cell - 1) / cell;
    if (columns <= 0 || rows <= 0)
        return;
    auto cellOf = [&](int x, int y) { return size_t((y / cell) * columns + x / cell); };
    std::vector<int> counts(size_t(columns) * size_t(rows), 0);
    for (const CornerPoint& c : corners)
        ++counts[cellOf(c.x, c.y)];
    auto tooFew = [](int n) { return n < WeakCornerFill::kCellMinimum; };
    auto poor = [&](size_t k) { return tooFew(counts[k]); };
    if (std::none_of(counts.begin(), counts.end(), tooFew))
        return;

    std::vector<ScoredCorner> weak;
    suppressedCorners(image, weakThreshold, weak);

    // The score a poor cell's weak corner needs to be among its strongest:
    // the poor cells' scores ordered by cell, strongest first.
    std::vector<std::pair<size_t, int>> cellScores;
    for (const ScoredCorner& c : weak) {
        const size_t k = cellOf(c.x, c.y);
        if (poor(k))
            cellScores.emplace_back(k, -c.score);
    }
    std::sort(cellScores.begin(), cellScores.end());
    std::vector<int> least(counts.size(), 0);
    constexpr size_t kept = WeakCornerFill::kPerCell;
    for (size_t start = 0, end = 0; start < cellScores.size(); start = end) {
        while (end < cellScores.size() && cellScores[end].first == cellScores[start].first)
            ++end;
        if (end - start > kept)
            least[cellScores[start].first] = -cellScores[start + kept - 1].second;
    }

    // Both lists are in row order: merge, the strong corners of poor cells
    // giving way to the weak ones.
    std::vector<CornerPoint> merged;
    merged.reserve(corners.size() + weak.size());
    auto strong = corners.begin();
    auto takeStrongBefore = [&](int x, int y) {
        for (; strong != corners.end() && (strong->y < y || (strong->y == y && strong->x < x)); ++strong)
            if (!poor(cellOf(strong->x, strong->y)))
                merged.push_back(*strong);
    };
    for (const ScoredCorner& c : weak) {
        const size_t k = cellOf(c.x, c.y);
        if (!poor(k) || c.score < least[k] || !hasTwoDimensionalStructure(image, c.x, c.y))
            continue;
        takeStrongBefore(c.x, c.y);
        merged.push_back({c.x, c.y});
    }
    takeStrongBefore(std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
    corners.swap(merged);
}

FrameContrast measureContrast(const ViewF<8>& image, int reference) {
    FrameContrast contrast;
    contrast.reference = reference;
    const int width = int(image.width()), height = int(image.height());
    if (width < 3 || height < 3) {
        contrast.spread = reference;
        return contrast;
    }
    // Grey levels on every second pixel of every second row.
    std::array<uint32_t, 256> levels{};
    uint32_t samples = 0;
    for (int y = 1; y + 1 < height; y += 2) {
        const uint8_t* row = image.row(uint32_t(y));
        for (int x = 1; x + 1 < width; x += 2)
            ++levels[row[x]];
        samples += uint32_t(width - 1) / 2;
    }
    const auto percentile = [samples](const auto& histogram, double share) {
        const uint64_t wanted = uint64_t(share * samples);
        uint64_t seen = 0;
        for (size_t i = 0; i < histogram.size(); ++i) {
            seen += histogram[i];
            if (seen > wanted)
                return int(i);
        }
        return int(histogram.size()) - 1;
    };
    contrast.spread = percentile(levels, 0.95) - percentile(levels, 0.05);
    // An image of the reference contrast or more keeps every nominal
    // threshold whatever its noise: most frames end here.
    if (contrast.spread >= reference)
        return contrast;
    // The magnitudes of the second difference [1 -2 1] x [1 -2 1] (6 sigma
    // for white noise) on the same pixels. The median magnitude of a normal
    // variable is 0.6745 sigma; the median ignores the edges and texture that
    // dominate the mean.
    std::vector<uint32_t> residuals(4 * 255 * 4 + 1, 0);
    for (int y = 1; y + 1 < height; y += 2) {
        const uint8_t* above = image.row(uint32_t(y - 1));
        const uint8_t* row = image.row(uint32_t(y));
        const uint8_t* below = image.row(uint32_t(y + 1));
        for (int x = 1; x + 1 < width; x += 2) {
            const int r = above[x - 1] - 2 * above[x] + above[x + 1] - 2 * (row[x - 1] - 2 * row[x] + row[x + 1]) +
                          below[x - 1] - 2 * below[x] + below[x + 1];
            ++residuals[size_t(std::abs(r))];
        }
    }
    const double noise = percentile(residuals, 0.5) / (6.0 * 0.6745);
    contrast.floor =
        std::max(ContrastAdaptedThreshold::kMinimum, int(std::lround(ContrastAdaptedThreshold::kNoiseFactor * noise)));
    return contrast;
}

int FrameContrast::threshold(int nominal) const {
    const int scaled = int(std::lround(double(nominal) * spread / reference));
    return std::min(nominal, std::max(floor, scaled));
}

int contrastAdaptedFastThreshold(const ViewF<8>& image, int nominal) {
    return measureContrast(image).threshold(nominal);
}

void Fast9FeatureDetector::detect(const ViewF<8>& image, PointFeatureDetectorCallback& callback) const {
    int t = m_threshold;
    int weak = m_weakThreshold;
    if (t == 0) {
        t = chooseFastThreshold(image, 0, m_targetCount);
    } else if (m_referenceSpread > 0) {
        const FrameContrast contrast = measureContrast(image, m_referenceSpread);
        t = contrast.threshold(t);
        weak = contrast.threshold(weak);
    }
    std::vector<CornerPoint> kept;
    suppressedCorners(image, t, kept);
    if (weak > 0 && weak < t)
        fillWeakCorners(image, kept, weak);
    for (const CornerPoint& c : kept) {
        const uint8_t* pixel = image.data() + int64_t(c.y) * image.stride() + c.x;
        float orientation = float(computeOrientation(pixel, image.stride()));
        int polarity = isDarkCorner(image, c) ? 1 : 0;
        callback(&c, orientation, polarity);
    }
}

} // namespace orvanta::vision::tracking
