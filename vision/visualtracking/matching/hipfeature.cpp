#include "vision/visualtracking/matching/hipfeature.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vision/visualtracking/features/featurepointkernels.h"
#include "vision/visualtracking/common/rotategrid.h"

namespace orvanta::vision::tracking {

namespace {

float floatFromBits(uint32_t bits) { return std::bit_cast<float>(bits); }

// Truncating conversion as the vector unit does it: NaN gives 0.
int truncateToInt(float value) {
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0f)
        return 2147483647;
    if (value <= -2147483648.0f)
        return -2147483647 - 1;
    return static_cast<int>(value);
}

const unsigned indexSamples[12] = {47, 15, 62, 30, 5, 52, 11, 58, 33, 1, 48, 16};

inline uint64_t sharedPositions(const uint64_t* a, const uint64_t* b) {
    return (a[0] & b[0]) | (a[1] & b[1]) | (a[2] & b[2]) | (a[3] & b[3]) | (a[4] & b[4]);
}

// Inlined into each kernel below so that the population count compiles to
// the instruction the kernel's target allows.
template <bool Hardware>
__attribute__((always_inline)) inline void errorsOfRunImpl(const uint64_t* query, const HIPFeature* features,
                                                           uint32_t* errors, unsigned count) {
    for (unsigned n = 0; n < count; ++n)
        errors[n] = static_cast<uint32_t>(__builtin_popcountll(sharedPositions(query, features[n].bands)));
}

// The processor's population count instruction where it has one.
__attribute__((target("popcnt"))) void errorsOfRunPopcnt(const uint64_t* query, const HIPFeature* features,
                                                         uint32_t* errors, unsigned count) {
    errorsOfRunImpl<true>(query, features, errors, count);
}

void errorsOfRunPortable(const uint64_t* query, const HIPFeature* features, uint32_t* errors, unsigned count) {
    errorsOfRunImpl<false>(query, features, errors, count);
}

using ErrorKernel = void (*)(const uint64_t*, const HIPFeature*, uint32_t*, unsigned);

// Chosen on first use rather than by the loader, which would run the choice
// before sanitizers and other start-up code are ready.
ErrorKernel errorKernel() {
    static const ErrorKernel kernel = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("popcnt") ? &errorsOfRunPopcnt : &errorsOfRunPortable;
    }();
    return kernel;
}

void errorsOfRun(const uint64_t* query, const HIPFeature* features, uint32_t* errors, unsigned count) {
    errorKernel()(query, features, errors, count);
}

// The candidates n in [begin, count) whose error, the population count of
// shared(n) (the positions they share with the query), is below threshold + 1
// (unsigned, so none for the largest threshold): their indices and errors
// are written ascending from slot `written` on, which returns advanced.
// Within a group of four holding a pass, each candidate is written and kept
// by advancing the count only on a pass (no branch per candidate); few
// candidates pass, so a group without one writes nothing.
template <typename Shared>
__attribute__((always_inline)) inline unsigned selectBelowLimit(Shared shared, unsigned begin, unsigned count,
                                                                unsigned threshold, uint32_t* indices, uint32_t* errors,
                                                                unsigned written) {
    const uint32_t limit = threshold + 1u;
    unsigned n = begin;
    for (; n + 4 <= count; n += 4) {
        uint32_t group[4];
        bool any = false;
        for (unsigned k = 0; k < 4; ++k) {
            group[k] = static_cast<uint32_t>(__builtin_popcountll(shared(n + k)));
            any |= group[k] < limit;
        }
        if (!any)
            continue;
        for (unsigned k = 0; k < 4; ++k) {
            indices[written] = n + k;
            errors[written] = group[k];
            written += group[k] < limit ? 1u : 0u;
        }
    }
    for (; n < count; ++n) {
        const uint32_t error = static_cast<uint32_t>(__builtin_popcountll(shared(n)));
        indices[written] = n;
        errors[written] = error;
        written += error < limit ? 1u : 0u;
    }
    return written;
}

