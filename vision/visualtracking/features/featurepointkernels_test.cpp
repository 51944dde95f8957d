/*
 * Checks the kernels against hand-worked values and against plain reference expressions written
 * out in the tests. The inlier tests build on one another: masks are first compared with a divided
 * error and a point-by-point formula, then the selected index lists are compared with the masks.
 * Random inputs come from fixed seeds so that a failure can be repeated, and several tests count
 * their inliers so that they cannot pass on one-sided data. Image kernels run on a small square
 * patch whose centre leaves the margin they need.
 */
#include "vision/visualtracking/features/featurepointkernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace orvanta::vision::tracking {
namespace {

using imageprocessing::ImageDimensions;
using imageprocessing::Point;
using imageprocessing::ViewF;

TEST(HistogramDotProduct, WrapsModulo65536) {
    std::vector<uint8_t> ones(128, 1), bright(128, 255);
    // All-ones input gives 128 without wrapping. The bright case below gives 128 as well, because
    // its sum is 127 * 65,536 + 128.
    EXPECT_EQ(histogramDotProduct(ones.data(), ones.data()), 128);
    // 128 * 255 * 255 = 8,323,200, reduced modulo 65,536.
    EXPECT_EQ(histogramDotProduct(bright.data(), bright.data()), 128);

    std::mt19937 rng(7);
    std::vector<uint8_t> a(128), b(128);
    for (int i = 0; i < 128; ++i) {
        a[i] = uint8_t(rng());
        b[i] = uint8_t(rng());
    }
    // A 64-bit total has room for the unreduced sum, so the modulo is applied once at the end,
    // independently of how the kernel wraps.
    uint64_t exact = 0;
    for (int i = 0; i < 128; ++i)
        exact += uint64_t(a[i]) * b[i];
    EXPECT_EQ(histogramDotProduct(a.data(), b.data()), int(exact % 65536));
}

TEST(DotProducts3x128, VectorEqualsScalarAndTakesTheLargestWrappedSum) {
    std::mt19937 rng(11);
    std::vector<uint8_t> a(384), b(128);
    // The pattern changes with trial % 3. In the sparse pattern about three quarters of the bytes
    // of a are zero, so its rows have much smaller sums.
    for (int trial = 0; trial < 200; ++trial) {
        // Random bytes, then full-range bytes that wrap every lane, then sparse rows.
        for (int i = 0; i < 384; ++i)
            a[i] = trial % 3 == 1 ? uint8_t(255 - rng() % 2) : uint8_t(trial % 3 == 2 && rng() % 4 ? 0 : rng());
        for (int i = 0; i < 128; ++i)
            b[i] = trial % 3 == 1 ? uint8_t(255 - rng() % 2) : uint8_t(rng());
        // The different starting values mean that outputs left unwritten would not compare equal.
        uint16_t vector = 1, scalar = 2;
        dotProducts3x128Neon(a.data(), b.data(), &vector);
        dotProducts3x128Scalar(a.data(), b.data(), &scalar);
        ASSERT_EQ(vector, scalar) << "trial " << trial;
        // Recomputes the maximum from the single-row function, so the two versions cannot agree on
        // a shared mistake in choosing the row.
        int expected = 0;
        for (int row = 0; row < 3; ++row)
            expected = std::max(expected, histogramDotProduct(a.data() + 128 * row, b.data()));
        ASSERT_EQ(vector, expected);
    }
    // The largest is taken unsigned: 61952 (128 times 22 squared) beats 2816,
    // though as a signed lane it would be negative.
    std::fill(a.begin(), a.begin() + 128, 1);
    // Row sums are now 2816, 61952 and 0, none of which wraps. Read as a signed 16-bit number
    // 61952 is -3584, so a signed maximum would return 2816.
    std::fill(a.begin() + 128, a.begin() + 256, 22);
    std::fill(a.begin() + 256, a.end(), 0);
    std::fill(b.begin(), b.end(), 22);
    uint16_t out = 0;
    dotProducts3x128Neon(a.data(), b.data(), &out);
    EXPECT_EQ(out, 61952);
}

TEST(MarkProjectionInliers, StrictThresholdAndDepth) {
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The second point is the first one negated, so dividing by its depth of -1 gives the same
    // projection (0.1, 0.2). It therefore has no error and differs only in the sign of q.
    alignas(16) float points[8] = {0.1f, 0.2f, 1.0f, 1.0f, -0.1f, -0.2f, -1.0f, 1.0f};
    const float observations[4] = {0.1f, 0.2f, 0.1f, 0.2f};
    // Masks start at a value the kernel does not produce, so an entry it failed to write would
    // show up.
    int32_t masks[2] = {7, 7};

    markProjectionInliers(identity, points, observations, masks, 1, 0.0f);
    EXPECT_EQ(masks[0], 0); // 0 > 0 is false
    // Both errors are zero and the bound is 1e-6 for either depth, so only the sign of q can
    // separate the points in the calls that follow. One or two points are fewer than a wide step,
    // so these calls exercise the scalar loop.
    markProjectionInliers(identity, points, observations, masks, 2, 1e-6f);
    EXPECT_EQ(masks[0], -1);
    EXPECT_EQ(masks[1], -1); // the stated test squares the depth

    markProjectionInliersInFront(identity, points, observations, masks, 2, 1e-6f);
    EXPECT_EQ(masks[0], -1);
    EXPECT_EQ(masks[1], 0); // behind the camera

    // NaN in x spreads to u, v and q even through the zero coefficients, since 0 * NaN is NaN, and
    // the comparison then fails.
    alignas(16) float nanPoint[4] = {std::numeric_limits<float>::quiet_NaN(), 0, 1, 1};
    markProjectionInliers(identity, nanPoint, observations, masks, 1, 1.0f);
    EXPECT_EQ(masks[0], 0);
}

TEST(MarkProjectionInliers, MatchesDividedReprojectionError) {
    // Column-major matrix of a small rotation about y plus a translation.
    const float c = std::cos(0.2f), s = std::sin(0.2f);
    // Written column by column: the first four numbers are the x column. The depth translation of
    // 3 outweighs the rotation terms, which stay below 0.4 together, so q is positive and the
    // divisions below are well defined.
    const float m[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0.1f, -0.05f, 3.0f, 1};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f), noise(-0.02f, 0.02f);
    const int n = 64;
    std::vector<float> points(4 * n);
    std::vector<float> observations(2 * n);
    std::vector<int32_t> masks(n);
    for (int i = 0; i < n; ++i) {
        float X = coord(rng), Y = coord(rng), Z = coord(rng) * 0.2f;
        points[4 * i] = X;
        points[4 * i + 1] = Y;
        points[4 * i + 2] = Z;
        points[4 * i + 3] = 1;
        float u = c * X + s * Z + 0.1f, v = Y - 0.05f, q = -s * X + c * Z + 3.0f;
        // The threshold of 1e-4 is a radius of 0.01, while the noise reaches 0.02 on each axis, so
        // points should fall on both sides.
        observations[2 * i] = u / q + noise(rng);
        observations[2 * i + 1] = v / q + noise(rng);
    }
    const float threshold = 1e-4f;
    markProjectionInliers(m, points.data(), observations.data(), masks.data(), n, threshold);
    int inliers = 0;
    for (int i = 0; i < n; ++i) {
        float X = points[4 * i], Y = points[4 * i + 1], Z = points[4 * i + 2];
        float u = c * X + s * Z + 0.1f, v = Y - 0.05f, q = -s * X + c * Z + 3.0f;
        float du = u / q - observations[2 * i], dv = v / q - observations[2 * i + 1];
        float e = du * du + dv * dv;
        // The kernel multiplies by the depth and this check divides by it, so they round
        // differently. Points within 1e-6 of the bound are left out because either answer may be
        // right there.
        if (std::fabs(e - threshold) > 1e-6f) {
            EXPECT_EQ(masks[i], e < threshold ? -1 : 0) << i;
        }
        inliers += masks[i] != 0;
    }
    // Guards against a kernel or data set that gives all points the same answer.
    EXPECT_GT(inliers, 0);
    EXPECT_LT(inliers, n);
}

