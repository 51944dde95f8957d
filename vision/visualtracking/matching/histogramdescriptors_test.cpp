// The OSID and HOG descriptors and their sampling grids: the stated edge
// cases, byte-exact, and frozen descriptors of a fixed synthetic image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "vision/visualtracking/common/histogramfeature.h"
#include "vision/visualtracking/common/rotategrid.h"
#include "vision/visualtracking/matching/hipfeature.h"
#include "vision/visualtracking/matching/hogdescriptor.h"
#include "vision/visualtracking/matching/osiddescriptor.h"

namespace orvanta::vision::tracking {
namespace {

constexpr float kPi = 3.14159265358979f;

// A fixed grey image with texture at several scales.
std::vector<uint8_t> syntheticImage(int width, int height, int stride) {
    // Bytes between width and stride stay 0.
    std::vector<uint8_t> image(size_t(stride) * height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The sum stays between 28 and 250, so the clamp never changes a value. The modulo
            // term adds steps of up to 22 between neighbouring pixels on top of the smooth waves.
            const double v = 128 + 60 * std::sin(x * 0.21 + y * 0.07) + 40 * std::cos(x * 0.05 - y * 0.33) +
                             ((x * 37 + y * 91) % 23);
            image[size_t(y) * stride + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    return image;
}

// The same pixels in rows of 5000 bytes.
std::vector<uint8_t> widened(const std::vector<uint8_t>& packed, int width, int height) {
    // The source rows are taken as exactly width bytes apart, so only images made with a stride
    // equal to their width may be passed in.
    std::vector<uint8_t> wide(size_t(5000) * height, 0);
    for (int y = 0; y < height; ++y)
        std::memcpy(wide.data() + size_t(y) * 5000, packed.data() + size_t(y) * width, size_t(width));
    return wide;
}

// The running hash goes in and comes out, so hashing several descriptors in turn equals hashing
// them as one long array. The caller supplies the start value.
uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i)
        hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

// For 16 samples the radius doubles with the spacing, from 11 to 22, while a scale of 1.5 gives
// 17, not a truncated 16. The radii 11 and 13 at scale 1 equal the border sizes that the OSID and
// HOG extractors report.
TEST(RotateGrid, RadiusTable) {
    struct Case {
        int n, spacing;
        float scale;
        int radius;
    } cases[] = {{16, 1, 1.0f, 11}, {16, 2, 1.0f, 22}, {16, 1, 1.5f, 17}, {18, 1, 1.0f, 13}};
    for (const Case& c : cases)
        EXPECT_EQ(rotateGridRadius(c.n, c.spacing, c.scale), c.radius) << c.n << " " << c.spacing << " " << c.scale;
}

TEST(RotateGrid, UnturnedGridSamplesHalfwayBetweenPixels) {
    // Columns hold 2 x; at angle 0 sample c lies 3.5 + c pixels right of the
    // window corner, 11 pixels left of the key point.
    const int stride = 40;
    // The largest value is 2 x 39 + 3 x 39 = 195, so the ramp never wraps in a byte.
    std::vector<uint8_t> image(size_t(stride) * 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < stride; ++x)
            image[size_t(y) * stride + x] = static_cast<uint8_t>(2 * x + 3 * y);
    uint8_t out[256];
    const uint8_t* keypoint = image.data() + 20 * stride + 20;
    rotateGrid16(keypoint, stride, 0.0f, 1, 1.0f, out);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            // corner at (9, 9); sample at (9 + 3.5 + c, 9 + 3.5 + r)
            const int x0 = 12 + c, y0 = 12 + r;
            // The mean of the four neighbours is 2 x0 + 3 y0 + 2.5, and the integer division drops
            // the half. For r = c = 0 this is 250 / 4 = 62, so a sampler that rounded up would
            // fail here.
            const int expected =
                (2 * x0 + 3 * y0 + 2 * (x0 + 1) + 3 * y0 + 2 * x0 + 3 * (y0 + 1) + 2 * (x0 + 1) + 3 * (y0 + 1)) / 4;
            EXPECT_EQ(out[16 * r + c], expected) << r << "," << c;
        }
}

TEST(RotateGrid, WideRowsSampleAsPackedRows) {
    // Rows of 5000 bytes put the window's offsets beyond 16 bits; the samples
    // must still be those of the same pixels packed into narrow rows.
    const std::vector<uint8_t> packed = syntheticImage(64, 64, 64);
    const std::vector<uint8_t> wide = widened(packed, 64, 64);
    for (float angle : {0.0f, 0.7f, -2.5f}) {
        uint8_t a[324], b[324];
        // A window reaching 13 rows up and down spans 26 x 5000 = 130000 bytes in the wide image
        // but only 26 x 64 = 1664 in the packed one.
        rotateGrid18(packed.data() + 32 * 64 + 32, 64, angle, 1, 1.0f, a);
        rotateGrid18(wide.data() + 32 * 5000 + 32, 5000, angle, 1, 1.0f, b);
        EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0);
        uint8_t c[128], d[128];
        computeOSIDFeature(packed.data() + 32 * 64 + 32, 64, angle, 1.0f, c);
        computeOSIDFeature(wide.data() + 32 * 5000 + 32, 5000, angle, 1.0f, d);
        EXPECT_EQ(std::memcmp(c, d, sizeof(c)), 0);
    }
}

TEST(RotateGrid, HIPWindowFormSamplesAsTheDirectOne) {
    // Narrow rows: the same descriptor and index; rows of 5000 bytes: the
    // descriptor of the same pixels in narrow rows.
    const std::vector<uint8_t> packed = syntheticImage(64, 64, 64);
    const std::vector<uint8_t> wide = widened(packed, 64, 64);
    for (float angle : {0.0f, 1.3f, -2.9f}) {
        HIPFeature direct, window, fromWide;
        // The returned index is compared as well as the descriptor bytes, since the two forms
        // could agree on one and differ in the other.
        const int a = computeHIPFeature(direct, packed.data() + 30 * 64 + 33, 64, angle, 1);
        const int b = computeHIPFeatureInWindow(window, packed.data() + 30 * 64 + 33, 64, angle, 1);
        const int c = computeHIPFeatureInWindow(fromWide, wide.data() + 30 * 5000 + 33, 5000, angle, 1);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, c);
        EXPECT_EQ(std::memcmp(&direct, &window, sizeof(direct)), 0);
        EXPECT_EQ(std::memcmp(&direct, &fromWide, sizeof(direct)), 0);
    }
}