__attribute__((always_inline)) inline unsigned selectErrorsImpl(const uint64_t* query, const HIPFeature* features,
                                                                unsigned count, unsigned threshold, uint32_t* indices,
                                                                uint32_t* errors) {
    return selectBelowLimit([&](unsigned n) { return sharedPositions(query, features[n].bands); }, 0, count, threshold,
                            indices, errors, 0);
}

__attribute__((target("popcnt"))) unsigned selectErrorsPopcnt(const uint64_t* query, const HIPFeature* features,
                                                              unsigned count, unsigned threshold, uint32_t* indices,
                                                              uint32_t* errors) {
    return selectErrorsImpl(query, features, count, threshold, indices, errors);
}

unsigned selectErrorsPortable(const uint64_t* query, const HIPFeature* features, unsigned count, unsigned threshold,
                              uint32_t* indices, uint32_t* errors) {
    return selectErrorsImpl(query, features, count, threshold, indices, errors);
}

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start some results from an undefined vector
// and warn of it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Appends the descriptors n .. n + 7 whose bit in `passing` is set, with
// their errors (the lanes of `counts`), at `written`; returns the new count.
// Every lane is written and the count moves only past the passing ones, so
// the loop has no branch.
__attribute__((target("avx512f"), always_inline)) inline unsigned
appendPassingLanes(__m512i counts, unsigned passing, unsigned n, uint32_t* indices, uint32_t* errors,
                   unsigned written) {
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, counts);
    for (unsigned k = 0; k < 8; ++k) {
        indices[written] = n + k;
        errors[written] = static_cast<uint32_t>(lanes[k]);
        written += (passing >> k) & 1u;
    }
    return written;
}

// The same appends from registers: the passing lanes are packed to the front
// and all eight written, so the count moves past the passing ones without a
// branch, which many passes would leave to chance. The outputs need room for
// eight from `written` on.
__attribute__((target("avx512f"), always_inline)) inline unsigned
appendPassingLanesPacked(__m512i counts, unsigned passing, unsigned n, uint32_t* indices, uint32_t* errors,
                         unsigned written) {
    const __m512i lanes = _mm512_add_epi64(_mm512_set1_epi64(n), _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
    const auto mask = static_cast<__mmask8>(passing);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(indices + written),
                        _mm512_cvtepi64_epi32(_mm512_maskz_compress_epi64(mask, lanes)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(errors + written),
                        _mm512_cvtepi64_epi32(_mm512_maskz_compress_epi64(mask, counts)));
    return written + static_cast<unsigned>(__builtin_popcount(passing));
}

#pragma GCC diagnostic pop
#endif

using SelectKernel = unsigned (*)(const uint64_t*, const HIPFeature*, unsigned, unsigned, uint32_t*, uint32_t*);

SelectKernel selectKernel() {
    static const SelectKernel kernel = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("popcnt") ? &selectErrorsPopcnt : &selectErrorsPortable;
    }();
    return kernel;
}