// The masks equal the documented expression evaluated one point at a time,
// bit for bit, for every count (wide steps and their tails), with points
// behind the camera, on the threshold and with NaN.
TEST(MarkProjectionInliers, EqualsPointByPointExpressionForEveryCount) {
    const float c = std::cos(0.7f), s = std::sin(0.7f);
    const float m[16] = {c, 0.1f, -s, 0, -0.2f, 1, 0.05f, 0, s, 0.3f, c, 0, 0.4f, -0.5f, 0.25f, 1};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coord(-2.0f, 2.0f);
    // In steps of four, 37 points leave a tail of one, and the loop over counts reaches every
    // other tail length too.
    const int n = 37;
    std::vector<float> points(4 * n);
    std::vector<float> observations(2 * n);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k)
            points[4 * i + k] = coord(rng);
        points[4 * i + 3] = 1;
        observations[2 * i] = coord(rng) * 0.3f;
        observations[2 * i + 1] = coord(rng) * 0.3f;
    }
    // Point 5 is in the scalar tail for counts 6 and 7 and in a wide step from 8 on, so NaN
    // handling is compared on both paths. The next line does the same for an observation.
    points[4 * 5 + 1] = std::numeric_limits<float>::quiet_NaN();
    observations[2 * 9] = std::numeric_limits<float>::quiet_NaN();
    // Point 13 projects exactly onto its observation at depth 0.
    points[4 * 13] = 0;
    points[4 * 13 + 1] = 0;
    // This z makes c * z cancel the 0.25 in m[14], leaving q near zero, where the bound vanishes
    // too.
    points[4 * 13 + 2] = -0.25f / c;
    auto expected = [&](int i, float threshold, bool inFront) {
        const float* p = &points[4 * i];
        // Follows the kernel's order of operations term by term. A shorter expression could round
        // differently and break the exact comparison near the bound.
        float u = m[0] * p[0], v = m[1] * p[0], q = m[2] * p[0];
        u = u + m[4] * p[1];
        v = v + m[5] * p[1];
        q = q + m[6] * p[1];
        u = u + m[8] * p[2];
        v = v + m[9] * p[2];
        q = q + m[10] * p[2];
        u = u + m[12] * p[3];
        v = v + m[13] * p[3];
        q = q + m[14] * p[3];
        const float eu = u - observations[2 * i] * q, ev = v - observations[2 * i + 1] * q;
        const bool inlier = (threshold * q) * q > eu * eu + ev * ev && (!inFront || q > 0.0f);
        return inlier ? -1 : 0;
    };
    // The same points one array per coordinate, for the listing kernel.
    std::vector<float> xs(n), ys(n), zs(n), oxs(n), oys(n);
    // Copies the same floats, so any difference between list and masks must come from the kernels
    // and not from the input.
    for (int i = 0; i < n; ++i) {
        xs[i] = points[4 * i];
        ys[i] = points[4 * i + 1];
        zs[i] = points[4 * i + 2];
        oxs[i] = observations[2 * i];
        oys[i] = observations[2 * i + 1];
    }
    int listed = 0;
    // A threshold of 0 must accept nothing, since the bound is 0 and the squared error is not
    // negative.
    for (const float threshold : {0.0f, 0.05f, 1.0f}) {
        for (int count = 0; count <= n; ++count) {
            // The extra last element stays at 7 unless a kernel writes past count. A count of 0 is
            // included, where even the first element must remain untouched.
            std::vector<int32_t> masks(n + 1, 7), front(n + 1, 7);
            markProjectionInliers(m, points.data(), observations.data(), masks.data(), uint32_t(count), threshold);
            markProjectionInliersInFront(m, points.data(), observations.data(), front.data(), uint32_t(count),
                                         threshold);
            for (int i = 0; i < count; ++i) {
                EXPECT_EQ(masks[i], expected(i, threshold, false)) << count << " " << i;
                EXPECT_EQ(front[i], expected(i, threshold, true)) << count << " " << i;
            }
            EXPECT_EQ(masks[count], 7);
            EXPECT_EQ(front[count], 7);

            // The expected list comes from the in-front masks. Starting at 100 shows that first is
            // added to each index and not just returned for the first match.
            std::vector<unsigned long> list(n + 1, 999), wanted;
            for (int i = 0; i < count; ++i)
                if (front[i] != 0)
                    wanted.push_back(100 + i);
            const uint32_t found =
                selectProjectionInliersInFront(m, xs.data(), ys.data(), zs.data(), oxs.data(), oys.data(),
                                               uint32_t(count), threshold, 100, list.data());
            ASSERT_EQ(found, wanted.size()) << count;
            // Compares only the found entries, because the kernel may leave rejected indices after
            // them.
            EXPECT_TRUE(std::equal(wanted.begin(), wanted.end(), list.begin())) << count;
            // The kernel may use up to count slots and count is at most n, so this slot has to
            // keep its filler.
            EXPECT_EQ(list[n], 999u);
            listed += int(found);
        }
    }
    // Counted over all thresholds and counts, so the list comparison cannot pass on empty lists
    // alone.
    EXPECT_GT(listed, 50);
}

