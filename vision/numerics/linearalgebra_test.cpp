/*
 * Checks the BLAS and LAPACK wrappers on small matrices whose results can be worked out by hand.
 * The gemm test pins down column-major storage, the transposition flags and the scaling by alpha
 * and beta. The decomposition and least-squares tests follow the two-step protocol of LAPACK: a
 * query with lwork -1 puts the workspace size in a float, a buffer of that size is allocated, and
 * the same call is repeated to do the work. Outputs such as info and rank often start at values
 * the routine would not return, so an unwritten output shows up.
 */
#include "vision/numerics/linearalgebra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvanta::numerics {
namespace {

TEST(LinearAlgebraTest, GemmIsColumnMajorWithTranspositionFlags) {
    // Column-major A (2x3) = [1 2 3; 4 5 6], B (3x2) = [1 0; 0 1; 2 -1].
    const float A[6] = {1, 4, 2, 5, 3, 6};
    // Stored by columns (1, 0, 2) and (0, 1, -1). The first element of A * B is 1*1 + 2*0 + 3*2 =
    // 7 and the one below it is 4*1 + 5*0 + 6*2 = 16, which is why the expected array begins 7,
    // 16.
    const float B[6] = {1, 0, 2, 0, 1, -1};
    float C[4] = {0, 0, 0, 0};
    blasGemm(0, 0, 2, 2, 3, 1.0f, A, 2, B, 3, 0.0f, C, 2);
    EXPECT_EQ(std::vector<float>(C, C + 4), (std::vector<float>{7, 16, -1, -1}));

    // Any flag but 1 means "as stored".
    float same[4] = {0, 0, 0, 0};
    blasGemm(2, -1, 2, 2, 3, 1.0f, A, 2, B, 3, 0.0f, same, 2);
    EXPECT_EQ(std::vector<float>(same, same + 4), std::vector<float>(C, C + 4));

    // Both flags: At (3x2) times Bt (2x3) = (B*A)t, B*A = [1 2 3; 4 5 6; -2 -1 0].
    // Column-major (B*A)t holds the rows of B*A one after another.
    float D[9];
    // With both flags set, the leading dimensions still describe the arrays as stored: 2 rows for
    // A, 3 for B. D may start uninitialised because BLAS does not read C when beta is 0.
    blasGemm(1, 1, 3, 3, 2, 1.0f, A, 2, B, 3, 0.0f, D, 3);
    EXPECT_EQ(std::vector<float>(D, D + 9), (std::vector<float>{1, 2, 3, 4, 5, 6, -2, -1, 0}));

    // alpha and beta: C = 2*A*B + 0.5*C.
    float E[4] = {2, 2, 2, 2};
    // The first two elements are 2*7 + 0.5*2 = 15 and 2*16 + 0.5*2 = 33, so a beta applied to the
    // product or an ignored alpha would show.
    blasGemm(0, 0, 2, 2, 3, 2.0f, A, 2, B, 3, 0.5f, E, 2);
    EXPECT_EQ(std::vector<float>(E, E + 4), (std::vector<float>{15, 33, -1, -1}));

    // A row-major 12x12 matrix times a vector, as the pose filter's prediction
    // passes it: transposed flag on the row-major storage.
    std::vector<float> T(144), x(12), y(12, -1.0f);
    // T has 2 on the diagonal and 1 just right of it, so it is not symmetric and a wrong flag
    // changes the result. Row 0 gives 2*1 + 2 = 4, while row 11 has no right neighbour and gives
    // 2*12 = 24.
    for (int r = 0; r < 12; ++r) {
        x[static_cast<std::size_t>(r)] = static_cast<float>(r + 1);
        for (int c = 0; c < 12; ++c)
            T[static_cast<std::size_t>(r * 12 + c)] = r == c ? 2.0f : (c == r + 1 ? 1.0f : 0.0f);
    }
    blasGemm(1, 0, 12, 1, 12, 1.0f, T.data(), 12, x.data(), 12, 0.0f, y.data(), 12);
    for (int r = 0; r < 12; ++r)
        EXPECT_EQ(y[static_cast<std::size_t>(r)], 2.0f * static_cast<float>(r + 1) + (r < 11 ? r + 2.0f : 0.0f));
}

TEST(LinearAlgebraTest, GesvdOfAKnownMatrixAfterAWorkspaceQuery) {
    // diag(1, 3, 2) in rows padded to 4 floats (leading dimension 4).
    float a[12] = {1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 2, 0};
    const float original[12] = {1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 2, 0};
    float s[3], u[12], vt[12];
    float query = 0.0f;
    int info = 99;
    // The query writes one float, so the address of a single variable is enough as workspace. A
    // must survive it, since the second call decomposes the same array.
    lapackGesvd("s", "s", 3, 3, a, 4, s, u, 4, vt, 4, &query, -1, &info);
    ASSERT_EQ(info, 0);
    EXPECT_EQ(std::vector<float>(a, a + 12), std::vector<float>(original, original + 12)) << "the query keeps A";
    const int lwork = static_cast<int>(query);
    ASSERT_GE(lwork, 1);
    std::vector<float> work(static_cast<std::size_t>(lwork));
    info = 99;
    // This call overwrites a, which is why the reconstruction below compares against original.
    lapackGesvd("s", "s", 3, 3, a, 4, s, u, 4, vt, 4, work.data(), lwork, &info);
    ASSERT_EQ(info, 0);
    // LAPACK returns singular values in descending order, so the diagonal 1, 3, 2 comes back as 3,
    // 2, 1.
    EXPECT_FLOAT_EQ(s[0], 3.0f);
    EXPECT_FLOAT_EQ(s[1], 2.0f);
    EXPECT_FLOAT_EQ(s[2], 1.0f);
    // U * diag(s) * Vt gives the matrix back.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Both factors are column-major with leading dimension 4: U(i, k) is u[k * 4 + i] and
            // Vt(k, j) is vt[j * 4 + k]. Checking the product avoids depending on the signs of the
            // singular vectors, which may flip in pairs.
            float sum = 0.0f;
            for (int k = 0; k < 3; ++k)
                sum += u[k * 4 + i] * s[k] * vt[j * 4 + k];
            EXPECT_NEAR(sum, original[j * 4 + i], 1e-6f) << i << ", " << j;
        }