bool hasAvx512Popcount() {
    __builtin_cpu_init();
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vpopcntdq") &&
           __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

// A kernel's forms this processor runs, slowest first: the portable one, then the AVX-512 one where there is one
// and the processor has it.
template <class Kernel>
std::vector<Kernel> portableAndAvx512Forms(Kernel portable, Kernel avx512) {
    std::vector<Kernel> forms{portable};
    if (avx512 && hasAvx512Popcount())
        forms.push_back(avx512);
    return forms;
}

// The fastest of a kernel's forms, chosen once.
template <class Kernel, std::vector<Kernel> (*Forms)()>
Kernel fastestForm() {
    static const Kernel kernel = Forms().back();
    return kernel;
}

template <bool Hardware>
__attribute__((always_inline)) inline void
errorsWithinRadiusImpl(const uint64_t* query, const HIPFeature* features, uint32_t* errors, unsigned count,
                       const int32_t* positions, int px, int py, unsigned radiusSquared) {
    for (unsigned n = 0; n < count; ++n) {
        const uint32_t dx = static_cast<uint32_t>(positions[2 * n]) - static_cast<uint32_t>(px);
        const uint32_t dy = static_cast<uint32_t>(positions[2 * n + 1]) - static_cast<uint32_t>(py);
        const uint32_t distance = dx * dx + dy * dy;
        errors[n] = distance <= radiusSquared
                        ? static_cast<uint32_t>(__builtin_popcountll(sharedPositions(query, features[n].bands)))
                        : 0xFFFFFFFFu;
    }
}

__attribute__((target("popcnt"))) void errorsWithinRadiusPopcnt(const uint64_t* query, const HIPFeature* features,
                                                                uint32_t* errors, unsigned count,
                                                                const int32_t* positions, int px, int py,
                                                                unsigned radiusSquared) {
    errorsWithinRadiusImpl<true>(query, features, errors, count, positions, px, py, radiusSquared);
}

void errorsWithinRadiusPortable(const uint64_t* query, const HIPFeature* features, uint32_t* errors, unsigned count,
                                const int32_t* positions, int px, int py, unsigned radiusSquared) {
    errorsWithinRadiusImpl<false>(query, features, errors, count, positions, px, py, radiusSquared);
}

using RadiusErrorKernel = void (*)(const uint64_t*, const HIPFeature*, uint32_t*, unsigned, const int32_t*, int, int,
                                   unsigned);

RadiusErrorKernel radiusErrorKernel() {
    static const RadiusErrorKernel kernel = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("popcnt") ? &errorsWithinRadiusPopcnt : &errorsWithinRadiusPortable;
    }();
    return kernel;
}

// Bit s of the result is set when samples[s] <= threshold.
uint64_t samplesAtOrBelow(const uint8_t samples[64], uint8_t threshold) {
#if defined(__SSE2__)
    const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 16 * k));
        const __m128i le = _mm_cmpeq_epi8(_mm_min_epu8(v, t), v);
        mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(le))) << (16 * k);
    }
    return mask;
#else
    uint64_t mask = 0;
    for (unsigned s = 0; s < 64; ++s)
        mask |= static_cast<uint64_t>(samples[s] <= threshold) << s;
    return mask;
#endif
}

// Moves bit 8 r + c to bit 8 c + r: sample order to the descriptor's
// transposed bit order.
uint64_t transposeBits8x8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

void sampleSums(const uint8_t samples[64], uint32_t& sum, uint32_t& sumSq) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero, squares = zero;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 16 * k));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(v, zero));
        const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        squares = _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    sum = static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) + static_cast<uint32_t>(_mm_extract_epi16(sums, 4));
    squares = _mm_add_epi32(squares, _mm_shuffle_epi32(squares, _MM_SHUFFLE(1, 0, 3, 2)));
    squares = _mm_add_epi32(squares, _mm_shuffle_epi32(squares, _MM_SHUFFLE(2, 3, 0, 1)));
    sumSq = static_cast<uint32_t>(_mm_cvtsi128_si32(squares));
#else
    sum = 0;
    sumSq = 0;
    for (unsigned s = 0; s < 64; ++s) {
        sum += samples[s];
        sumSq += static_cast<uint32_t>(samples[s]) * samples[s];
    }
#endif
}

unsigned pairError(const uint64_t* a, const uint64_t* b) {
    return static_cast<unsigned>(__builtin_popcountll(sharedPositions(a, b)));
}

} // namespace

