#pragma once

// HIP descriptors: five 64-bit band masks over an 8 x 8 rotated sampling
// grid, the 13-bit lookup index, and the error kernels that compare them.
// Descriptors computed here must equal those stored in trained models bit
// for bit, so every constant and rounding step is part of the file format.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvanta::vision::tracking {

struct alignas(8) HIPFeature {
    uint64_t bands[5];
};
static_assert(sizeof(HIPFeature) == 40);

struct HIPFeatureWithIndex {
    HIPFeature feature;
    uint32_t index;
};

// Bit position of sample s in each band mask (the grid is stored transposed).
constexpr unsigned hipSampleBit(unsigned s) { return 8 * (s % 8) + s / 8; }

// Writes the descriptor of the key point at pixel (grey image, rowStride
// bytes per row, 10 pixels of margin on every side). Returns the lookup index
// when computeIndex is 1, else 0.
int computeHIPFeature(HIPFeature& out, const uint8_t* pixel, int rowStride, float angle, int computeIndex);

// The same from a packed copy of the 21 x 21 window around the key point, so
// that rows of any width sample correctly (the sampler's offsets are 16-bit).
int computeHIPFeatureInWindow(HIPFeature& out, const uint8_t* pixel, int rowStride, float angle, int computeIndex);

// Number of sample positions at which a and b share a set bit in the same
// band mask (0 to 64).
unsigned countHIPErrorBits(const HIPFeature& a, const HIPFeature& b);

// errors[n] = error of query against features[n], n < count.
void computeHIPErrors(const HIPFeature& query, const HIPFeature* features, uint32_t* errors, unsigned count);

// As computeHIPErrors for the descriptors whose (x, y) in positions lies
// within the radius of (px, py); 0xFFFFFFFF for the others.
void computeHIPErrorsWithinRadius(const HIPFeature& query, const HIPFeature* features, uint32_t* errors, unsigned count,
                                  const int32_t* positions, int px, int py, unsigned radiusSquared);

// Errors and threshold in one pass: writes, ascending, every n < count whose
// error against the query is below threshold + 1 (unsigned, so none for the
// largest threshold) to indices and its error to errors (both with room for
// count); returns how many. The same as computeHIPErrors followed by
// selectIndicesBelowThreshold(threshold + 1).
unsigned selectHIPErrorsAtMost(const HIPFeature& query, const HIPFeature* features, unsigned count, unsigned threshold,
                               uint32_t* indices, uint32_t* errors);

// Descriptors stored in blocks of eight, band by band: band k of descriptor
// n at word hipBlockedWord(n, k) of the run, so that one vector holds a band
// of eight descriptors. A run's last block is padded to eight.
inline constexpr unsigned kHIPBlockLanes = 8;
constexpr size_t hipBlockedWord(size_t n, unsigned k) {
    return 5 * kHIPBlockLanes * (n / kHIPBlockLanes) + kHIPBlockLanes * k + n % kHIPBlockLanes;
}
// Words a run of count blocked descriptors takes.
constexpr size_t hipBlockedWords(size_t count) {
    return 5 * kHIPBlockLanes * ((count + kHIPBlockLanes - 1) / kHIPBlockLanes);
}

// The blocked descriptor whose band 0 is at location (band k lies 8 k words
// on).
inline HIPFeature blockedHIPFeature(const uint64_t* location) {
    HIPFeature out;
    for (unsigned k = 0; k < 5; ++k)
        out.bands[k] = location[kHIPBlockLanes * k];
    return out;
}

// The same selection as selectHIPErrorsAtMost over the first count
// descriptors of a blocked run (words at the start of a block), eight at a
// time where the processor has AVX-512, else four at a time where it has
// AVX2.
unsigned selectBlockedHIPErrorsAtMost(const HIPFeature& query, const uint64_t* words, unsigned count,
                                      unsigned threshold, uint32_t* indices, uint32_t* errors);

// Descriptors stored band by band: band k of descriptor n at
// words[k * stride + n]. The same selection as selectHIPErrorsAtMost on the
// descriptors in their usual form, four at a time where the processor has
// AVX2.
unsigned selectHIPErrorsAtMostByBand(const HIPFeature& query, const uint64_t* words, size_t stride, unsigned count,
                                     unsigned threshold, uint32_t* indices, uint32_t* errors);

// selectHIPErrorsAtMostByBand for four queries at once (each with its own
// outputs; written[j] receives query j's count), reading the descriptors once.
void selectHIPErrorsAtMostByBandFour(const HIPFeature* const queries[4], const uint64_t* words, size_t stride,
                                     unsigned count, unsigned threshold, uint32_t* const indices[4],
                                     uint32_t* const errors[4], unsigned written[4]);

// Every form of the band-by-band, the blocked and the four-query selection
// this processor runs (one of the three set per entry), for tests that
// compare them.
struct HIPSelectionForm {
    unsigned (*byBand)(const uint64_t* query, const uint64_t* words, size_t stride, unsigned count, unsigned threshold,
                       uint32_t* indices, uint32_t* errors);
    unsigned (*blocked)(const uint64_t* query, const uint64_t* words, unsigned count, unsigned threshold,
                        uint32_t* indices, uint32_t* errors);
    void (*four)(const HIPFeature* const* queries, const uint64_t* words, size_t stride, unsigned count,
                 unsigned threshold, uint32_t* const* indices, uint32_t* const* errors, unsigned* written);
};
std::vector<HIPSelectionForm> hipSelectionFormsForTesting();

// Writes, ascending, every n < count with values[n] < threshold; returns how
// many.
unsigned selectIndicesBelowThreshold(uint32_t* out, const uint32_t* values, unsigned count, unsigned threshold);

} // namespace orvanta::vision::tracking
