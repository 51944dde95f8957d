/*
 * Checks the Cholesky class at sizes 3 and 6. A matrix is factored by the constructor, after which
 * the tests read the validity flag, the factors, and the results of solve and inverse. Small
 * inputs that can be worked by hand are compared exactly, while longer sums of products get a
 * tolerance. The tests share no state; the one common input is the matrix built by spdMatrix.
 */
#include "vision/numerics/cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvanta::numerics {
namespace {

using Mat33 = Matrix<3, 3>;
using Mat66 = Matrix<6, 6>;

Mat66 spdMatrix() {
    // M^T M + I for a fixed M: symmetric positive definite, well conditioned.
    Mat66 m;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c)
            m[r][c] = float((r * 7 + c * 3) % 5) * 0.25f - 0.5f;
    Mat66 a;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) {
            // Starting the sum at 1 on the diagonal adds the identity, which keeps every
            // eigenvalue at 1 or more. Both (r, c) and (c, r) sum the same products, so the result
            // is symmetric.
            float s = r == c ? 1.0f : 0.0f;
            for (int k = 0; k < 6; ++k)
                s += m[k][r] * m[k][c];
            a[r][c] = s;
        }
    return a;
}

TEST(Cholesky, IdentityFactorsToItself) {
    const Cholesky<3> c3(Mat33::identity());
    EXPECT_TRUE(c3.isValid());
    EXPECT_EQ(c3.factors(), Mat33::identity());
    EXPECT_EQ(c3.transposedFactors(), Mat33::identity());
    EXPECT_EQ(c3.solve(Vector<3>(1.0f, -2.0f, 3.0f)), Vector<3>(1.0f, -2.0f, 3.0f));

    const Cholesky<6> c6(Mat66::identity());
    EXPECT_TRUE(c6.isValid());
    EXPECT_EQ(c6.factors(), Mat66::identity());
    const Vector<6> b(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f);
    EXPECT_EQ(c6.solve(b), b);
}

// The factorisation is L D L^T, with no square roots, so a pivot of -2 is usable: the first
// unknown is 1 / -2 = -0.5.
TEST(Cholesky, NegativePivotsAreAccepted) {
    const Cholesky<3> c(Mat33(-2, 0, 0, 0, 3, 0, 0, 0, 5));
    EXPECT_TRUE(c.isValid());
    EXPECT_EQ(c.factors()[0][0], -2.0f);
    EXPECT_EQ(c.factors()[1][1], 3.0f);
    EXPECT_EQ(c.factors()[2][2], 5.0f);
    const Vector<3> x = c.solve(Vector<3>(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(x[0], -0.5f);
    EXPECT_EQ(x[1], 1.0f / 3.0f);
    EXPECT_EQ(x[2], 0.2f);
}

TEST(Cholesky, OnlyTheLowerTriangleIsRead) {
    // Both matrices hold 4; 2, 5; 1, -1, 6 on and below the diagonal. The values 99, -7 and 13
    // would change the factors if they were read.
    const Mat33 lower(4, 99, -7, 2, 5, 13, 1, -1, 6);
    const Mat33 symmetric(4, 2, 1, 2, 5, -1, 1, -1, 6);
    const Cholesky<3> a(lower), b(symmetric);
    EXPECT_EQ(a.factors(), b.factors());

    // And the factors satisfy A = L D L^T with A the symmetric matrix.
    const Mat33& f = b.factors();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float s = 0.0f;
            // factors() holds D on its diagonal and L below it, so the unit diagonal of L is
            // supplied here. The sum stops at min(i, j) because L is zero above its diagonal. For
            // (2, 1): 0.25 * 4 * 0.5 + (-0.375) * 4 * 1 = -1.
            for (int k = 0; k <= std::min(i, j); ++k) {
                const float lik = i == k ? 1.0f : f[i][k];
                const float ljk = j == k ? 1.0f : f[j][k];
                s += lik * f[k][k] * ljk;
            }
            EXPECT_NEAR(s, symmetric[i][j], 1e-5f);
        }
    EXPECT_EQ(b.transposedFactors(), b.factors().transpose());
}

TEST(Cholesky, SolvesAndInvertsSixBySix) {
    const Mat66 a = spdMatrix();
    const Cholesky<6> c(a);
    ASSERT_TRUE(c.isValid());
    const Vector<6> b(1.0f, -2.0f, 0.5f, 3.0f, -1.0f, 2.0f);
    const Vector<6> x = c.solve(b);
    // Multiplying back tests the solution without needing a known x.
    const Vector<6> ax = a * x;
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(ax[i], b[i], 1e-4f);

    const Mat66 inverse = c.inverse();
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            float s = 0.0f;
            for (int k = 0; k < 6; ++k)
                s += a[i][k] * inverse[k][j];
            EXPECT_NEAR(s, i == j ? 1.0f : 0.0f, 1e-4f);
        }

    // Each column of the matrix solve is the vector solve of that column.
    Mat66 rhs;
    for (int r = 0; r < 6; ++r)
        for (int k = 0; k < 6; ++k)
            rhs[r][k] = float(r - k) * 0.5f;
    const Mat66 xs = c.solve(rhs);
    for (int k = 0; k < 6; ++k) {
        Vector<6> column;
        for (int r = 0; r < 6; ++r)
            column[r] = rhs[r][k];
        const Vector<6> solved = c.solve(column);
        for (int r = 0; r < 6; ++r)
            EXPECT_NEAR(xs[r][k], solved[r], 1e-4f);
    }
}

TEST(Cholesky, InverseOfADiagonal) {
    Mat66 d;
    // Powers of two have exact float reciprocals, which is why the inverse can be compared with
    // EXPECT_EQ.
    const float diagonal[6] = {2, 4, 8, 1, 1, 1};
    for (int i = 0; i < 6; ++i)
        d[i][i] = diagonal[i];
    const Mat66 inverse = Cholesky<6>(d).inverse();
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            EXPECT_EQ(inverse[i][j], i == j ? 1.0f / diagonal[i] : 0.0f);
}

TEST(Cholesky, SingularOrNonFiniteInputIsInvalid) {
    Mat33 zeroPivot = Mat33::identity();
    zeroPivot[0][0] = 0.0f;
    EXPECT_FALSE(Cholesky<3>(zeroPivot).isValid());

    Mat66 zeroPivot6 = Mat66::identity();
    zeroPivot6[0][0] = 0.0f;
    EXPECT_FALSE(Cholesky<6>(zeroPivot6).isValid());

    // A pivot whose reciprocal overflows.
    Mat33 tiny = Mat33::identity();
    // 1e-39 is a nonzero subnormal float, but its reciprocal, 1e39, exceeds the float maximum of
    // about 3.4e38. A test for zero alone would let it pass.
    tiny[1][1] = 1e-39f;
    EXPECT_FALSE(Cholesky<3>(tiny).isValid());

    // A NaN anywhere in the lower triangle reaches a pivot.
    Mat66 withNaN = spdMatrix();
    withNaN[4][1] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(Cholesky<6>(withNaN).isValid());

    // Rank-deficient: the last pivot cancels to zero.
    EXPECT_FALSE(Cholesky<3>(Mat33(1, 1, 0, 1, 1, 0, 0, 0, 1)).isValid());
}

} // namespace
} // namespace orvanta::numerics