// The call runs in a child process that must die. The expected text is a regular expression
// matched against its error output, hence the escaped bars, and rewording the asserted condition
// breaks this test.
TEST(RotateGridDeathTest, SpacingThreeIsAProgrammingError) {
    std::vector<uint8_t> image(100 * 100, 7);
    uint8_t out[324];
    EXPECT_DEATH(rotateGrid18(image.data() + 50 * 100 + 50, 100, 0.0f, 3, 1.0f, out),
                 "sampleSpacing == 1 \\|\\| sampleSpacing == 2");
}

// ---------------------------------------------------------------- HOG

TEST(HOGDescriptor, UniformPatchGivesZeros) {
    uint8_t samples[324];
    std::memset(samples, 93, sizeof(samples));
    uint8_t out[128];
    // The filler shows that the function writes all 128 zeros itself. A flat patch has no
    // gradient, so its sum of squares is 0 and cannot be used as a divisor.
    std::memset(out, 0xAA, sizeof(out));
    computeHOGDescriptorFromSamples(samples, out);
    for (uint8_t v : out)
        EXPECT_EQ(v, 0);
}

// The descriptor of a grid whose cells gather hist[cell][o] = a W-sum of the
// stated shares, normalised as the format does.
std::vector<uint8_t> expectedFromShares(unsigned bin, unsigned shareUnits, unsigned restUnits) {
    // Windows of adjacent cells overlap by four samples, and there the two weights add up to 8: 7
    // + 1, 5 + 3, 3 + 5, 1 + 7. A sample between two cells is thus split between them without
    // loss.
    const unsigned tent[8] = {1, 3, 5, 7, 7, 5, 3, 1};
    uint64_t hist[16][8] = {};
    for (int cy = 0; cy < 4; ++cy)
        for (int cx = 0; cx < 4; ++cx)
            for (int i = 0; i < 8; ++i)
                for (int j = 0; j < 8; ++j) {
                    const int r = 4 * cy - 1 + i, c = 4 * cx - 1 + j;
                    // The outer ring of the 18 x 18 grid only serves as neighbours for the
                    // differences. An edge cell therefore loses the weights 1 and 3 and gathers 28
                    // along that axis instead of 32, which makes 784 in a corner cell and 1024 in
                    // an inner one.
                    if (r < 1 || r > 16 || c < 1 || c > 16)
                        continue;
                    hist[4 * cy + cx][bin] += tent[i] * tent[j] * shareUnits;
                    hist[4 * cy + cx][(bin + 1) % 8] += tent[i] * tent[j] * restUnits;
                }
    // One sum covers all 16 cells, so the descriptor is normalised as a whole and the weaker edge
    // cells stay weaker.
    uint64_t S = 0;
    for (auto& cell : hist)
        for (uint64_t v : cell)
            S += v * v;
    std::vector<uint8_t> out(128);
    // The product is truncated, not rounded. Going through uint64_t first gives a value of 256 a
    // defined result, namely 0 after the cast to a byte.
    for (int k = 0; k < 128; ++k)
        out[k] = static_cast<uint8_t>(static_cast<uint64_t>(256.0 / std::sqrt(double(S)) * double(hist[k / 8][k % 8])));
    return out;
}

