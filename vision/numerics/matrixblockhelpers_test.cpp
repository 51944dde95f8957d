/*
 * Checks the block helpers by bit pattern, so that signed zeros and NaN payloads count. The
 * strided helpers run on Buffers preset to a marker pattern: a test fills a span with seeded
 * random values, calls the helper, compares with the sources or a scalar expression, and in the
 * out-of-place cases looks for lost markers to find stray writes. Special values, transposes and
 * 4x4 products use plain arrays, with the product compared against table entry 508.
 */
#include "vision/numerics/matrixblockhelpers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vision/numerics/matrixproductkernels.h"

namespace orvanta::numerics {
namespace {

std::uint32_t blockBitsOf(float x) { return std::bit_cast<std::uint32_t>(x); }
float blockFromBits(std::uint32_t b) { return std::bit_cast<float>(b); }

// A NaN with the quiet bit clear, so it must be compared as bits, since a NaN never equals itself.
// A copy could still carry it over from an unfilled source, which is why the copy test fills its
// sources across their full stride.
constexpr std::uint32_t kUntouched = 0x7F80DEADu; // never produced by a helper's arithmetic
constexpr int kGuard = 4;

// rows x stride floats with guard floats before and after, all preset to
// kUntouched.
struct Buffer {
    // For 3 rows of stride 8 this allocates 3 * 8 + 2 * 4 = 32 floats, with row 0 starting at
    // index 4. The size uses the constructor's parameters, so it does not depend on the order of
    // the members.
    Buffer(int rows, int stride)
        : rows(rows), stride(stride),
          floats(static_cast<std::size_t>(rows * stride + 2 * kGuard), blockFromBits(kUntouched)) {}
    float* data() { return floats.data() + kGuard; }
    float& at(int r, int c) { return floats[static_cast<std::size_t>(kGuard + r * stride + c)]; }
    // True when every float outside rows x [0, span) still holds kUntouched.
    bool untouchedOutside(int span) const {
        for (std::size_t i = 0; i < floats.size(); ++i) {
            const long offset = static_cast<long>(i) - kGuard;
            // The sign test has to come before the remainder: a front guard float has offset
            // -4..-1, whose remainder is negative and would pass as below span. With stride 20 and
            // span 12, offset 32 has remainder 12 and so counts as outside.
            const bool inside = offset >= 0 && offset < static_cast<long>(rows) * stride && offset % stride < span;
            if (!inside && blockBitsOf(floats[i]) != kUntouched)
                return false;
        }
        return true;
    }
    int rows;
    int stride;
    std::vector<float> floats;
};

// Floats from span up to the stride keep the marker. The values are finite, so none of them can be
// mistaken for it.
void fillRandom(Buffer& b, int span, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    for (int r = 0; r < b.rows; ++r)
        for (int c = 0; c < span; ++c)
            b.at(r, c) = d(rng);
}

TEST(MatrixBlockHelpersTest, CopyMovesWholeGroupsOfEveryRowBitForBit) {
    // A 9x9 block in rows of 12 floats: the three padding floats of each row
    // are copied too, NaN payloads included.
    std::mt19937 rng(1);
    Buffer src(9, 12), dst(9, 12);
    fillRandom(src, 12, rng);
    // Column 10 lies in the padding, as cols is 9. A store that replaced NaNs by the default one
    // would change these bits and fail the comparison below.
    src.at(4, 10) = blockFromBits(0xFFC01234u);
    copyMatrixBlock(src.data(), dst.data(), 12, 12, 9, 9);
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 12; ++c)
            ASSERT_EQ(blockBitsOf(dst.at(r, c)), blockBitsOf(src.at(r, c))) << r << ", " << c;
    EXPECT_TRUE(dst.untouchedOutside(12));

    // Different strides: only cols rounded up to 4 of each row are written.
    Buffer wide(3, 16), narrow(3, 8);
    fillRandom(wide, 16, rng);
    // The strides differ, so mixing them up would read or write the wrong rows from row 1 on.
    copyMatrixBlock(wide.data(), narrow.data(), 16, 8, 3, 6);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 8; ++c)
            ASSERT_EQ(blockBitsOf(narrow.at(r, c)), blockBitsOf(wide.at(r, c)));
    EXPECT_TRUE(narrow.untouchedOutside(8));
}

TEST(MatrixBlockHelpersTest, SumsAndDifferencesCoverTheRoundedRows) {
    // cols 5 with strides 8: floats 0..7 of each row are written, 5..7 from the
    // sources' padding.
    std::mt19937 rng(2);
    Buffer a(3, 8), b(3, 8), sum(3, 8), difference(3, 8);
    fillRandom(a, 8, rng);
    fillRandom(b, 8, rng);
    addMatrices(a.data(), b.data(), sum.data(), 8, 8, 8, 3, 5);
    subtractMatrices(a.data(), b.data(), difference.data(), 8, 8, 8, 3, 5);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 8; ++c) {
            // The expected value is computed in the test's own floating-point mode. It can be
            // compared bit for bit because values of this size do not depend on subnormal
            // flushing.
            ASSERT_EQ(blockBitsOf(sum.at(r, c)), blockBitsOf(a.at(r, c) + b.at(r, c)));
            ASSERT_EQ(blockBitsOf(difference.at(r, c)), blockBitsOf(a.at(r, c) - b.at(r, c)));
        }
    EXPECT_TRUE(sum.untouchedOutside(8));
    EXPECT_TRUE(difference.untouchedOutside(8));

    // 12x12 in rows of 12 with different strides for the operands.
    Buffer x(12, 16), y(12, 12), z(12, 20);
    fillRandom(x, 16, rng);
    fillRandom(y, 12, rng);
    addMatrices(x.data(), y.data(), z.data(), 16, 12, 20, 12, 12);
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 12; ++c)
            ASSERT_EQ(blockBitsOf(z.at(r, c)), blockBitsOf(x.at(r, c) + y.at(r, c)));
    // Stride 20 leaves floats 12..19 of each row unwritten, so this checks the gaps between rows
    // as well as the guards.
    EXPECT_TRUE(z.untouchedOutside(12));
}

