/*
 * Tests the four-unknown least-squares solver, the quadratic solver and the segment-sphere
 * intersection against answers known in advance. The solver tests build a system, pass it with a
 * Buffers object, and check x. Together they cover consistent, overdetermined, rank-deficient and
 * underdetermined systems, as well as refused input. The remaining tests also check what the
 * functions do when there is no root.
 */
#include "vision/numerics/leastsquares.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace orvanta::numerics {
namespace {

using Mat84 = Matrix<8, 4>;

// Stands in for a caller that owns the work buffers. Keeping one object across two calls shows
// that contents and sizes left by a smaller system do not disturb the next one.
struct Buffers {
    std::vector<float> a, b, work;
    std::vector<int> pivots;
};

TEST(LeastNormMinimiser, ExactSystemIsSolved) {
    const Vector<4> truth(1.0f, -2.0f, 0.5f, 3.0f);
    // The fixed seed repeats the same engine output on every run.
    std::mt19937 engine(4);
    std::uniform_real_distribution<float> values(-1.0f, 1.0f);
    Matrix<Dynamic, 4> a(6, 4);
    Vector<Dynamic> b(6);
    for (int r = 0; r < 6; ++r) {
        float s = 0.0f;
        for (int c = 0; c < 4; ++c) {
            a[r][c] = values(engine);
            // b is formed from truth itself, so the system is consistent and the least-squares
            // solution should be truth, up to rounding.
            s += a[r][c] * truth[c];
        }
        b[r] = s;
    }
    Buffers buffers;
    Vector<4> x;
    ASSERT_TRUE(getLeastNormMinimiserForAxMinusB(a, b, x, buffers.a, buffers.b, buffers.work, buffers.pivots));
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(x[c], truth[c], 1e-4f);

    // The fixed 8-row form on the same kind of system, reusing the buffers.
    Mat84 a8;
    Vector<8> b8;
    for (int r = 0; r < 8; ++r) {
        float s = 0.0f;
        for (int c = 0; c < 4; ++c) {
            a8[r][c] = values(engine);
            s += a8[r][c] * truth[c];
        }
        b8[r] = s;
    }
    Vector<4> x8;
    ASSERT_TRUE(getLeastNormMinimiserForAxMinusB(a8, b8, x8, buffers.a, buffers.b, buffers.work, buffers.pivots));
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(x8[c], truth[c], 1e-4f);
}

TEST(LeastNormMinimiser, OverdeterminedGivesTheLeastSquaresFit) {
    // Fit y = p0 + p1 t to points off a line; p2 and p3 columns duplicate p1
    // and p0, so the least-norm solution splits each weight evenly.
    const float t[5] = {0, 1, 2, 3, 4};
    // The means are t = 2 and y = 5. The slope is 19.8 / 10 = 1.98 and the intercept is 5 - 1.98 *
    // 2 = 1.04.
    const float y[5] = {1.0f, 2.9f, 5.2f, 7.1f, 8.8f};
    Matrix<Dynamic, 4> a(5, 4);
    Vector<Dynamic> b(5);
    for (int r = 0; r < 5; ++r) {
        a[r][0] = 1.0f;
        a[r][1] = t[r];
        a[r][2] = t[r];
        a[r][3] = 1.0f;
        b[r] = y[r];
    }
    Buffers buffers;
    Vector<4> x;
    ASSERT_TRUE(getLeastNormMinimiserForAxMinusB(a, b, x, buffers.a, buffers.b, buffers.work, buffers.pivots));
    // Ordinary least squares: slope 1.98, intercept 1.04.
    EXPECT_NEAR(x[1] + x[2], 1.98f, 1e-4f);
    EXPECT_NEAR(x[0] + x[3], 1.04f, 1e-4f);
    // The fit fixes only the two sums. For a given sum, the squares are smallest when the parts
    // are equal, so x[1] = x[2] = 0.99 and x[0] = x[3] = 0.52.
    EXPECT_NEAR(x[1], x[2], 1e-4f);
    EXPECT_NEAR(x[0], x[3], 1e-4f);
}

TEST(LeastNormMinimiser, FewerRowsThanUnknowns) {
    Matrix<Dynamic, 4> a(1, 4);
    Vector<Dynamic> b(1);
    a[0][0] = 1.0f;
    a[0][1] = 1.0f;
    a[0][2] = 1.0f;
    a[0][3] = 1.0f;
    // One equation, x0 + x1 + x2 + x3 = 2, has many solutions; the shortest has 0.5 in each place.
    // It also needs a right-hand-side buffer longer than the single row.
    b[0] = 2.0f;
    Buffers buffers;
    Vector<4> x;
    ASSERT_TRUE(getLeastNormMinimiserForAxMinusB(a, b, x, buffers.a, buffers.b, buffers.work, buffers.pivots));
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(x[c], 0.5f, 1e-5f);
}

TEST(LeastNormMinimiser, NonFiniteInputIsRefusedAndNothingWritten) {
    Matrix<Dynamic, 4> a(5, 4);
    Vector<Dynamic> b(5);
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 4; ++c)
            a[r][c] = float(r == c);
        b[r] = 1.0f;
    }
    Buffers buffers;
    // A marker value: if the refusal came after the copy of A, this buffer would have been resized
    // and overwritten.
    buffers.a = {7.0f};
    const Vector<4> before(9.0f, 9.0f, 9.0f, 9.0f);
    Vector<4> x = before;

    a[3][2] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(getLeastNormMinimiserForAxMinusB(a, b, x, buffers.a, buffers.b, buffers.work, buffers.pivots));
    // Restores the finite matrix so that the infinity in b is the only reason for the second
    // refusal.
    a[3][2] = 0.0f;
    b[4] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(getLeastNormMinimiserForAxMinusB(a, b, x, buffers.a, buffers.b, buffers.work, buffers.pivots));
    EXPECT_EQ(x, before);
    EXPECT_EQ(buffers.a, std::vector<float>{7.0f});
    EXPECT_TRUE(buffers.b.empty());
}