    // A 4x2 matrix with known singular values, values only.
    float b[8] = {3, 0, 0, 0, 0, 0, 4, 0}; // column-major: columns (3,0,0,0) and (0,0,4,0)
    // The columns are orthogonal with lengths 3 and 4, so those lengths are the singular values,
    // larger first.
    float sb[2];
    float query2 = 0.0f;
    // With job "n" neither U nor VT is referenced, so null pointers are accepted, but their
    // leading dimensions must still be at least 1.
    lapackGesvd("n", "n", 4, 2, b, 4, sb, nullptr, 1, nullptr, 1, &query2, -1, &info);
    ASSERT_EQ(info, 0);
    std::vector<float> work2(static_cast<std::size_t>(query2));
    lapackGesvd("n", "n", 4, 2, b, 4, sb, nullptr, 1, nullptr, 1, work2.data(), static_cast<int>(query2), &info);
    ASSERT_EQ(info, 0);
    EXPECT_FLOAT_EQ(sb[0], 4.0f);
    EXPECT_FLOAT_EQ(sb[1], 3.0f);
}

TEST(LinearAlgebraTest, GesvdReportsAnInvalidArgument) {
    float a[4] = {1, 0, 0, 1}, s[2], u[4], vt[4], work[64];
    int info = 0;
    lapackGesvd("s", "s", 2, 2, a, 1, s, u, 2, vt, 2, work, 64, &info); // lda below m
    // LAPACK reports a bad argument as minus its position, and lda is the sixth argument of
    // sgesvd. The 64 floats of workspace exceed the 10 that a 2x2 matrix needs, so lda is the only
    // argument at fault.
    EXPECT_EQ(info, -6);
}

