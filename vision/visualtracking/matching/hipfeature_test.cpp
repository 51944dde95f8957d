#include "vision/visualtracking/matching/hipfeature.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vision/visualtracking/common/rotategrid.h"
#include "vision/visualtracking/matching/hipmatchkernels.h"

namespace orvanta::vision::tracking {
namespace {

constexpr int kSize = 41;
constexpr int kStride = 48;
constexpr int kCentre = 20;

struct Patch {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kStride * kSize, 0);
    uint8_t& at(int x, int y) { return pixels[y * kStride + x]; }
    const uint8_t* centre() const { return pixels.data() + kCentre * kStride + kCentre; }
};

HIPFeature fromBands(uint64_t b0, uint64_t b1, uint64_t b2, uint64_t b3, uint64_t b4) {
    return HIPFeature{{b0, b1, b2, b3, b4}};
}

TEST(HIPFeature, UniformPatchFallsIntoTheLowestBand) {
    Patch patch;
    std::memset(patch.pixels.data(), 90, patch.pixels.size());
    HIPFeature feature;
    const int index = computeHIPFeature(feature, patch.centre(), kStride, 0.0f, 1);
    EXPECT_EQ(feature.bands[0], ~uint64_t{0});
    for (int b = 1; b < 5; ++b)
        EXPECT_EQ(feature.bands[b], 0u);
    EXPECT_EQ(index & ~1, 0);
    EXPECT_EQ(computeHIPFeature(feature, patch.centre(), kStride, 0.0f, 0), 0);
}

TEST(HIPFeature, SamplesLandOnTheTransposedBitPositions) {
    struct Case {
        int dx, dy;
        unsigned bit;
    };
    // sample 0 at (+7, +7), sample 1 at (+7, +5), sample 8 at (+5, +7)
    const Case cases[] = {{7, 7, 0}, {7, 5, 8}, {5, 7, 1}, {-7, -7, 63}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        Patch patch;
        std::memset(patch.pixels.data(), 10, patch.pixels.size());
        patch.at(kCentre + c.dx, kCentre + c.dy) = 250;
        HIPFeature feature;
        computeHIPFeature(feature, patch.centre(), kStride, 0.0f, 0);
        EXPECT_EQ(feature.bands[4], uint64_t{1} << c.bit);
        EXPECT_EQ(feature.bands[0] | feature.bands[4], ~uint64_t{0});
        EXPECT_EQ(countHIPErrorBits(feature, feature), 64u);
    }
}

TEST(HIPFeature, TurningTheImageAndTheAngleTogetherKeepsTheDescriptor) {
    std::mt19937 random(7);
    Patch a, b;
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            a.at(x, y) = static_cast<uint8_t>(random() & 255);
    // b is a turned by a quarter: (x, y) -> (-y, x) about the centre
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            b.at(kCentre - (y - kCentre), kCentre + (x - kCentre)) = a.at(x, y);
    HIPFeature fa, fb;
    const int ia = computeHIPFeature(fa, a.centre(), kStride, 0.0f, 1);
    const int ib = computeHIPFeature(fb, b.centre(), kStride, 1.5707963267948966f, 1);
    for (int w = 0; w < 5; ++w)
        EXPECT_EQ(fa.bands[w], fb.bands[w]) << w;
    EXPECT_EQ(ia >> 1, ib >> 1);
    EXPECT_LT(ia, 8192);
    // every position of a computed descriptor is in exactly one band
    uint64_t all = 0;
    unsigned bits = 0;
    for (uint64_t band : fa.bands) {
        all |= band;
        bits += static_cast<unsigned>(__builtin_popcountll(band));
    }
    EXPECT_EQ(all, ~uint64_t{0});
    EXPECT_EQ(bits, 64u);
}

// The bands split the samples by value: a sample's band never lies above
// that of a brighter sample, and equal samples share a band.
TEST(HIPFeature, BandsFollowTheOrderOfTheSampleValues) {
    std::mt19937 random(3);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        Patch patch;
        // Noise, a narrow grey range (many equal samples) and two levels.
        for (uint8_t& v : patch.pixels) {
            const unsigned r = random();
            v = static_cast<uint8_t>(trial % 3 == 0 ? r & 255 : trial % 3 == 1 ? 120 + r % 6 : (r & 1) * 200);
        }
        const float angle = static_cast<float>(trial) * 0.37f - 3.0f;
        uint8_t samples[64];
        rotateGrid(patch.centre(), kStride, angle, 2, 1.0f, samples);
        HIPFeature feature;
        computeHIPFeature(feature, patch.centre(), kStride, angle, 0);
        int band[64];
        for (unsigned s = 0; s < 64; ++s) {
            band[s] = -1;
            for (int b = 0; b < 5; ++b)
                if ((feature.bands[b] >> hipSampleBit(s)) & 1) {
                    ASSERT_EQ(band[s], -1) << "sample " << s << " in two bands";
                    band[s] = b;
                }
            ASSERT_NE(band[s], -1) << "sample " << s << " in no band";
        }
        for (unsigned s = 0; s < 64; ++s)
            for (unsigned t = 0; t < 64; ++t)
                if (samples[s] <= samples[t]) {
                    ASSERT_LE(band[s], band[t]) << s << " " << t;
                }
    }
}