TEST(SolveQuadratic, RootsWithoutCancellation) {
    struct Case {
        float a, b, c;
        bool solvable;
        float t1, t2;
    };
    // t1 is the root of larger magnitude, not the smaller value. In the last case b^2 - 4ac rounds
    // to 1e8 in float, so subtracting its root from 1e4 would give 0 instead of 1e-4.
    const Case cases[] = {
        {1, -3, 2, true, 2, 1}, {1, 3, 2, true, -2, -1}, {0, 2, -4, true, 2, 2},           {1, 0, 1, false, 7, 8},
        {0, 0, 1, false, 7, 8}, {1, -2, 1, true, 1, 1},  {1, -1e4f, 1, true, 1e4f, 1e-4f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.a << " " << k.b << " " << k.c);
        // The unsolvable cases expect 7 and 8 back, which proves that the outputs were left alone.
        float t1 = 7, t2 = 8;
        EXPECT_EQ(solveQuadratic(k.a, k.b, k.c, t1, t2), k.solvable);
        EXPECT_FLOAT_EQ(t1, k.t1);
        EXPECT_FLOAT_EQ(t2, k.t2);
    }
}

TEST(IntersectSegmentWithSphere, BoundaryPointAndDegenerateSegment) {
    Vector<4> out;
    const Vector<4> p(0.5f, 0.0f, 0.0f, 0.0f);
    // Here 4 t^2 + 2 t - 2 = 0 has the roots -1 and 0.5. The first lies outside [0, 1], so the
    // second is taken and the point is 0.5 + 0.5 * 2 = 1.5.
    EXPECT_EQ(intersectSegmentWithSphere(out, p, Vector<4>(2.5f, 0.0f, 0.0f, 0.0f), 1.5f), 0.5f);
    EXPECT_EQ(out, Vector<4>(1.5f, 0.0f, 0.0f, 0.0f));

    // With p = q both leading coefficients are zero, there is no root, and t keeps its starting
    // value of 0.
    EXPECT_EQ(intersectSegmentWithSphere(out, p, p, 1.5f), 0.0f);
    EXPECT_EQ(out, p);

    // A segment leaving the sphere sideways: the point lies on the sphere.
    const Vector<4> q(1.0f, 2.0f, -1.0f, 0.5f);
    // |s|^2 = 0.06 is inside the unit sphere and |q|^2 = 6.25 is outside, so the segment crosses
    // it exactly once.
    const Vector<4> s(0.1f, 0.2f, 0.0f, -0.1f);
    const float t = intersectSegmentWithSphere(out, s, q, 1.0f);
    EXPECT_GT(t, 0.0f);
    EXPECT_LT(t, 1.0f);
    EXPECT_NEAR(out * out, 1.0f, 1e-5f);
}

} // namespace
} // namespace orvanta::numerics