TEST(HOGDescriptor, RampTowardsColumnsFillsOctantFourWithShare49) {
    // dx = 10, dy = 0 at every interior sample: octant 4, s = 49, and the
    // remainder 1 of 5 m = 50 goes to bin 5.
    uint8_t samples[324];
    for (int r = 0; r < 18; ++r)
        for (int c = 0; c < 18; ++c)
            samples[18 * r + c] = static_cast<uint8_t>(20 + 5 * c);
    uint8_t out[128];
    computeHOGDescriptorFromSamples(samples, out);
    // In the corner cell bin 4 holds 784 x 49 = 38416 and the root of the sum of squares is about
    // 177221, so out[4] is 55 and out[5] is 1.
    const std::vector<uint8_t> expected = expectedFromShares(4, 49, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 128), expected);
    EXPECT_GT(out[4], 0);
    EXPECT_EQ(out[3], 0);
}

TEST(HOGDescriptor, DiagonalGradientGoesAlmostWhollyToTheNextBin) {
    // dx = dy = 10: octant 2, P = 4, m = 14, share w = 1; bin 3 gets 69.
    uint8_t samples[324];
    // The largest sample is 20 + 85 + 85 = 190, so the ramp does not wrap and the gradient is the
    // same everywhere.
    for (int r = 0; r < 18; ++r)
        for (int c = 0; c < 18; ++c)
            samples[18 * r + c] = static_cast<uint8_t>(20 + 5 * c + 5 * r);
    uint8_t out[128];
    computeHOGDescriptorFromSamples(samples, out);
    // The single unit in bin 2 is at the edge of truncation: it comes to about 0.80 in a corner
    // cell, stored as 0, and to about 1.05 in an inner cell, stored as 1.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 128), expectedFromShares(2, 1, 69));
}

TEST(HOGDescriptor, AllEnergyInOneEntryIsStoredAsZero) {
    // One gradient in the corner cell only (its neighbours lie outside the
    // interior): dx = 10, dy = -10 is odd octant 5 with its full 5 m, so the
    // whole descriptor is one entry of 256, stored as 0.
    uint8_t samples[324];
    std::memset(samples, 100, sizeof(samples));
    // Both changed samples lie in the outer ring, and sample (1, 1) is the only interior one next
    // to either. It belongs to cell 0 alone, because the window of the next cell starts at column
    // 3.
    samples[18 * 1 + 0] = 90;
    samples[18 * 0 + 1] = 110;
    uint8_t out[128];
    std::memset(out, 0xAA, sizeof(out));
    computeHOGDescriptorFromSamples(samples, out);
    for (uint8_t v : out)
        EXPECT_EQ(v, 0);
    // Half the gradient elsewhere shows the entry is really there.
    samples[18 * 16 + 17] = 110;
    computeHOGDescriptorFromSamples(samples, out);
    // The added sample gives a gradient of 10 along the columns at (16, 16), with shares 49 and 1
    // in the last cell. Both places have weight 25, so out[5] becomes about 256 x 70 / sqrt(70² +
    // 49² + 1²), near 209, and no longer wraps.
    EXPECT_NE(out[5], 0);
}

