/*
 * Checks the patch kernels in three ways: against their scalar forms, against scores and sums
 * worked out by hand, and as a chain from copied blocks to the final score. Random input comes
 * from generators with fixed seeds, so each run sees the same patches. Comparisons between two
 * routes are exact, since both are expected to reach the same integers before the one float
 * division. Output buffers start with fill values where the tests check which slots were written.
 */
#include "vision/visualtracking/slam/patchcorrelation.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace orvanta::vision::tracking {
namespace {

constexpr int kStride = 23; // not a multiple of 8 or 16: rows start unaligned

struct Patch {
    // Each row has 8 patch bytes and 15 gap bytes. randomPatch fills the gaps with noise too, so a
    // kernel that reads beyond column 7 is likely to disagree.
    std::array<uint8_t, 8 * kStride> bytes{};
    uint8_t at(int r, int c) const { return bytes[r * kStride + c]; }
    void set(int r, int c, uint8_t v) { bytes[r * kStride + c] = v; }
};

Patch randomPatch(std::mt19937& rng) {
    Patch p;
    for (auto& b : p.bytes)
        b = static_cast<uint8_t>(rng());
    return p;
}

Patch filledPatch(uint8_t value) {
    Patch p;
    p.bytes.fill(value);
    return p;
}

Patch checkerPatch(uint8_t low, uint8_t high) {
    Patch p;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            p.set(r, c, (r + c) % 2 ? high : low);
    return p;
}

// Inverting a byte also inverts its quantised value, (255 - v) >> 3 = 31 - (v >> 3), so the
// covariance with the source is exactly minus its variance.
Patch negative(const Patch& p) {
    Patch n;
    for (size_t i = 0; i < p.bytes.size(); ++i)
        n.bytes[i] = static_cast<uint8_t>(255 - p.bytes[i]);
    return n;
}

float ncc(const Patch& a, const Patch& b) { return patchNcc8x8(a.bytes.data(), kStride, b.bytes.data(), kStride); }

TEST(PatchNcc8x8, VectorPathEqualsScalarOnRandomAndEdgePatches) {
    std::mt19937 rng(17);
    // 7 and 8 sit on either side of a quantising step and become 0 and 1, while 248 and 255 both
    // become 31, so that checkerboard turns flat. The 0 and 255 board gives the largest possible
    // variance.
    std::vector<Patch> patches = {
        filledPatch(0),       filledPatch(255),       filledPatch(7),     filledPatch(8),
        checkerPatch(0, 255), checkerPatch(248, 255), checkerPatch(7, 8), negative(checkerPatch(0, 255))};
    for (int i = 0; i < 60; ++i)
        patches.push_back(randomPatch(rng));
    // Runs every ordered pair, 68 * 68 in all, including each patch with itself, which is the case
    // closest to the upper bound of 1.
    for (const Patch& a : patches) {
        for (const Patch& b : patches) {
            const float vector = ncc(a, b);
            const float scalar = patchNcc8x8Scalar(a.bytes.data(), kStride, b.bytes.data(), kStride);
            ASSERT_EQ(vector, scalar);
            ASSERT_GE(vector, 0.0f);
            ASSERT_LT(vector, 1.0f);
        }
    }
}

TEST(PatchNcc8x8, ScoresFollowTheQuantisedVariance) {
    // Quantised checkerboard of 0 and 6: Sa = 192, Saa = 1152, variance
    // (64 * 1152 - 192^2) >> 6 = 576 = c', so the score is 576^2 / 577^2.
    const Patch checker = checkerPatch(0, 48);
    EXPECT_FLOAT_EQ(ncc(checker, checker), 576.0f * 576.0f / (577.0f * 577.0f));

    // One pixel at 31 on 0: variance (64 * 961 - 961) >> 6 = 945.
    Patch spot = filledPatch(0);
    // 31 << 3 is 248, the smallest byte that quantises to 31.
    spot.set(0, 0, 31 << 3);
    EXPECT_FLOAT_EQ(ncc(spot, spot), 945.0f * 945.0f / (946.0f * 946.0f));

    EXPECT_EQ(ncc(checker, negative(checker)), 0.0f);
    std::mt19937 rng(3);
    const Patch textured = randomPatch(rng);
    // Against a constant 25 (200 >> 3) the covariance is 64 * 25 * Sa - Sa * 1600 = 0, whatever
    // the texture.
    EXPECT_EQ(ncc(textured, filledPatch(200)), 0.0f);
    // Both variances are 0 here, so the score is 0 / (1 * 1) and not a division by zero.
    EXPECT_EQ(ncc(filledPatch(90), filledPatch(200)), 0.0f);
    // A patch against itself scores (v / (v + 1))^2, which passes 0.99 once the variance v reaches
    // 199.
    EXPECT_GT(ncc(textured, textured), 0.99f);
    // Bits below the fifth do not count.
    Patch shifted = textured;
    // Setting the low three bits leaves v >> 3 as it was, so all five totals stay the same.
    for (auto& b : shifted.bytes)
        b = static_cast<uint8_t>(b | 7);
    EXPECT_EQ(ncc(textured, shifted), ncc(textured, textured));
}

TEST(PatchNcc8x8, IdenticalPatchesWithVarianceNineScoreEightyOneHundredths) {
    // Quantised pixels 3 and 1 on 0: Sa = 4, Saa = 10, (640 - 16) >> 6 = 9.
    Patch p = filledPatch(0);
    p.set(2, 3, 3 << 3);
    p.set(5, 6, 1 << 3);
    // The score is 9^2 / 10^2: the + 1 in the divisor lowers weakly textured patches visibly, even
    // when they are identical.
    EXPECT_FLOAT_EQ(ncc(p, p), 0.81f);
}

TEST(QuantizePatches64, QuantisesInPlaceAndSumsLikeTheScalarForm) {
    std::vector<uint8_t> blocks(64 * 5);
    std::fill(blocks.begin(), blocks.begin() + 64, 255);
    std::mt19937 rng(5);
    for (size_t i = 64; i < blocks.size(); ++i)
        blocks[i] = static_cast<uint8_t>(rng());
    // Copied before the first call, because quantising overwrites its input.
    std::vector<uint8_t> scalarBlocks = blocks;

    // A slot that only one form fails to write keeps the fill, which is larger than any real sum,
    // and breaks the equality.
    std::vector<uint32_t> sums(10, 0xDEADBEEF), scalarSums(10, 0xDEADBEEF);
    quantizePatches64(sums.data(), blocks.data(), 5);
    quantizePatches64Scalar(scalarSums.data(), scalarBlocks.data(), 5);
    EXPECT_EQ(sums, scalarSums);
    EXPECT_EQ(blocks, scalarBlocks);
    // The first block is all 255, quantised to 31: 64 * 31 = 1984 and 64 * 961 = 61504.
    EXPECT_EQ(sums[0], 1984u);
    EXPECT_EQ(sums[1], 61504u);
    for (uint8_t b : blocks)
        ASSERT_LE(b, 31);

    // A count of 0 touches nothing.
    std::vector<uint32_t> untouched(2, 7);
    quantizePatches64(untouched.data(), blocks.data(), 0);
    EXPECT_EQ(untouched, std::vector<uint32_t>(2, 7));
}

TEST(PatchDotProducts64, WritesExactlyCountResultsEqualToTheScalarForm) {
    std::mt19937 rng(11);
    std::vector<std::array<uint8_t, 64>> storage(4);
    std::array<uint8_t, 64> query{};
    for (auto& block : storage)
        for (auto& b : block)
            b = static_cast<uint8_t>(rng() % 32);
    // Values below 32 keep each partial sum at 7688 or less, so a plain 32-bit sum is the right
    // expectation.
    for (auto& b : query)
        b = static_cast<uint8_t>(rng() % 32);
    std::vector<const uint8_t*> blocks;
    for (auto& block : storage)
        blocks.push_back(block.data());

    // Counts 0 to 3 reach each path of the vector form: the early return, a lone block, one pair,
    // and a pair with a block left over.
    for (uint32_t count = 0; count <= 3; ++count) {
        std::vector<uint32_t> products(5, 0xFFFFFFFFu);
        patchDotProducts64(products.data(), blocks.data(), count, query.data());
        for (uint32_t i = 0; i < 5; ++i) {
            if (i < count) {
                uint32_t expected = 0;
                for (int k = 0; k < 64; ++k)
                    expected += static_cast<uint32_t>(query[k]) * storage[i][k];
                EXPECT_EQ(products[i], expected) << "count " << count << " block " << i;
            } else {
                EXPECT_EQ(products[i], 0xFFFFFFFFu) << "count " << count << " wrote past block " << i;
            }
        }
    }
}

TEST(PatchDotProducts64, KeepsTheSixteenBitWrapOfThePartialSums) {
    // Unquantised full-range bytes: each partial sum holds 8 products of
    // 65025, far past 2^16, so the result is the sum of the wrapped partials.
    std::array<uint8_t, 64> full{};
    full.fill(255);
    std::mt19937 rng(13);
    // Seven blocks make three pairs and one left over in the vector form.
    std::vector<std::array<uint8_t, 64>> storage(7);
    storage[0] = full;
    for (size_t i = 1; i < storage.size(); ++i)
        for (auto& b : storage[i])
            b = static_cast<uint8_t>(rng());
    std::vector<const uint8_t*> blocks;
    for (auto& block : storage)
        blocks.push_back(block.data());

    std::vector<uint32_t> vector(storage.size()), scalar(storage.size());
    patchDotProducts64(vector.data(), blocks.data(), static_cast<uint32_t>(storage.size()), full.data());
    patchDotProducts64Scalar(scalar.data(), blocks.data(), static_cast<uint32_t>(storage.size()), full.data());
    EXPECT_EQ(vector, scalar);
    // 8 * 65025 = 520200 wraps to 61448 in each partial sum, so the result is 491584 and not the
    // true 4161600.
    EXPECT_EQ(vector[0], 8u * ((8u * 65025u) & 0xFFFFu));
}

TEST(PatchCorrelationPipeline, BlocksGiveTheDirectScore) {
    std::mt19937 rng(19);
    for (int trial = 0; trial < 20; ++trial) {
        const Patch a = randomPatch(rng);
        // b becomes half of a plus noise of 0 to 63, which keeps the two related. Unrelated
        // patches often have negative covariance and would only compare 0 with 0.
        Patch b = a;
        for (auto& v : b.bytes)
            v = static_cast<uint8_t>(std::min(255, v / 2 + static_cast<int>(rng() % 64)));
        alignas(16) uint8_t blocks[128];
        copyPatch8x8(blocks, a.bytes.data(), kStride);
        copyPatch8x8(blocks + 64, b.bytes.data(), kStride);
        for (int r = 0; r < 8; ++r)
            ASSERT_EQ(0, std::memcmp(blocks + 8 * r, a.bytes.data() + r * kStride, 8));
        uint32_t sums[4];
        // One call serves both patches: sums[0] and sums[1] belong to a, sums[2] and sums[3] to b.
        // It has to run before the dot product, which reads the quantised bytes.
        quantizePatches64(sums, blocks, 2);
        const uint8_t* list[] = {blocks + 64};
        uint32_t dot = 0;
        patchDotProducts64(&dot, list, 1, blocks);
        EXPECT_EQ(patchNccFromSums(sums[0], sums[1], sums[2], sums[3], dot), ncc(a, b));
    }
}

} // namespace
} // namespace orvanta::vision::tracking
