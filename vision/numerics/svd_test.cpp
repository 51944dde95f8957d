/*
 * Checks the decompositions by properties they must have, not by stored factors: U, S and Vt
 * multiplied back together must give the input, and the square factors must be orthonormal. The r
 * x 9 cases build systems around a chosen null vector and expect it back as the last row of Vt.
 * Non-finite input must end in SvdConvergenceError for both shapes.
 */
#include "vision/numerics/svd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace orvanta::numerics {
namespace {

using Mat22 = Matrix<2, 2>;
using Mat33 = Matrix<3, 3>;

// A left and right singular vector can flip sign together without changing the product, so the
// factors are judged by what they multiply to.
template <int N> void expectReconstructs(const Matrix<N, N>& a, const SVD<N, N>& svd, float tolerance) {
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) {
            float s = 0.0f;
            for (int k = 0; k < N; ++k)
                s += svd.U()[r][k] * svd.singularValues()[k] * svd.Vt()[k][c];
            EXPECT_NEAR(s, a[r][c], tolerance) << r << "," << c;
        }
    // Orthonormal singular vectors.
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            float uu = 0.0f, vv = 0.0f;
            for (int k = 0; k < N; ++k) {
                uu += svd.U()[k][i] * svd.U()[k][j];
                vv += svd.Vt()[i][k] * svd.Vt()[j][k];
            }
            // This tolerance is fixed because dot products of unit vectors do not grow with the
            // elements of the input, unlike the reconstruction error above.
            EXPECT_NEAR(uu, i == j ? 1.0f : 0.0f, 1e-5f);
            EXPECT_NEAR(vv, i == j ? 1.0f : 0.0f, 1e-5f);
        }
}

TEST(SVD, DiagonalGivesSortedSingularValues) {
    // The diagonal is deliberately out of order: 1, 3, 2 must come back as 3, 2, 1.
    const Mat33 a(1, 0, 0, 0, 3, 0, 0, 0, 2);
    const SVD svd(a);
    EXPECT_NEAR(svd.singularValues()[0], 3.0f, 1e-6f);
    EXPECT_NEAR(svd.singularValues()[1], 2.0f, 1e-6f);
    EXPECT_NEAR(svd.singularValues()[2], 1.0f, 1e-6f);
    expectReconstructs(a, svd, 1e-5f);
}

TEST(SVD, GeneralSquareMatrices) {
    const Mat33 a(0.5f, -1.0f, 2.0f, 3.0f, 0.25f, -4.0f, 1.0f, 1.0f, 1.0f);
    expectReconstructs(a, SVD(a), 1e-5f);

    // Rank 2: the smallest singular value vanishes and the last row of Vt spans the null space.
    const Mat33 rank2(1, 2, 3, 4, 5, 6, 7, 8, 9);
    const SVD<3, 3> svd(rank2);
    expectReconstructs(rank2, svd, 1e-4f);
    EXPECT_NEAR(svd.singularValues()[2], 0.0f, 1e-5f);
    const Vector<3> v = svd.Vt()[2];
    // The null space of this matrix is spanned by (1, -2, 1), of length sqrt(6). The sign of v is
    // free, hence the absolute value here and a test of the ratio v[1] = -2 v[0] next.
    EXPECT_NEAR(std::fabs(v[0]), std::sqrt(1.0f / 6.0f), 1e-5f);
    EXPECT_NEAR(v[0] * -2.0f, v[1], 1e-5f);

    // The determinant is 3 * 4 - 1 * (-2) = 14.
    const Mat22 b(3.0f, 1.0f, -2.0f, 4.0f);
    const SVD svd2(b);
    expectReconstructs(b, svd2, 1e-5f);
    EXPECT_GE(svd2.singularValues()[0], svd2.singularValues()[1]);
    // The product of the singular values is |det|.
    EXPECT_NEAR(svd2.singularValues()[0] * svd2.singularValues()[1], 14.0f, 1e-4f);
}