TEST(HOGDescriptor, MinusPiOverEightIsTheUnturnedGrid) {
    const std::vector<uint8_t> image = syntheticImage(64, 64, 64);
    const uint8_t* keypoint = image.data() + 30 * 64 + 31;
    // A step of 128 is one pixel, so the start 128 x 13 - 17 x 64 = 576 lies 4.5 pixels inside the
    // window corner. With rows of 64 bytes, going back 13 x 65 bytes moves 13 rows up and 13
    // columns left.
    uint8_t samples[324];
    // stepX 128, stepY 0: x0 = y0 = 128 R - 17 * 64.
    rotateGridSamples18(keypoint - 13 * 65, 64, 128, 0, 128 * 13 - 17 * 64, 128 * 13 - 17 * 64, samples);
    uint8_t expected[128], out[128];
    computeHOGDescriptorFromSamples(samples, expected);
    // Equality with the unturned samples means that the descriptor's grid stands pi / 8 ahead of
    // the orientation passed in, which this angle cancels.
    computeHOGDescriptor(keypoint, 64, -kPi / 8, 1.0f, out);
    EXPECT_EQ(std::memcmp(out, expected, 128), 0);
}

TEST(HOGDescriptor, VectorFormEqualsTheScalarOneOnRandomPatches) {
    // LUMORA_DESCRIPTOR_PATCHES raises the count (a million by hand).
    const char* text = std::getenv("LUMORA_DESCRIPTOR_PATCHES");
    const unsigned patches = text ? unsigned(std::strtoul(text, nullptr, 10)) : 30000u;
    // The seed is fixed and the raw generator output is used without a distribution, so a patch
    // number from a failure names the same patch on every run.
    std::mt19937 random(98);
    uint8_t samples[324], a[128], b[128];
    for (unsigned n = 0; n < patches; ++n) {
        // Three kinds of patch take turns: any bytes, only 0 and 255 for the largest gradients,
        // and a limited range of greys cut off at 255.
        const unsigned mode = n % 3, lo = random() % 256, span = 1 + random() % 256;
        for (uint8_t& v : samples)
            v = mode == 0   ? uint8_t(random())
                : mode == 1 ? uint8_t((random() & 1) ? 255 : 0)
                            : uint8_t(std::min(255u, lo + unsigned(random() % span)));
        computeHOGDescriptorFromSamples(samples, a);
        computeHOGDescriptorFromSamplesScalar(samples, b);
        ASSERT_EQ(std::memcmp(a, b, 128), 0) << "patch " << n;
    }
}

// ---------------------------------------------------------------- OSID

void thresholdsOf(const uint8_t samples[256], int out[7]) { ordinalThresholds(samples, out); }

TEST(OSIDDescriptor, OrdinalThresholds) {
    // 97 is odd, so multiplying by it modulo 256 only reorders the values.
    uint8_t distinct[256];
    for (int i = 0; i < 256; ++i)
        distinct[i] = static_cast<uint8_t>((i * 97) & 255); // every value once
    int t[7];
    thresholdsOf(distinct, t);
    // A threshold is the first grey value whose cumulative count exceeds 32 k. Value 31 brings the
    // count to exactly 32, which is not enough, so the first threshold is 32.
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(t[k], 32 * (k + 1));

    uint8_t uniform[256];
    std::memset(uniform, 77, sizeof(uniform));
    thresholdsOf(uniform, t);
    // The cumulative count jumps from 0 to 256 at 77 and passes all seven limits at once.
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(t[k], 77);

    // The tree search equals the plain definition on any patch.
    std::mt19937 random(11);
    for (int n = 0; n < 20000; ++n) {
        uint8_t samples[256];
        const int lo = random() % 256, span = 1 + random() % 256;
        for (uint8_t& s : samples)
            s = static_cast<uint8_t>(std::min(255u, unsigned(lo) + unsigned(random() % span)));
        thresholdsOf(samples, t);
        int counts[256] = {};
        for (uint8_t s : samples)
            ++counts[s];
        for (int k = 1; k <= 7; ++k) {
            int cumulative = 0, expected = -1;
            // The search always ends with a value, since the full count of 256 exceeds the largest
            // limit, 224.
            for (int i = 0; i < 256 && expected < 0; ++i)
                if ((cumulative += counts[i]) > 32 * k)
                    expected = i;
            ASSERT_EQ(t[k - 1], expected) << "patch " << n << " level " << k;
        }
    }
}