int computeHIPFeature(HIPFeature& out, const uint8_t* pixel, int rowStride, float angle, int computeIndex) {
    uint8_t samples[64];
    rotateGrid(pixel, rowStride, angle, 2, 1.0f, samples);

    uint32_t sum = 0;
    uint32_t sumSq = 0;
    sampleSums(samples, sum, sumSq);
    const float inv64 = floatFromBits(0x3C800000u);
    const float outer = floatFromBits(0x3F60D8EDu);
    const float inner = floatFromBits(0x3E95E5F3u);
    const float mean = static_cast<float>(sum) * inv64;
    const float variance = static_cast<float>(sumSq) * inv64 - mean * mean;
    const float sigma = sqrtf(variance);
    const uint8_t t1 = static_cast<uint8_t>(truncateToInt(sigma * -outer + mean));
    const uint8_t t2 = static_cast<uint8_t>(truncateToInt(sigma * -inner + mean));
    const uint8_t t3 = static_cast<uint8_t>(truncateToInt(sigma * inner + mean));
    const uint8_t t4 = static_cast<uint8_t>(truncateToInt(sigma * outer + mean));

    // Masks in sample order of the samples at or below each threshold; the
    // bands lie between consecutive thresholds.
    const uint64_t le1 = transposeBits8x8(samplesAtOrBelow(samples, t1));
    const uint64_t le2 = transposeBits8x8(samplesAtOrBelow(samples, t2));
    const uint64_t le3 = transposeBits8x8(samplesAtOrBelow(samples, t3));
    const uint64_t le4 = transposeBits8x8(samplesAtOrBelow(samples, t4));
    out.bands[0] = le1;
    out.bands[1] = le2 & ~le1;
    out.bands[2] = le3 & ~le2;
    out.bands[3] = le4 & ~le3;
    out.bands[4] = ~le4;

    if (computeIndex != 1)
        return 0;
    const int m = truncateToInt(mean);
    int index = isDarkCorner(pixel, rowStride) ? 1 : 0;
    for (int n = 0; n < 12; ++n) {
        if (static_cast<int>(samples[indexSamples[n]]) > m)
            index |= 1 << (n + 1);
    }
    return index;
}

int computeHIPFeatureInWindow(HIPFeature& out, const uint8_t* pixel, int rowStride, float angle, int computeIndex) {
    constexpr int kMargin = 10;
    constexpr int kWindow = 2 * kMargin + 1;
    uint8_t window[kWindow * kWindow];
    for (int dy = 0; dy < kWindow; ++dy)
        std::memcpy(window + dy * kWindow, pixel + static_cast<ptrdiff_t>(dy - kMargin) * rowStride - kMargin, kWindow);
    return computeHIPFeature(out, window + kMargin * kWindow + kMargin, kWindow, angle, computeIndex);
}

unsigned countHIPErrorBits(const HIPFeature& a, const HIPFeature& b) { return pairError(a.bands, b.bands); }

void computeHIPErrors(const HIPFeature& query, const HIPFeature* features, uint32_t* errors, unsigned count) {
    errorsOfRun(query.bands, features, errors, count);
}

void computeHIPErrorsWithinRadius(const HIPFeature& query, const HIPFeature* features, uint32_t* errors, unsigned count,
                                  const int32_t* positions, int px, int py, unsigned radiusSquared) {
    radiusErrorKernel()(query.bands, features, errors, count, positions, px, py, radiusSquared);
}

unsigned selectHIPErrorsAtMost(const HIPFeature& query, const HIPFeature* features, unsigned count, unsigned threshold,
                               uint32_t* indices, uint32_t* errors) {
    return selectKernel()(query.bands, features, count, threshold, indices, errors);
}