TEST(HIPErrorKernels, ErrorsOfPairsAndOfAnOddTail) {
    const HIPFeature query = fromBands(0xFF, 0, 0, 0, 0xF00);
    const HIPFeature stored[3] = {fromBands(0x0F, 0, 0, 0, 0), fromBands(0, 0, 0, 0, 0),
                                  fromBands(0x1, 0x2, 0, 0, 0x300)};
    uint32_t errors[4] = {99, 99, 99, 99};
    computeHIPErrors(query, stored, errors, 3);
    EXPECT_EQ(errors[0], 4u);
    EXPECT_EQ(errors[1], 0u);
    EXPECT_EQ(errors[2], 3u);
    EXPECT_EQ(errors[3], 99u);
    computeHIPErrors(query, stored, errors, 0);
    EXPECT_EQ(errors[0], 4u);
}

TEST(HIPErrorKernels, RadiusAndThresholdSelection) {
    const HIPFeature query = fromBands(~uint64_t{0}, 0, 0, 0, 0);
    const HIPFeature stored[3] = {fromBands(1, 0, 0, 0, 0), fromBands(3, 0, 0, 0, 0), fromBands(7, 0, 0, 0, 0)};
    const int32_t positions[6] = {5, 5, 6, 5, 5, 5};
    uint32_t errors[3];
    computeHIPErrorsWithinRadius(query, stored, errors, 3, positions, 5, 5, 0);
    EXPECT_EQ(errors[0], 1u);
    EXPECT_EQ(errors[1], 0xFFFFFFFFu);
    EXPECT_EQ(errors[2], 3u);

    const uint32_t values[6] = {0, 7, 6, 0xFFFFFFFF, 3, 8};
    uint32_t selected[6];
    ASSERT_EQ(selectIndicesBelowThreshold(selected, values, 6, 7), 3u);
    EXPECT_EQ(selected[0], 0u);
    EXPECT_EQ(selected[1], 2u);
    EXPECT_EQ(selected[2], 4u);
    EXPECT_EQ(selectIndicesBelowThreshold(selected, values, 6, 0), 0u);

    // Every count (whole groups of four and their tails), sparse and dense
    // passes, and values and thresholds with the top bit set.
    std::mt19937 rng(5);
    std::vector<uint32_t> many(203);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = i % 17 == 0 ? uint32_t(rng() % 8) : i % 29 == 0 ? 0x80000000u + uint32_t(rng() % 9) : uint32_t(rng());
    for (const unsigned limit : {0u, 7u, 0x80000004u, 0xFFFFFFFFu}) {
        for (unsigned count = 0; count <= many.size(); count += (count < 12 ? 1 : 37)) {
            std::vector<uint32_t> out(count + 1), expected;
            for (unsigned n = 0; n < count; ++n)
                if (many[n] < limit)
                    expected.push_back(n);
            const unsigned passed = selectIndicesBelowThreshold(out.data(), many.data(), count, limit);
            ASSERT_EQ(passed, expected.size()) << limit << " " << count;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << limit << " " << count;
        }
    }
}

// Every position in exactly one band, as computeHIPFeature writes them.
HIPFeature partitionedQuery(std::mt19937_64& rng) {
    HIPFeature q{};
    for (unsigned p = 0; p < 64; ++p)
        q.bands[rng() % 5] |= uint64_t{1} << p;
    return q;
}