TEST(MatrixBlockHelpersTest, SumsAndDifferencesInPlace) {
    std::mt19937 rng(3);
    Buffer a(3, 4), b(3, 4);
    fillRandom(a, 4, rng);
    fillRandom(b, 4, rng);
    // Copying a Buffer copies its vector, so the operands survive the in-place call. data() and
    // at() are not const, which is why the expectations index floats directly, with the guard
    // offset added.
    const Buffer aBefore = a;
    const Buffer bBefore = b;
    subtractMatrices(a.data(), b.data(), a.data(), 4, 4, 4, 3, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            ASSERT_EQ(blockBitsOf(a.at(r, c)), blockBitsOf(aBefore.floats[static_cast<std::size_t>(kGuard + r * 4 + c)] -
                                                 bBefore.floats[static_cast<std::size_t>(kGuard + r * 4 + c)]));
    Buffer c(3, 4);
    c = bBefore;
    // Here the destination is the second operand; the subtraction above covers the first.
    addMatrices(aBefore.floats.data() + kGuard, c.data(), c.data(), 4, 4, 4, 3, 3);
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 4; ++col)
            ASSERT_EQ(blockBitsOf(c.at(r, col)), blockBitsOf(aBefore.floats[static_cast<std::size_t>(kGuard + r * 4 + col)] +
                                                   bBefore.floats[static_cast<std::size_t>(kGuard + r * 4 + col)]));
}

TEST(MatrixBlockHelpersTest, ArithmeticFlushesSubnormalsAndGivesTheDefaultNaN) {
    const float a[4] = {1e-39f, 0x1.8p-126f, INFINITY, blockFromBits(0xFFC05555u)};
    // In lane 1 both operands are normal and just their difference, 1.5 * 2^-126 - 2^-126, is
    // subnormal, so that lane tests the flushing of results and not of operands.
    const float b[4] = {1.0f, 0x1p-126f, INFINITY, 1.0f};
    float sum[4], difference[4];
    addMatrices(a, b, sum, 4, 4, 4, 1, 4);
    subtractMatrices(a, b, difference, 4, 4, 4, 1, 4);
    EXPECT_EQ(blockBitsOf(sum[0]), blockBitsOf(1.0f));        // the subnormal operand counts as zero
    EXPECT_EQ(blockBitsOf(difference[1]), blockBitsOf(0.0f)); // 2^-127 is flushed
    // SSE subtraction itself yields 0xFFC00000 for this, so the expected bits also require the
    // sign to be cleared before the result is stored.
    EXPECT_EQ(blockBitsOf(difference[2]), 0x7FC00000u);  // inf - inf
    EXPECT_EQ(blockBitsOf(sum[3]), 0x7FC00000u);         // payload and sign not kept
}

TEST(MatrixBlockHelpersTest, TransposeOutOfPlaceAndInPlace) {
    float m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<float>(i);
    // Row 1, column 3, so it must arrive at t[13].
    m[7] = blockFromBits(0xFFC00001u); // moved unchanged
    float t[16];
    transposeMatrix4x4(m, t);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(blockBitsOf(t[c * 4 + r]), blockBitsOf(m[r * 4 + c]));
    transposeMatrix4x4(t, t);
    // Transposing twice restores the input. The comparison is bytewise because m[7] is a NaN and
    // would compare unequal to itself as a float.
    EXPECT_EQ(std::memcmp(t, m, sizeof m), 0);
}

TEST(MatrixBlockHelpersTest, MultiplyMatchesEntry508AndAllowsAliasing) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    float a[16], b[16], expected[16];
    for (int i = 0; i < 16; ++i) {
        a[i] = d(rng);
        b[i] = d(rng);
    }
    a[5] = 1e-20f;
    b[6] = 1e-20f; // a flushed product in row 1, column 2
    // 508 is 128 * 3 + 32 * 3 + 8 * 3 + 4 for a 4x4x4 product in layout 0. The kernel takes
    // strides in bytes, so 16 means four floats, and its output must not overlap the operands.
    matrixProductKernels[508](a, b, expected, 16, 16, 16, 4, 4, 4);

    float c[16];
    multiplyMatrix4x4(a, b, c);
    EXPECT_EQ(std::memcmp(c, expected, sizeof c), 0);

    float intoA[16], intoB[16];
    std::memcpy(intoA, a, sizeof a);
    std::memcpy(intoB, b, sizeof b);
    // Each call overwrites a copy, so a and b stay intact for the other call and for the scalar
    // sum below.
    multiplyMatrix4x4(intoA, b, intoA);
    multiplyMatrix4x4(a, intoB, intoB);
    EXPECT_EQ(std::memcmp(intoA, expected, sizeof c), 0);
    EXPECT_EQ(std::memcmp(intoB, expected, sizeof c), 0);

    // The element itself: sequential sum with rounded products.
    float element = a[4] * b[2];
    for (int k = 1; k < 4; ++k)
        element = element + a[4 + k] * b[k * 4 + 2];
    EXPECT_EQ(blockBitsOf(c[6]), blockBitsOf(element));
}

} // namespace
} // namespace orvanta::numerics