namespace {

// Band k of descriptor n at words[k * stride + n].
__attribute__((always_inline)) inline unsigned selectByBandImpl(const uint64_t* query, const uint64_t* words,
                                                                size_t stride, unsigned begin, unsigned count,
                                                                unsigned threshold, uint32_t* indices, uint32_t* errors,
                                                                unsigned written) {
    return selectBelowLimit(
        [&](unsigned n) {
            return (query[0] & words[n]) | (query[1] & words[stride + n]) | (query[2] & words[2 * stride + n]) |
                   (query[3] & words[3 * stride + n]) | (query[4] & words[4 * stride + n]);
        },
        begin, count, threshold, indices, errors, written);
}

__attribute__((target("popcnt"))) unsigned selectByBandPopcnt(const uint64_t* query, const uint64_t* words,
                                                              size_t stride, unsigned count, unsigned threshold,
                                                              uint32_t* indices, uint32_t* errors) {
    return selectByBandImpl(query, words, stride, 0, count, threshold, indices, errors, 0);
}

unsigned selectByBandPortable(const uint64_t* query, const uint64_t* words, size_t stride, unsigned count,
                              unsigned threshold, uint32_t* indices, uint32_t* errors) {
    return selectByBandImpl(query, words, stride, 0, count, threshold, indices, errors, 0);
}

// Blocked descriptors (hipBlockedWord) from begin on.
__attribute__((always_inline)) inline unsigned selectBlockedImpl(const uint64_t* query, const uint64_t* words,
                                                                 unsigned begin, unsigned count, unsigned threshold,
                                                                 uint32_t* indices, uint32_t* errors,
                                                                 unsigned written) {
    return selectBelowLimit(
        [&](unsigned n) {
            const uint64_t* lane = words + hipBlockedWord(n, 0);
            return (query[0] & lane[0]) | (query[1] & lane[kHIPBlockLanes]) | (query[2] & lane[2 * kHIPBlockLanes]) |
                   (query[3] & lane[3 * kHIPBlockLanes]) | (query[4] & lane[4 * kHIPBlockLanes]);
        },
        begin, count, threshold, indices, errors, written);
}

__attribute__((target("popcnt"))) unsigned selectBlockedPopcnt(const uint64_t* query, const uint64_t* words,
                                                               unsigned count, unsigned threshold, uint32_t* indices,
                                                               uint32_t* errors) {
    return selectBlockedImpl(query, words, 0, count, threshold, indices, errors, 0);
}

unsigned selectBlockedPortable(const uint64_t* query, const uint64_t* words, unsigned count, unsigned threshold,
                               uint32_t* indices, uint32_t* errors) {
    return selectBlockedImpl(query, words, 0, count, threshold, indices, errors, 0);
}

#if defined(__x86_64__)
// Four descriptors a step: the shared positions of each in a 64-bit lane,
// counted a nibble at a time by table lookup and summed per lane.
__attribute__((target("avx2"), always_inline)) inline __m256i countLanesAvx2(__m256i shared) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                           2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(shared, low)),
                                          _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi64(shared, 4), low)));
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

// Appends the descriptors n .. n + 3 whose counts (one a lane) are below the
// limits, with their counts, at `written`; returns the new count. Few pass:
// a group of four without one writes nothing.
__attribute__((target("avx2"), always_inline)) inline unsigned
appendPassingAvx2(__m256i counts, __m256i limits, unsigned n, uint32_t* indices, uint32_t* errors, unsigned written) {
    const int passing = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(limits, counts)));
    if (passing == 0)
        return written;
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), counts);
    for (unsigned k = 0; k < 4; ++k) {
        indices[written] = n + k;
        errors[written] = static_cast<uint32_t>(lanes[k]);
        written += static_cast<unsigned>(passing >> k) & 1u;
    }
    return written;
}

// Four descriptors a step, band k of descriptors n .. n + 3 at band(n, k);
// returns how many it wrote, the descriptors from count - count % 4 on left
// to the caller.
template <class Band>
__attribute__((target("avx2,popcnt"), always_inline)) inline unsigned
selectBandsAvx2(const uint64_t* query, Band band, unsigned count, unsigned threshold, uint32_t* indices,
                uint32_t* errors) {
    __m256i q[5];
    for (int k = 0; k < 5; ++k)
        q[k] = _mm256_set1_epi64x(static_cast<long long>(query[k]));
    // As the scalar form compares: below threshold + 1, which wraps to 0.
    const __m256i limits = _mm256_set1_epi64x(static_cast<long long>(static_cast<uint32_t>(threshold + 1u)));
    unsigned written = 0;
    for (unsigned n = 0; n + 4 <= count; n += 4) {
        __m256i shared = _mm256_and_si256(q[0], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(band(n, 0))));
#pragma GCC unroll 4
        for (unsigned k = 1; k < 5; ++k)
            shared = _mm256_or_si256(
                shared, _mm256_and_si256(q[k], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(band(n, k)))));
        written = appendPassingAvx2(countLanesAvx2(shared), limits, n, indices, errors, written);
    }
    return written;
}

__attribute__((target("avx2,popcnt"))) unsigned selectByBandAvx2(const uint64_t* query, const uint64_t* words,
                                                                 size_t stride, unsigned count, unsigned threshold,
                                                                 uint32_t* indices, uint32_t* errors) {
    const unsigned written = selectBandsAvx2(
        query, [&](unsigned n, unsigned k) { return words + k * stride + n; }, count, threshold, indices, errors);
    return selectByBandImpl(query, words, stride, count - count % 4, count, threshold, indices, errors, written);
}