// The one-pass kernels (descriptors whole, band by band, four queries band
// by band and in blocks of eight), in every form this processor runs, against errors then
// selection: over random stored descriptors of every density, queries with
// disjoint and with overlapping bands, counts with odd tails and thresholds
// from none passing to all (the largest threshold wraps to none in all).
TEST(HIPErrorKernels, OnePassSelectionEqualsErrorsThenSelection) {
    std::mt19937_64 rng(11);
    std::vector<HIPFeature> stored(301);
    for (size_t i = 0; i < stored.size(); ++i) {
        const uint64_t sparse = i % 3 == 0 ? rng() & rng() & rng() : i % 3 == 1 ? rng() : ~uint64_t{0};
        stored[i] = fromBands(rng() & sparse, rng() & sparse, rng() & sparse, rng() & sparse, rng() & sparse);
    }
    std::vector<uint64_t> byBand(5 * stored.size());
    std::vector<uint64_t> blocked(hipBlockedWords(stored.size()));
    for (size_t i = 0; i < stored.size(); ++i)
        for (unsigned k = 0; k < 5; ++k) {
            byBand[k * stored.size() + i] = stored[i].bands[k];
            blocked[hipBlockedWord(i, k)] = stored[i].bands[k];
        }
    const std::vector<HIPSelectionForm> forms = hipSelectionFormsForTesting();
    ASSERT_GE(forms.size(), 2u);
    const std::vector<HIPFeature> queries = {fromBands(rng(), rng() & rng(), rng() | rng(), 0, rng()),
                                             partitionedQuery(rng), partitionedQuery(rng),
                                             fromBands(~uint64_t{0}, 0, 0, 0, 0)};
    size_t selectedSomewhere = 0;
    for (size_t qi = 0; qi < queries.size(); ++qi) {
        const HIPFeature& query = queries[qi];
        for (const unsigned threshold : {0u, 6u, 12u, 20u, 40u, 64u, 0xFFFFFFFFu}) {
            for (unsigned count = 0; count <= stored.size(); count += (count < 17 ? 1 : 41)) {
                const std::string where = std::to_string(qi) + " " + std::to_string(threshold) + " " +
                                          std::to_string(count);
                std::vector<uint32_t> errors(count + 1), expected(count + 1), indices(count + 1), ownErrors(count + 1);
                computeHIPErrors(query, stored.data(), errors.data(), count);
                const unsigned want = selectIndicesBelowThreshold(expected.data(), errors.data(), count, threshold + 1);
                auto check = [&](unsigned got, const std::string& form) {
                    ASSERT_EQ(got, want) << form << " " << where;
                    for (unsigned k = 0; k < got; ++k) {
                        ASSERT_EQ(indices[k], expected[k]) << form << " " << where;
                        ASSERT_EQ(ownErrors[k], errors[expected[k]]) << form << " " << where;
                    }
                };
                check(selectHIPErrorsAtMost(query, stored.data(), count, threshold, indices.data(), ownErrors.data()),
                      "whole");
                check(selectHIPErrorsAtMostByBand(query, byBand.data(), stored.size(), count, threshold,
                                                  indices.data(), ownErrors.data()),
                      "by band");
                check(selectBlockedHIPErrorsAtMost(query, blocked.data(), count, threshold, indices.data(),
                                                   ownErrors.data()),
                      "blocked");
                // The four-query forms see every query at once; this one's
                // outputs are checked.
                std::vector<uint32_t> otherIndices(4 * (count + 1)), otherErrors(4 * (count + 1));
                const HIPFeature* all[4] = {&queries[0], &queries[1], &queries[2], &queries[3]};
                uint32_t* fourIndices[4];
                uint32_t* fourErrors[4];
                for (size_t j = 0; j < 4; ++j) {
                    fourIndices[j] = j == qi ? indices.data() : otherIndices.data() + j * (count + 1);
                    fourErrors[j] = j == qi ? ownErrors.data() : otherErrors.data() + j * (count + 1);
                }
                for (size_t f = 0; f < forms.size(); ++f) {
                    unsigned got = 0;
                    if (forms[f].byBand) {
                        got = forms[f].byBand(query.bands, byBand.data(), stored.size(), count, threshold,
                                              indices.data(), ownErrors.data());
                    } else if (forms[f].blocked) {
                        got = forms[f].blocked(query.bands, blocked.data(), count, threshold, indices.data(),
                                               ownErrors.data());
                    } else {
                        unsigned written[4] = {0, 0, 0, 0};
                        forms[f].four(all, byBand.data(), stored.size(), count, threshold, fourIndices, fourErrors,
                                      written);
                        got = written[qi];
                    }
                    check(got, "form " + std::to_string(f));
                }
                selectedSomewhere += want;
            }
        }
    }
    EXPECT_GT(selectedSomewhere, 1000u);
}

struct Recorder : PointFeatureArrayMatchCallback {
    std::vector<std::pair<unsigned, unsigned>> calls;
    std::vector<uint32_t>* growing = nullptr;
    void match(unsigned index, unsigned error) override {
        calls.emplace_back(index, error);
        if (growing && index == 0)
            growing->push_back(2);
    }
};