// The listing kernel against the masks over random poses and point sets
// around the bound, in front of and behind the camera.
TEST(MarkProjectionInliers, ListingKernelEqualsTheMasksOnRandomSets) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    size_t inliers = 0, outliers = 0;
    for (int trial = 0; trial < 200; ++trial) {
        float m[16];
        for (float& value : m)
            value = unit(rng);
        // The depth term lies between 1 and 3 while the other three terms can each reach 1 in
        // magnitude. Most points are therefore in front, yet some can fall behind.
        m[14] = 2.0f + unit(rng);
        // Sizes run from 0 to 69. With eight lanes available, 69 splits into eight steps of eight,
        // one step of four and one single point.
        const uint32_t n = uint32_t(rng() % 70);
        // The spare elements keep the interleaved arrays non-empty when n is 0.
        std::vector<float> points(4 * n + 4), observations(2 * n + 2), xs(n), ys(n), zs(n), oxs(n), oys(n);
        for (uint32_t i = 0; i < n; ++i) {
            xs[i] = points[4 * i] = unit(rng);
            ys[i] = points[4 * i + 1] = unit(rng);
            zs[i] = points[4 * i + 2] = unit(rng);
            points[4 * i + 3] = 1.0f;
            // Observations near the projection, so both sides of the bound occur.
            const float q = m[2] * xs[i] + m[6] * ys[i] + m[10] * zs[i] + m[14];
            // The chained assignment stores the same float in both layouts. This sum need not
            // match the kernel's rounding, as it only places the observation.
            oxs[i] = observations[2 * i] = (m[0] * xs[i] + m[4] * ys[i] + m[8] * zs[i] + m[12]) / q + 0.2f * unit(rng);
            oys[i] = observations[2 * i + 1] =
                (m[1] * xs[i] + m[5] * ys[i] + m[9] * zs[i] + m[13]) / q + 0.2f * unit(rng);
        }
        // The threshold ranges from 0 to 0.02, a radius of at most about 0.14, against offsets of
        // up to 0.2 on each axis.
        const float threshold = 0.01f * (1.0f + unit(rng));
        std::vector<int32_t> masks(n + 1);
        markProjectionInliersInFront(m, points.data(), observations.data(), masks.data(), n, threshold);
        std::vector<unsigned long> list(n + 1), wanted;
        for (uint32_t i = 0; i < n; ++i)
            if (masks[i] != 0)
                wanted.push_back(i);
        const uint32_t found = selectProjectionInliersInFront(m, xs.data(), ys.data(), zs.data(), oxs.data(),
                                                              oys.data(), n, threshold, 0, list.data());
        ASSERT_EQ(found, wanted.size()) << trial;
        ASSERT_TRUE(std::equal(wanted.begin(), wanted.end(), list.begin())) << trial;
        // Totals over all trials feed the two checks at the end, which require a fair number of
        // points on either side.
        inliers += found;
        outliers += n - found;
    }
    EXPECT_GT(inliers, 500u);
    EXPECT_GT(outliers, 500u);
}