// Solves once with a query first, as every caller does.
int solveLeastSquares(int m, int n, std::vector<float>& a, std::vector<float>& b, int ldb, std::vector<int>& pivots,
                      int& rank) {
    // The matrix is packed, with leading dimension m, and there is one right-hand side. The caller
    // passes pivots filled with 0, which tells LAPACK that each column is free to move; b needs
    // room for max(m, n) floats because the solution replaces its first n.
    float query = 0.0f;
    int info = 99;
    lapackGelsy(m, n, 1, a.data(), m, b.data(), ldb, pivots.data(), 1e-4f, &rank, &query, -1, &info);
    if (info != 0)
        return info;
    const int lwork = static_cast<int>(query);
    std::vector<float> work(static_cast<std::size_t>(lwork));
    lapackGelsy(m, n, 1, a.data(), m, b.data(), ldb, pivots.data(), 1e-4f, &rank, work.data(), lwork, &info);
    return info;
}

TEST(LinearAlgebraTest, GelsySolvesAnOverdeterminedSystemAndWritesTheRankBack) {
    // 8x4 column-major system with the exact solution (1, -2, 3, 0.5).
    const int m = 8, n = 4;
    std::vector<float> a(static_cast<std::size_t>(m * n));
    // The cosine of a sum alone gives a matrix of rank at most 2. Adding 1 where i equals j is
    // what lets the system reach the rank of 4 expected below.
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            a[static_cast<std::size_t>(j * m + i)] = std::cos(static_cast<float>(i * 3 + j * 7) * 0.37f) + (i == j);
    const float x[4] = {1.0f, -2.0f, 3.0f, 0.5f};
    std::vector<float> b(static_cast<std::size_t>(m), 0.0f);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            b[static_cast<std::size_t>(i)] += a[static_cast<std::size_t>(j * m + i)] * x[j];
    std::vector<int> pivots(4, 0);
    int rank = -7;
    ASSERT_EQ(solveLeastSquares(m, n, a, b, m, pivots, rank), 0);
    for (int j = 0; j < n; ++j)
        EXPECT_NEAR(b[static_cast<std::size_t>(j)], x[j], 1e-4f) << j;
    EXPECT_EQ(rank, 4);
    // Which column is chosen first depends on the column norms, so only the set of indices is
    // checked. They are 1-based, as in Fortran.
    std::vector<int> sorted = pivots;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3, 4})) << "the permutation is copied back";
}

TEST(LinearAlgebraTest, GelsyGivesTheMinimumNormSolutionOfARankDeficientSystem) {
    // Four equal columns (1, 2, 3, 4) against b = 4 * column: every x with
    // x1 + x2 + x3 + x4 = 4 fits; the minimum-norm one is (1, 1, 1, 1).
    const int m = 4, n = 4;
    std::vector<float> a(16);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i)
            a[static_cast<std::size_t>(j * m + i)] = static_cast<float>(i + 1);
    std::vector<float> b = {4, 8, 12, 16};
    std::vector<int> pivots(4, 0);
    int rank = 0;
    ASSERT_EQ(solveLeastSquares(m, n, a, b, m, pivots, rank), 0);
    // The columns are equal, so after the first one only rounding residue is left, and the
    // relative cutoff of 1e-4 counts it as zero.
    EXPECT_EQ(rank, 1);
    for (int j = 0; j < n; ++j)
        EXPECT_NEAR(b[static_cast<std::size_t>(j)], 1.0f, 1e-5f);
}

TEST(LinearAlgebraTest, GelsyWithoutColumnsReportsMinusTwoAndTouchesNothing) {
    for (int n : {0, -3}) {
        float a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8}, work[4] = {9, 9, 9, 9};
        int pivots[4] = {7, 7, 7, 7};
        int rank = 42;
        int info = 0;
        // A workspace length of 4 is not a query, so the early return is tested on the solving
        // path. Each array holds its own marker values, which shows which one was touched if the
        // check fails.
        lapackGelsy(4, n, 1, a, 4, b, 4, pivots, 1e-4f, &rank, work, 4, &info);
        EXPECT_EQ(info, -2);
        EXPECT_EQ(rank, 42);
        EXPECT_EQ(std::vector<int>(pivots, pivots + 4), std::vector<int>(4, 7));
        EXPECT_EQ(std::vector<float>(a, a + 4), (std::vector<float>{1, 2, 3, 4}));
        EXPECT_EQ(std::vector<float>(b, b + 4), (std::vector<float>{5, 6, 7, 8}));
        EXPECT_EQ(work[0], 9.0f);
    }
}

} // namespace
} // namespace orvanta::numerics