// A band of four blocked descriptors is one load (half a block).
__attribute__((target("avx2,popcnt"))) unsigned selectBlockedAvx2(const uint64_t* query, const uint64_t* words,
                                                                  unsigned count, unsigned threshold, uint32_t* indices,
                                                                  uint32_t* errors) {
    const unsigned written = selectBandsAvx2(
        query, [&](unsigned n, unsigned k) { return words + hipBlockedWord(n, k); }, count, threshold, indices, errors);
    return selectBlockedImpl(query, words, count - count % 4, count, threshold, indices, errors, written);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The population counts of the query's shared positions (q: its bands,
// each in every lane) with descriptors n .. n + 7, band k of them at
// band(n, k): a band of eight is one load.
template <class Band>
__attribute__((target("avx512f,avx512vpopcntdq"), always_inline)) inline __m512i
sharedCountsAvx512(const __m512i* q, Band band, unsigned n) {
    __m512i shared = _mm512_and_si512(q[0], _mm512_loadu_si512(band(n, 0)));
    // 0xF8: shared | (query & words).
#pragma GCC unroll 4
    for (unsigned k = 1; k < 5; ++k)
        shared = _mm512_ternarylogic_epi64(shared, q[k], _mm512_loadu_si512(band(n, k)), 0xF8);
    return _mm512_popcnt_epi64(shared);
}

// Eight descriptors a step with the vector population count, band k of
// descriptors n .. n + 7 at band(n, k); returns how many it wrote, the
// descriptors from count - count % 8 on left to the caller.
template <class Band>
__attribute__((target("avx512f,avx512vpopcntdq,popcnt"), always_inline)) inline unsigned
selectBandsAvx512(const uint64_t* query, Band band, unsigned count, unsigned threshold, uint32_t* indices,
                  uint32_t* errors) {
    __m512i q[5];
    for (int k = 0; k < 5; ++k)
        q[k] = _mm512_set1_epi64(static_cast<long long>(query[k]));
    const __m512i limits = _mm512_set1_epi64(static_cast<long long>(static_cast<uint32_t>(threshold + 1u)));
    unsigned written = 0;
    for (unsigned n = 0; n + 8 <= count; n += 8) {
        const __m512i counts = sharedCountsAvx512(q, band, n);
        const unsigned passing = _mm512_cmplt_epu64_mask(counts, limits);
        if (passing != 0)
            written = appendPassingLanes(counts, passing, n, indices, errors, written);
    }
    return written;
}

__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) unsigned
selectByBandAvx512(const uint64_t* query, const uint64_t* words, size_t stride, unsigned count, unsigned threshold,
                   uint32_t* indices, uint32_t* errors) {
    const unsigned written = selectBandsAvx512(
        query, [&](unsigned n, unsigned k) { return words + k * stride + n; }, count, threshold, indices, errors);
    return selectByBandImpl(query, words, stride, count - count % 8, count, threshold, indices, errors, written);
}