// A stored descriptor sharing exactly `shared` positions with an all-band-0 query.
HIPFeature sharing(unsigned shared) {
    return fromBands(shared == 64 ? ~uint64_t{0} : (uint64_t{1} << shared) - 1, 0, 0, 0, 0);
}

TEST(HIPMatchKernels, ReportsEveryCandidateAtOrBelowTheThreshold) {
    const HIPFeature query = sharing(64);
    const HIPFeature stored[3] = {sharing(6), sharing(7), sharing(0)};
    HIPMatchScratch scratch;
    Recorder recorder;
    matchHIPFeatureArray(scratch, query, stored, 0, 6, recorder);
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_TRUE(scratch.errors.empty());

    matchHIPFeatureArray(scratch, query, stored, 3, 6, recorder);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0], std::make_pair(0u, 6u));
    EXPECT_EQ(recorder.calls[1], std::make_pair(2u, 0u));
    EXPECT_EQ(scratch.errors.size(), 4u);
    EXPECT_EQ(scratch.indices.size(), 4u);
}

TEST(HIPMatchKernels, RadiusVariantNeverReportsFarCandidates) {
    const HIPFeature query = sharing(64);
    const HIPFeature stored[4] = {sharing(0), sharing(0), sharing(0), sharing(1)};
    const int32_t positions[8] = {0, 0, 100, 100, 10, 10, 11, 10};
    HIPMatchScratch scratch;
    Recorder recorder;
    matchHIPFeatureArrayInRadius(scratch, query, HIPPixelPosition{10, 10}, 1, stored, 1, 3, positions, 6, recorder);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0], std::make_pair(2u, 0u));
    EXPECT_EQ(recorder.calls[1], std::make_pair(3u, 1u));
}

TEST(HIPMatchKernels, IndexListAndCoveredDescriptors) {
    const HIPFeature query = fromBands(0xF0, 0x0F, 0, 0, 0);
    const HIPFeature stored[4] = {query, fromBands(0x10, 0x01, 0, 0, 0), fromBands(0x10, 0, 0, 0, 1),
                                  fromBands(0, 0, 0, 0, 0)};
    Recorder covered;
    findCoveredHIPFeatures(query, stored, 4, covered);
    ASSERT_EQ(covered.calls.size(), 3u);
    EXPECT_EQ(covered.calls[0], std::make_pair(0u, 0u));
    EXPECT_EQ(covered.calls[1], std::make_pair(1u, 0u));
    EXPECT_EQ(covered.calls[2], std::make_pair(3u, 0u));

    const HIPFeature listQuery = sharing(64);
    const HIPFeature listed[4] = {sharing(0), sharing(5), sharing(1), sharing(0)};
    std::vector<uint32_t> indices = {0, 3};
    Recorder recorder;
    recorder.growing = &indices;
    matchHIPFeatureIndices(listQuery, listed, indices, 1, recorder);
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[1], std::make_pair(3u, 0u));
    EXPECT_EQ(recorder.calls[2], std::make_pair(2u, 1u));
}

TEST(HIPMatchKernels, DetectionCallbackMakesMatchesFromTheRunsPoints) {
    ModelFeaturePoint points[2];
    points[1].position[0] = 4.0f;
    points[1].position[2] = -1.0f;
    points[1].orientation = 0.5f;
    points[1].viewpointBin = 3;
    points[1].backgroundType = 2;
    const HIPFeature query = sharing(64);
    const HIPFeature stored[2] = {sharing(9), sharing(2)};
    std::vector<PointFeatureMatch> matches;
    const float position[2] = {0.25f, -0.5f};
    DetectionMatchCallback callback(matches, position, 1.5f, points, 3, 1);
    HIPMatchScratch scratch;
    matchHIPFeatureArray(scratch, query, stored, 2, 6, callback);
    ASSERT_EQ(matches.size(), 1u);
    const PointFeatureMatch& m = matches[0];
    EXPECT_EQ(m.imagePoint[1], -0.5f);
    EXPECT_EQ(m.imageOrientation, 1.5f);
    EXPECT_EQ(m.modelPoint[0], 4.0f);
    EXPECT_EQ(m.modelPoint[2], -1.0f);
    EXPECT_EQ(m.modelOrientation, 0.5f);
    EXPECT_EQ(m.error, 2);
    EXPECT_EQ(m.viewpointBin, 3);
    EXPECT_EQ(m.backgroundType, 2);
    EXPECT_EQ(m.pyramidLevel, 1u);
}

} // namespace
} // namespace orvanta::vision::tracking