TEST(ProjectPointsToPixels, TruncatesTowardZeroAndSaturates) {
    // An identity rotation without translation, so the projected point equals the input. The last
    // element is 0 instead of 1, which has no effect because the kernel does not read the fourth
    // row.
    const float pose[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    const float principal[2] = {320, 240};
    // 28-byte records as the model trackers use them.
    struct Record {
        float xyz[3];
        float extra[4];
    };
    // The size is passed as the stride, so padding would change the layout under test. The four
    // extra floats also provide the readable bytes required beyond the three coordinates.
    static_assert(sizeof(Record) == 28);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With focal 500, the first point gives 50 + 320 = 370 and -50 + 240 = 190. The second gives
    // 320.55, cut to 320, and the third -320.5 + 320 = -0.5. The fourth goes far beyond the int32
    // range in both directions.
    std::vector<Record> records = {{{0.1f, -0.1f, 1}, {}}, {{0.0011f, 0, 1}, {}}, {{-0.641f, 0, 1}, {}},
                                   {{1e9f, -1e9f, 1}, {}}, {{nan, 0, 1}, {}},     {{1, 1, 0}, {}}};
    std::vector<int32_t> pixels(2 * records.size());
    projectPointsToPixels(pose, pixels.data(), records[0].xyz, uint32_t(records.size()), sizeof(Record), 500.0f,
                          principal);
    EXPECT_EQ(pixels[0], 370);
    EXPECT_EQ(pixels[1], 190);
    EXPECT_EQ(pixels[2], 320);
    EXPECT_EQ(pixels[4], 0); // x = -0.5 truncates to 0, not -1
    EXPECT_EQ(pixels[6], INT32_MAX);
    EXPECT_EQ(pixels[7], INT32_MIN);
    EXPECT_EQ(pixels[8], 0);          // NaN
    EXPECT_EQ(pixels[9], 0);          // 0 * NaN is NaN too
    EXPECT_EQ(pixels[10], INT32_MAX); // division by zero depth: +inf
}

// A 17x17 patch with its centre at (8, 8).
struct Patch {
    uint8_t pixels[17 * 17];
    explicit Patch(uint8_t fill) { std::memset(pixels, fill, sizeof(pixels)); }
    // Offsets from -8 to 8 map onto the array, with (0, 0) at index 8 * 17 + 8 = 144. They are not
    // checked.
    uint8_t& at(int dx, int dy) { return pixels[(8 + dy) * 17 + 8 + dx]; }
    const uint8_t* centre() const { return pixels + 8 * 17 + 8; }
};

TEST(IsDarkCorner, DecidesOnFirstUnanimousPair) {
    Patch dark(200);
    // The first pair already reads 200 on both sides, above 10, so the answer is true. With the
    // centre at 250 in the next case the same pair gives false.
    dark.at(0, 0) = 10;
    EXPECT_TRUE(isDarkCorner(dark.centre(), 17));
    Patch bright(200);
    bright.at(0, 0) = 250;
    EXPECT_FALSE(isDarkCorner(bright.centre(), 17));

    // Every pair mixed: the first pixel of each pair brighter, the second not.
    const int pairs[7][4] = {{3, 0, -3, 0},  {0, 3, 0, -3},  {2, 2, -2, -2}, {-2, 2, 2, -2},
                             {3, 1, -3, -1}, {-3, 1, 3, -1}, {1, 3, -1, -3}};
    for (int finalBrighter = 0; finalBrighter < 2; ++finalBrighter) {
        Patch mixed(100);
        for (const auto& p : pairs) {
            // Against a centre of 100, the pixel at 150 is brighter and its opposite at 50 is not,
            // so no pair settles the matter.
            mixed.at(p[0], p[1]) = 150;
            mixed.at(p[2], p[3]) = 50;
        }
        // Only this pixel is left to decide. The value 100 equals the centre and must give false,
        // which checks that the comparison is strict.
        mixed.at(-1, 3) = finalBrighter ? 150 : 100;
        EXPECT_EQ(isDarkCorner(mixed.centre(), 17), finalBrighter == 1);
    }

    // Runs the view overload on the dark patch, where point (8, 8) must lead to the same centre as
    // the pointer version.
    ViewF<8> view(ImageDimensions{17, 17, 0, 0}, 17, dark.pixels);
    EXPECT_TRUE(isDarkCorner(view, Point<int>{8, 8}));
}

TEST(Orientation, UniformAndRamps) {
    Patch uniform(77);
    Point<int> g = computeOrientationVector(uniform.centre(), 17);
    EXPECT_EQ(g.x, 0);
    EXPECT_EQ(g.y, 0);
    EXPECT_EQ(computeOrientation(uniform.centre(), 17), 0.0);
    // Starts at -1 so that the later 0 proves the kernel wrote it.
    int32_t length = -1;
    EXPECT_EQ(computeOrientationByMoments(uniform.centre(), 17, length), 0.0);
    EXPECT_EQ(length, 0);

    Patch horizontal(0), vertical(0);
    for (int dy = -8; dy <= 8; ++dy)
        for (int dx = -8; dx <= 8; ++dx) {
            // Values run from 60 to 140, so the cast to a byte loses nothing and the ramp stays
            // linear over the whole patch.
            horizontal.at(dx, dy) = uint8_t(100 + 5 * dx);
            vertical.at(dx, dy) = uint8_t(100 + 5 * dy);
        }
    g = computeOrientationVector(horizontal.centre(), 17);
    // Each opposite pair differs by 10 times its x offset, which makes gx 370. The products of x
    // and y offsets cancel around the ring, so gy is exactly 0.
    EXPECT_GT(g.x, 0);
    EXPECT_EQ(g.y, 0);
    EXPECT_EQ(computeOrientation(horizontal.centre(), 17), 0.0);
    EXPECT_DOUBLE_EQ(computeOrientation(vertical.centre(), 17), M_PI / 2);

    // Moments: sum over the 197-pixel disc of dx * 5dx (the offset 100 cancels).
    int expected = 0;
    const int half[9] = {8, 7, 7, 7, 6, 6, 5, 3, 0};
    int discPixels = 0;
    for (int dy = -8; dy <= 8; ++dy)
        for (int dx = -half[std::abs(dy)]; dx <= half[std::abs(dy)]; ++dx) {
            expected += dx * 5 * dx;
            ++discPixels;
        }
    // Confirms that the table copied here describes the disc the comment speaks of before the
    // moment is compared.
    EXPECT_EQ(discPixels, 197);
    EXPECT_EQ(computeOrientationByMoments(horizontal.centre(), 17, length), 0.0);
    // The moment is 15,460 and its square 239,011,600, which fits in 32 bits, so no wrapping
    // enters this case.
    EXPECT_EQ(length, expected * expected);
    EXPECT_DOUBLE_EQ(computeOrientationByMoments(vertical.centre(), 17, length), M_PI / 2);
}

TEST(Orientation, MomentsSquaredLengthWrapsInsteadOfOverflowing) {
    // Extreme contrast: left half 0, right half 255.
    Patch p(0);
    // Fills a rectangle, of which the kernel reads only the part within the disc. Rows above and
    // below the centre are alike, so the y moment cancels and the angle is exactly 0.
    for (int dy = -8; dy <= 8; ++dy)
        for (int dx = 1; dx <= 8; ++dx)
            p.at(dx, dy) = 255;
    int32_t length = 0;
    double angle = computeOrientationByMoments(p.centre(), 17, length);
    EXPECT_EQ(angle, 0.0);
    int64_t mx = 0;
    const int half[9] = {8, 7, 7, 7, 6, 6, 5, 3, 0};
    for (int dy = -8; dy <= 8; ++dy)
        for (int dx = 1; dx <= half[std::abs(dy)]; ++dx)
            mx += 255 * dx;
    // Here mx is 84,150 and its square 7,081,222,500, which leaves 2,786,255,204 modulo 2^32. As
    // that is negative when read as int32, both sides are compared as unsigned.
    EXPECT_EQ(uint32_t(length), uint32_t(uint64_t(mx * mx)));
}

} // namespace
} // namespace orvanta::vision::tracking