// Lookups in a database pass many of the descriptors they compare (a few in
// a hundred), so the passing lanes are appended without a branch. Two blocks
// go a step: their counts, narrowed to 32 bits, share one vector, so that
// one compress appends the indices and one the errors of sixteen
// descriptors; the appends cost about as much as the comparisons.
__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) unsigned
selectBlockedAvx512(const uint64_t* query, const uint64_t* words, unsigned count, unsigned threshold, uint32_t* indices,
                    uint32_t* errors) {
    __m512i q[5];
    for (int k = 0; k < 5; ++k)
        q[k] = _mm512_set1_epi64(static_cast<long long>(query[k]));
    const __m512i limits = _mm512_set1_epi32(static_cast<int>(threshold + 1u));
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // n is a multiple of eight: its block starts 5 n words on.
    const auto band = [words](unsigned n, unsigned k) { return words + 5 * n + kHIPBlockLanes * k; };
    unsigned written = 0;
    unsigned n = 0;
    // No more descriptors pass than were compared, so the sixteen lanes
    // stored from written lie within count.
    for (; n + 2 * kHIPBlockLanes <= count; n += 2 * kHIPBlockLanes) {
        const __m256i low = _mm512_cvtepi64_epi32(sharedCountsAvx512(q, band, n));
        const __m256i high = _mm512_cvtepi64_epi32(sharedCountsAvx512(q, band, n + kHIPBlockLanes));
        const __m512i counts = _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
        const __mmask16 passing = _mm512_cmplt_epu32_mask(counts, limits);
        _mm512_storeu_si512(indices + written,
                            _mm512_maskz_compress_epi32(passing, _mm512_add_epi32(_mm512_set1_epi32(int(n)), lanes)));
        _mm512_storeu_si512(errors + written, _mm512_maskz_compress_epi32(passing, counts));
        written += static_cast<unsigned>(__builtin_popcount(passing));
    }
    if (n + kHIPBlockLanes <= count) {
        const __m512i counts = sharedCountsAvx512(q, band, n);
        const unsigned passing =
            _mm512_cmplt_epu64_mask(counts, _mm512_set1_epi64(static_cast<long long>(uint32_t(threshold + 1u))));
        written = appendPassingLanesPacked(counts, passing, n, indices, errors, written);
        n += kHIPBlockLanes;
    }
    return selectBlockedImpl(query, words, n, count, threshold, indices, errors, written);
}

// Four queries against the same descriptors: each run of eight is read once
// for all four.
__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) void
selectByBandFourAvx512(const HIPFeature* const* queries, const uint64_t* words, size_t stride, unsigned count,
                       unsigned threshold, uint32_t* const* indices, uint32_t* const* errors, unsigned* written) {
    __m512i q[4][5];
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 5; ++k)
            q[j][k] = _mm512_set1_epi64(static_cast<long long>(queries[j]->bands[k]));
    const __m512i limits = _mm512_set1_epi64(static_cast<long long>(static_cast<uint32_t>(threshold + 1u)));
    unsigned n = 0;
    for (; n + 8 <= count; n += 8) {
        __m512i w[5];
        for (size_t k = 0; k < 5; ++k)
            w[k] = _mm512_loadu_si512(words + k * stride + n);
        for (int j = 0; j < 4; ++j) {
            __m512i shared = _mm512_and_si512(q[j][0], w[0]);
            // 0xF8: shared | (query & words).
            for (int k = 1; k < 5; ++k)
                shared = _mm512_ternarylogic_epi64(shared, q[j][k], w[k], 0xF8);
            const __m512i counts = _mm512_popcnt_epi64(shared);
            const unsigned passing = _mm512_cmplt_epu64_mask(counts, limits);
            if (passing != 0)
                written[j] = appendPassingLanes(counts, passing, n, indices[j], errors[j], written[j]);
        }
    }
    for (int j = 0; j < 4; ++j)
        written[j] = selectByBandImpl(queries[j]->bands, words, stride, n, count, threshold, indices[j], errors[j],
                                      written[j]);
}
#pragma GCC diagnostic pop
#endif

using SelectByBandKernel = unsigned (*)(const uint64_t*, const uint64_t*, size_t, unsigned, unsigned, uint32_t*,
                                        uint32_t*);

using SelectBlockedKernel = unsigned (*)(const uint64_t*, const uint64_t*, unsigned, unsigned, uint32_t*, uint32_t*);

using SelectByBandFourKernel = void (*)(const HIPFeature* const*, const uint64_t*, size_t, unsigned, unsigned,
                                       uint32_t* const*, uint32_t* const*, unsigned*);

#if !defined(__x86_64__)
constexpr SelectByBandFourKernel selectByBandFourAvx512 = nullptr;
#endif

std::vector<SelectByBandKernel> byBandForms();

// The single-query form once per query.
void selectByBandFourEach(const HIPFeature* const* queries, const uint64_t* words, size_t stride, unsigned count,
                          unsigned threshold, uint32_t* const* indices, uint32_t* const* errors, unsigned* written) {
    const SelectByBandKernel single = fastestForm<SelectByBandKernel, byBandForms>();
    for (int j = 0; j < 4; ++j)
        written[j] = single(queries[j]->bands, words, stride, count, threshold, indices[j], errors[j]);
}