TEST(OSIDDescriptor, UniformPatchHasEqualLevelsInEveryCell) {
    uint8_t samples[256];
    // All seven thresholds become 140, and by the rules of referenceOSID the value 140 then has
    // membership 5 in each of the eight levels. A corner cell collects weights of 643 against 736
    // for an inner cell.
    std::memset(samples, 140, sizeof(samples));
    uint8_t out[128];
    computeOSIDFeatureFromSamples(samples, out);
    for (int cell = 0; cell < 16; ++cell)
        for (int k = 1; k < 8; ++k)
            EXPECT_EQ(out[8 * cell + k], out[8 * cell]) << cell;
    // The corner cells see fewer samples than the inner ones.
    EXPECT_LT(out[0], out[8 * 5]);
}

TEST(OSIDDescriptor, DistinctValuesSpreadOverAllLevels) {
    // Each grey value once, in rows: level k holds rows 2k and 2k + 1, so the
    // top cells carry the low levels and the bottom cells the high ones.
    uint8_t samples[256];
    for (int i = 0; i < 256; ++i)
        samples[i] = static_cast<uint8_t>(i);
    uint8_t out[128];
    computeOSIDFeatureFromSamples(samples, out);
    // The index is 32 x cell row + 8 x cell column + level. The top cells read rows 0 to 4, whose
    // values end at 79, far below level 7, which starts at 224.
    EXPECT_GT(out[32 * 0 + 8 * 1 + 0], out[32 * 0 + 8 * 1 + 7]);
    EXPECT_GT(out[32 * 3 + 8 * 1 + 7], out[32 * 3 + 8 * 1 + 0]);
    // The bottom cells read rows 11 to 15, so their values start at 176, out of reach of level 0,
    // which ends at 32.
    EXPECT_EQ(out[32 * 3 + 8 * 1 + 0], 0);
}

// The descriptor as the format states it, every level over every grey value:
// the reference of the computed one.
void referenceOSID(const uint8_t samples[256], uint8_t out[128]) {
    static const uint8_t G[6][6] = {{3, 9, 12, 12, 9, 3},     {9, 25, 34, 34, 25, 9}, {12, 34, 46, 46, 34, 12},
                                    {12, 34, 46, 46, 34, 12}, {9, 25, 34, 34, 25, 9}, {3, 9, 12, 12, 9, 3}};
    int C[256] = {};
    for (int i = 0; i < 256; ++i)
        ++C[samples[i]];
    for (int i = 1; i < 256; ++i)
        C[i] += C[i - 1];
    uint8_t T[9] = {0};
    for (int k = 1; k <= 7; ++k) {
        int t = 0;
        // The loop needs no bound: C[255] is 256 and the limit is at most 224.
        while (C[t] <= 32 * k)
            ++t;
        T[k] = uint8_t(t);
    }
    T[8] = 255;
    // With L = 100 and U = 150, values from 100 to 150 get 5, and outside them the membership
    // falls by one per grey step: 98 and 152 get 3. At 90, B wraps to 251 and counts as nothing.
    // The byte arithmetic must stay: for U - L = 248 an inside value has S = 258 mod 256 = 2 and
    // gets 7.
    auto membership = [&T](int v, int k) {
        const uint8_t L = T[k], U = T[k + 1];
        const uint8_t A = v > L ? uint8_t(U + 5 - v) : 0;
        const uint8_t B = v <= U ? uint8_t(v + 5 - L) : 0;
        const uint8_t S = uint8_t(A + B);
        return uint8_t((L < v && v <= U ? 5 : 0) + (S <= 5 ? S : 0));
    };
    uint32_t values[128];
    for (int cr = 0; cr < 4; ++cr)
        for (int cc = 0; cc < 4; ++cc)
            for (int k = 0; k < 8; ++k) {
                uint32_t sum = 0;
                // A cell is 4 x 4 samples plus one more on each side, so neighbouring cells share
                // two rows or columns. Positions outside the patch are left out, not replaced by
                // edge samples.
                for (int r = 4 * cr - 1; r <= 4 * cr + 4; ++r)
                    for (int c = 4 * cc - 1; c <= 4 * cc + 4; ++c) {
                        if (r < 0 || r > 15 || c < 0 || c > 15)
                            continue;
                        const int v = samples[16 * r + c];
                        uint8_t W = 0;
                        for (int j = 0; j < 8; ++j)
                            W = uint8_t(W + membership(v, j));
                        // R is 1024 / W rounded, so a sample spreads about 1024 units over the
                        // levels whatever its W: for W = 5 it is 205, and 5 x 205 = 1025. Eight
                        // memberships of at most 10 cannot wrap W, so W = 0 means that all of them
                        // are 0 and R has no effect.
                        const uint16_t R = W == 0 ? 65535 : uint16_t((1024 + W / 2) / W);
                        sum += uint32_t(uint16_t(membership(v, k) * R)) * G[r - 4 * cr + 1][c - 4 * cc + 1];
                    }
                // The shift removes the factor of 1024 only after the whole cell is summed, so
                // small shares are not lost one by one.
                values[32 * cr + 8 * cc + k] = sum >> 10;
            }
    uint32_t Q = 0;
    // Q passes through float at each addition, so rounding and the order of the 128 terms are part
    // of the result. Plain integer summation could change a stored byte.
    for (uint32_t v : values)
        Q = uint32_t(float(Q) + float(v * v));
    const float s = 256.0f / std::sqrt(float(Q));
    // With Q = 0 the factor s is infinite, so zeros are written without using it. Otherwise the
    // product is truncated and kept modulo 256.
    for (int j = 0; j < 128; ++j)
        out[j] = Q == 0 ? 0 : uint8_t(uint32_t(float(values[j]) * s));
}