// r x 9 systems whose rows are orthogonal to a known vector h: the right
// singular vector of the smallest singular value is +-h.
Matrix<Dynamic, 9> systemWithNullVector(int rows, const Vector<9>& h) {
    // Seeding with the row count gives each system the same values on every run.
    std::mt19937 engine(rows);
    std::uniform_real_distribution<float> values(-1.0f, 1.0f);
    Matrix<Dynamic, 9> a(rows, 9);
    for (int r = 0; r < rows; ++r) {
        float dot = 0.0f;
        for (int c = 0; c < 9; ++c) {
            a[r][c] = values(engine);
            dot += a[r][c] * h[c];
        }
        // Removes the part of the row along h. The row's product with h becomes dot - dot * (h .
        // h), which is zero only because h has unit length.
        for (int c = 0; c < 9; ++c)
            a[r][c] -= dot * h[c];
    }
    return a;
}

TEST(SVD, RowsByNineFindTheNullVector) {
    Vector<9> h;
    float norm = 0.0f;
    for (int c = 0; c < 9; ++c) {
        // Gives 1, -2, 3, ... 9 before scaling, with squared length 285. No element is zero, so
        // h[0] can settle the sign later.
        h[c] = float(c + 1) * (c % 2 ? -1.0f : 1.0f);
        norm += h[c] * h[c];
    }
    for (int c = 0; c < 9; ++c)
        h[c] /= std::sqrt(norm);

    // Eight rows leave the ninth right vector without a singular value of its own, so only
    // AllRight delivers it; twelve rows give nine singular values, the last near zero.
    for (int rows : {8, 12}) {
        SCOPED_TRACE(rows);
        const Matrix<Dynamic, 9> a = systemWithNullVector(rows, h);
        const SVD<Dynamic, 9> svd(a, SvdVectors::AllRight);
        const Vector<9> last = svd.Vt()[8];
        const float sign = last[0] * h[0] > 0 ? 1.0f : -1.0f;
        for (int c = 0; c < 9; ++c)
            EXPECT_NEAR(sign * last[c], h[c], 1e-4f);
        // Stops at the values that are set: for 8 rows it compares 7 pairs, for 12 rows 8.
        for (int k = 0; k + 1 < std::min(rows, 9); ++k)
            EXPECT_GE(svd.singularValues()[k], svd.singularValues()[k + 1]);
    }

    const Matrix<Dynamic, 9> a = systemWithNullVector(12, h);
    const SVD<Dynamic, 9> thin(a, SvdVectors::Thin);
    ASSERT_EQ(thin.U().rows(), 12);
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 9; ++c) {
            float s = 0.0f;
            for (int k = 0; k < 9; ++k)
                s += thin.U()[r][k] * thin.singularValues()[k] * thin.Vt()[k][c];
            EXPECT_NEAR(s, a[r][c], 1e-4f);
        }
}

TEST(SVD, NonFiniteInputIsReportedNotFatal) {
    // LAPACK may never return on such input; the decomposition refuses it
    // with the error its callers already handle.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        Mat33 a = Mat33::identity();
        a[1][2] = bad;
        try {
            const SVD svd(a);
            FAIL() << "no error for " << bad;
        } catch (const SvdConvergenceError& e) {
            EXPECT_STREQ(e.what(), "SVD convergence failure");
        }
        Matrix<Dynamic, 9> system(10, 9);
        for (int r = 0; r < 10; ++r)
            for (int c = 0; c < 9; ++c)
                system[r][c] = float(r == c);
        // The last element of the system, so a scan that ended early would miss it.
        system[9][8] = bad;
        // The extra parentheses keep the comma in the template arguments from splitting the
        // macro's argument.
        EXPECT_THROW((SVD<Dynamic, 9>(system, SvdVectors::AllRight)), SvdConvergenceError);
    }
}

} // namespace
} // namespace orvanta::numerics