std::vector<SelectByBandFourKernel> byBandFourForms() {
    return portableAndAvx512Forms<SelectByBandFourKernel>(&selectByBandFourEach, selectByBandFourAvx512);
}

std::vector<SelectBlockedKernel> blockedForms() {
    __builtin_cpu_init();
    std::vector<SelectBlockedKernel> forms{&selectBlockedPortable};
    if (__builtin_cpu_supports("popcnt"))
        forms.push_back(&selectBlockedPopcnt);
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
        forms.push_back(&selectBlockedAvx2);
    if (hasAvx512Popcount())
        forms.push_back(&selectBlockedAvx512);
#endif
    return forms;
}

std::vector<SelectByBandKernel> byBandForms() {
    __builtin_cpu_init();
    std::vector<SelectByBandKernel> forms{&selectByBandPortable};
    if (__builtin_cpu_supports("popcnt"))
        forms.push_back(&selectByBandPopcnt);
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
        forms.push_back(&selectByBandAvx2);
    if (hasAvx512Popcount())
        forms.push_back(&selectByBandAvx512);
#endif
    return forms;
}

} // namespace

void selectHIPErrorsAtMostByBandFour(const HIPFeature* const queries[4], const uint64_t* words, size_t stride,
                                     unsigned count, unsigned threshold, uint32_t* const indices[4],
                                     uint32_t* const errors[4], unsigned written[4]) {
    fastestForm<SelectByBandFourKernel, byBandFourForms>()(queries, words, stride, count, threshold, indices, errors, written);
}

unsigned selectBlockedHIPErrorsAtMost(const HIPFeature& query, const uint64_t* words, unsigned count,
                                      unsigned threshold, uint32_t* indices, uint32_t* errors) {
    return fastestForm<SelectBlockedKernel, blockedForms>()(query.bands, words, count, threshold, indices, errors);
}

unsigned selectHIPErrorsAtMostByBand(const HIPFeature& query, const uint64_t* words, size_t stride, unsigned count,
                                     unsigned threshold, uint32_t* indices, uint32_t* errors) {
    return fastestForm<SelectByBandKernel, byBandForms>()(query.bands, words, stride, count, threshold, indices, errors);
}

std::vector<HIPSelectionForm> hipSelectionFormsForTesting() {
    std::vector<HIPSelectionForm> forms;
    for (const SelectByBandKernel byBand : byBandForms())
        forms.push_back(HIPSelectionForm{byBand, nullptr, nullptr});
    for (const SelectBlockedKernel blocked : blockedForms())
        forms.push_back(HIPSelectionForm{nullptr, blocked, nullptr});
    for (const SelectByBandFourKernel four : byBandFourForms())
        forms.push_back(HIPSelectionForm{nullptr, nullptr, four});
    return forms;
}

unsigned selectIndicesBelowThreshold(uint32_t* out, const uint32_t* values, unsigned count, unsigned threshold) {
    unsigned written = 0;
    unsigned n = 0;
#if defined(__SSE2__)
    // Few values pass: groups of four without one are passed over whole.
    // Flipping the sign bit makes the signed comparison an unsigned one.
    const __m128i flip = _mm_set1_epi32(int32_t(0x80000000u));
    const __m128i limit = _mm_xor_si128(_mm_set1_epi32(int32_t(threshold)), flip);
    for (; n + 4 <= count; n += 4) {
        const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + n)), flip);
        if (_mm_movemask_epi8(_mm_cmplt_epi32(v, limit)) == 0)
            continue;
        for (unsigned k = n; k < n + 4; ++k) {
            out[written] = k;
            written += values[k] < threshold ? 1u : 0u;
        }
    }
#endif
    for (; n < count; ++n) {
        // Write unconditionally, advance only on a pass: no branch per value.
        out[written] = n;
        written += values[n] < threshold ? 1u : 0u;
    }
    return written;
}

} // namespace orvanta::vision::tracking