TEST(OSIDDescriptor, EqualsTheReferenceOnRandomPatches) {
    // LUMORA_DESCRIPTOR_PATCHES raises the count (a million by hand).
    const char* text = std::getenv("LUMORA_DESCRIPTOR_PATCHES");
    const unsigned patches = text ? unsigned(std::strtoul(text, nullptr, 10)) : 10000u;
    std::mt19937 random(99);
    uint8_t samples[256], a[128], b[128];
    for (unsigned n = 0; n < patches; ++n) {
        const unsigned mode = n % 4;
        // Mode 1 uses at most 12 neighbouring greys, which puts the thresholds no more than 11
        // apart and lets the soft edges of several levels overlap.
        const unsigned lo = random() % 256, span = 1 + random() % (mode == 1 ? 12 : 256);
        for (uint8_t& v : samples) {
            // About 85 of the 256 samples are 0, so typically the first two thresholds are 0 and
            // the other five 255.
            if (mode == 2)
                v = (random() % 3 == 0) ? 0 : 255; // extreme values: thresholds at the ends
            else if (mode == 3)
                v = uint8_t(lo + (random() % 4) * 60); // few distinct values, wrapping
            else
                v = uint8_t(std::min(255u, lo + unsigned(random() % span)));
        }
        computeOSIDFeatureFromSamples(samples, a);
        referenceOSID(samples, b);
        // The comparison is byte for byte, so the tested code must reproduce the reference's
        // rounding and wrapping too.
        ASSERT_EQ(std::memcmp(a, b, 128), 0) << "patch " << n;
    }
}

// ---------------------------------------------------------------- frozen

TEST(HistogramDescriptors, FrozenDescriptorsOfAFixedImage) {
    const std::vector<uint8_t> image = syntheticImage(96, 96, 96);
    uint64_t osid = 1469598103934665603ull, hog = 1469598103934665603ull;
    uint8_t firstOSID[128], firstHOG[128];
    int n = 0;
    // Eight rows of ten points give 80 descriptors. Coordinates run from 16 to 79 in a 96-pixel
    // image, which leaves at least 16 pixels on each side for radii of 11 and 13.
    for (int y = 16; y < 80; y += 9)
        for (int x = 16; x < 80; x += 7, ++n) {
            // The angles go from -pi in 17 steps of 0.37 up to about 2.78 and then repeat, so both
            // signs and nearly the full turn are covered.
            const float angle = -kPi + 0.37f * float(n % 17);
            uint8_t out[128];
            computeOSIDFeature(image.data() + y * 96 + x, 96, angle, 1.0f, out);
            // The hash runs on over all points, so changing their order or number changes the
            // frozen value as much as changing the arithmetic.
            osid = fnv1a(osid, out, 128);
            if (n == 0)
                std::memcpy(firstOSID, out, 128);
            computeHOGDescriptor(image.data() + y * 96 + x, 96, angle, 1.0f, out);
            hog = fnv1a(hog, out, 128);
            if (n == 0)
                std::memcpy(firstHOG, out, 128);
        }
    // Frozen from this implementation: any change of arithmetic shows here.
    EXPECT_EQ(osid, 0xc4f7c1267d9453efull);
    EXPECT_EQ(hog, 0x7c15e568f7649ecaull);
    // The descriptors of the first point, at (16, 16) with angle -pi, are kept in full. They show
    // whether a changed hash already comes from that point.
    const uint8_t expectedOSID[128] = {
        0,  0,  0,  0,  0,  1,  18, 83, 0,  0,  0,  1,  27, 47, 30, 3,  0,  0,  0,  6,  52, 47, 4,  0, 0,  0,
        0,  0,  7,  22, 41, 31, 0,  2,  12, 23, 18, 20, 23, 10, 0,  12, 31, 38, 26, 7,  1,  0,  0,  4, 12, 36,
        44, 15, 4,  0,  0,  0,  0,  2,  6,  10, 36, 54, 26, 45, 28, 8,  1,  0,  0,  0,  80, 30, 7,  0, 0,  0,
        0,  0,  21, 32, 43, 18, 1,  0,  0,  0,  0,  0,  5,  31, 17, 20, 29, 6,  18, 44, 36, 4,  0,  0, 0,  0,
        61, 38, 10, 0,  0,  0,  0,  0,  13, 33, 33, 22, 4,  2,  0,  0,  0,  0,  2,  22, 21, 35, 20, 1};
    const uint8_t expectedHOG[128] = {
        21, 41, 8,  0,  0, 0, 0,  5,  7,  16, 11, 5,  4,  5,  5,  3,  0, 0, 1,  12, 29, 30, 3, 0, 0, 0,
        0,  3,  37, 47, 2, 0, 34, 5,  0,  0,  0,  0,  6,  66, 11, 1,  0, 0, 0,  8,  44, 37, 0, 0, 0, 0,
        3,  65, 39, 3,  0, 0, 0,  0,  8,  94, 15, 0,  36, 0,  0,  0,  0, 0, 9,  84, 10, 0,  0, 0, 1, 5,
        32, 45, 0,  0,  1, 5, 15, 50, 15, 3,  0,  0,  0,  15, 44, 44, 1, 0, 36, 23, 1,  0,  0, 0, 0, 20,
        11, 21, 15, 7,  5, 1, 2,  6,  0,  0,  12, 52, 20, 2,  0,  0,  0, 0, 3,  70, 40, 0,  0, 0};
    EXPECT_EQ(std::memcmp(firstOSID, expectedOSID, 128), 0);
    EXPECT_EQ(std::memcmp(firstHOG, expectedHOG, 128), 0);
}

TEST(DistFuncL2, HalvedSquaresWrapAtSixteenBits) {
    HistogramFeature a{}, b{};
    EXPECT_EQ(DistFuncL2()(a, b), 0);
    // Each square is halved on its own before summing. Halving the total would give (9 + 1) / 2 =
    // 5 instead of 4.
    b.data[0] = 3; // 9 / 2 = 4
    b.data[1] = 1; // 1 / 2 = 0
    EXPECT_EQ(DistFuncL2()(a, b), 4);
    // Only the low 16 bits of the sum remain, so the distance does not grow steadily with the
    // difference: the largest possible one comes out as 32768.
    std::memset(b.data, 255, 128); // 128 x 32512 = 4161536 = 63 x 65536 + 32768
    EXPECT_EQ(DistFuncL2()(a, b), 32768);
}

} // namespace
} // namespace orvanta::vision::tracking
