/*
 * Tests storage, assignment and products of the matrix and vector types. Most product tests fill
 * operands from seeded generators, evaluate an expression and compare each element with
 * sequentialSum, a plain reference sum. Kernel products and small vector products must match it
 * exactly, while vector products that go through BLAS get a tolerance. The last part runs
 * expressions with mismatched sizes in child processes and expects each one to abort with the text
 * of the failed check.
 */
#include "vision/numerics/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace orvanta::numerics {
namespace {

using Mat33d = Matrix<3, 3, double>;
using Vec3d = Vector<3, double>;
using Mat44d = Matrix<4, 4, double>;
using Mat23 = Matrix<2, 3>;
using Mat33 = Matrix<3, 3>;
using Mat44 = Matrix<4, 4>;
using Mat66 = Matrix<6, 6>;
using Mat84 = Matrix<8, 4>;

// Deterministic values in [-1, 1].
class RandomValues {
public:
    // Each instance owns its engine, so the values a test sees depend on its seed and not on which
    // tests ran before it.
    explicit RandomValues(unsigned seed) : m_engine(seed) {}
    float next() { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(m_engine); }

private:
    std::mt19937 m_engine;
};

Matrix<Dynamic, 6> randomRows6(int rows, unsigned seed) {
    RandomValues values(seed);
    // The column argument is ignored because the type fixes it at 6. Fresh run-time storage has
    // unspecified contents, so all six elements of each row are written before use; the two
    // padding floats stay unwritten.
    Matrix<Dynamic, 6> m(rows, 6);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 6; ++c)
            m[r][c] = values.next();
    return m;
}

Vector<Dynamic> randomVector(int size, unsigned seed) {
    RandomValues values(seed);
    // The elements are all set here because the tests read each of them as an operand.
    Vector<Dynamic> v(size);
    for (int i = 0; i < size; ++i)
        v[i] = values.next();
    return v;
}

// The sequential single-precision sum the loop products promise.
float sequentialSum(int count, auto&& product) {
    // Float addition depends on order, so exact comparisons hold only while the code under test
    // also starts at 0 and adds the products by ascending k. A kernel that sums in another order
    // would fail them.
    float s = 0.0f;
    for (int k = 0; k < count; ++k)
        s = s + product(k);
    return s;
}

TEST(Storage, FloatRowsArePaddedToFourAndDoublesPacked) {
    // Float rows take whole groups of 16 bytes: a 2x3 matrix is two rows of 16, and a 6x6 matrix
    // is six rows of eight floats, 6 * 32 = 192. Doubles have no padding, so a 3x3 matrix is 9 * 8
    // = 72 bytes.
    EXPECT_EQ(sizeof(Vector<2>), 16u);
    EXPECT_EQ(sizeof(Vector<3>), 16u);
    EXPECT_EQ(sizeof(Vector<6>), 32u);
    EXPECT_EQ(sizeof(Mat23), 32u);
    EXPECT_EQ(sizeof(Mat33), 48u);
    EXPECT_EQ(sizeof(Mat66), 192u);
    EXPECT_EQ(sizeof(Mat84), 128u);
    EXPECT_EQ(sizeof(Vec3d), 24u);
    EXPECT_EQ(sizeof(Mat33d), 72u);
    EXPECT_EQ(sizeof(Mat44d), 128u);

    Matrix<Dynamic, 6> j(3, 6);
    // Distances between rows are in floats: 6 columns round up to 8, 9 to 12 and 2 to 4. Kernels
    // and BLAS calls depend on these strides.
    EXPECT_EQ(j[1] - j[0], 8);
    Matrix<6, Dynamic> a(6, 5);
    EXPECT_EQ(a.stride(), 8);
    Matrix<Dynamic, Dynamic> w(2, 9);
    EXPECT_EQ(w.stride(), 12);
    Matrix<Dynamic, 2> p(3, 2);
    EXPECT_EQ(p[1] - p[0], 4);
}

TEST(Storage, RunTimeVectorsTakeWholeGroupsOfFour) {
    // The count is rounded up to a multiple of four and then multiplied by the float size, so 5
    // elements take 8 floats, or 32 bytes, and 0 elements take none.
    EXPECT_EQ(internal::vectorBlockBytes(0), 0u);
    EXPECT_EQ(internal::vectorBlockBytes(1), 16u);
    EXPECT_EQ(internal::vectorBlockBytes(4), 16u);
    EXPECT_EQ(internal::vectorBlockBytes(5), 32u);
    EXPECT_EQ(internal::vectorBlockBytes(24), 96u);
}

TEST(Storage, ZeroLengthVectorIsUsable) {
    // Construction, copy, assignment and evaluation of an expression must all accept a length of
    // 0, since a frame of reference with no rows leads to such vectors.
    Vector<Dynamic> empty(0);
    Vector<Dynamic> copy(empty);
    copy = empty;
    EXPECT_EQ(copy.size(), 0);
    Vector<Dynamic> scaled(2.0f * empty);
    EXPECT_EQ(scaled.size(), 0);
}

TEST(Assignment, CopyAndMoveKeepSizesAndValues) {
    Vector<Dynamic> a = randomVector(7, 1);
    Vector<Dynamic> b(a);
    EXPECT_EQ(a, b);
    b[3] = 42.0f;
    EXPECT_NE(a[3], 42.0f); // copies do not share storage

    Vector<Dynamic> c(7);
    // Remembering the address shows that the move hands over the block itself instead of copying
    // the elements.
    const float* block = b.data();
    // Both sides have length 7, as a move assignment requires. Afterwards b still reports 7
    // elements but has no storage, so its elements must not be read.
    c = std::move(b);
    EXPECT_EQ(c.data(), block);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 7); // the source keeps its size
    EXPECT_EQ(c[3], 42.0f);
}

TEST(Assignment, ElementWiseFormsMayWriteOverAnOperand) {
    Vector<Dynamic> y = randomVector(9, 2);
    // The loops below need the old values after y has been overwritten, so they are kept in a copy
    // of their own.
    const Vector<Dynamic> original(y);
    const Vector<Dynamic> b = randomVector(9, 3);

    // Element i of the result needs only element i of each operand, so writing in place loses
    // nothing. Matrix products lack this property and may not share storage with their target.
    y = y - b;
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(y[i], original[i] - b[i]);

    y = 0.5f * y;
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(y[i], (original[i] - b[i]) * 0.5f);

    const Vector<Dynamic> n = negate(b);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(n[i], -b[i]);
}

TEST(FixedProducts, ThreeByThreeMayReplaceItsOperand) {
    Mat33 a(1, 2, 3, 4, 5, 6, 7, 8, 10);
    const Mat33 b(0.5f, -1, 2, 3, 0.25f, -4, 1, 1, 1);
    // The first row is 1*0.5 + 2*3 + 3*1 = 9.5, then -1 + 0.5 + 3 = 2.5 and 2 - 8 + 3 = -3. All
    // values and partial sums fit a float exactly, so equality is a fair test.
    const Mat33 expected(9.5f, 2.5f, -3, 23, 3.25f, -6, 37.5f, 5, -8);
    // If the product were written straight into a, later sums would read elements that had already
    // been replaced.
    a = a * b;
    EXPECT_EQ(a, expected);

    const Mat33d ad(1, 2, 3, 4, 5, 6, 7, 8, 10);
    const Mat33d bd(0.5, -1, 2, 3, 0.25, -4, 1, 1, 1);
    EXPECT_EQ(ad * bd, Mat33d(Mat33(expected)));
}

TEST(KernelProducts, NormalMatrixOfAJacobian) {
    // The row count is the inner dimension of J^T * J. The list has values below four, multiples
    // of four and values with a remainder, such as 33 = 8 * 4 + 1, so that different unrolled and
    // leftover paths can be reached.
    for (int rows : {1, 3, 4, 5, 10, 24, 33}) {
        SCOPED_TRACE(rows);
        const Matrix<Dynamic, 6> j = randomRows6(rows, rows);
        // The expression only refers to its operands, and the constructor evaluates it directly
        // into jtj. Using j on both sides is fine because only the target must have storage of its
        // own.
        const Mat66 jtj = multiplyTransposed(j, j);
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c)
                EXPECT_EQ(jtj[r][c], sequentialSum(rows, [&](int k) { return j[k][r] * j[k][c]; }));
    }
}

TEST(KernelProducts, WeightedNormalMatrix) {
    const int rows = 24;
    const Matrix<Dynamic, 6> j = randomRows6(rows, 5);
    // The weights fill the whole matrix and are not symmetric, so swapping the indices of w would
    // be noticed.
    Matrix<Dynamic, Dynamic> w(rows, rows);
    RandomValues values(6);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < rows; ++c)
            w[r][c] = values.next();

    // The constructor takes the shape from the expression: 6 rows from the columns of j and 24
    // columns from w.
    const Matrix<6, Dynamic> jtw = multiplyTransposed(j, w);
    ASSERT_EQ(jtw.cols(), rows);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < rows; ++c)
            EXPECT_EQ(jtw[r][c], sequentialSum(rows, [&](int k) { return j[k][r] * w[k][c]; }));

    // The reference sums below start from the computed jtw, so this step is checked on its own and
    // the rounding of the first product does not enter.
    Mat66 h = multiply(jtw, j);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ(h[r][c], sequentialSum(rows, [&](int k) { return jtw[r][k] * j[k][c]; }));

    // Three columns: the short inner dimension.
    Matrix<6, Dynamic> a(6, 3);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 3; ++c)
            a[r][c] = values.next();
    const Matrix<Dynamic, 6> b = randomRows6(3, 7);
    // h still holds the previous result, so an element the kernel failed to write would keep a
    // stale value.
    h = multiply(a, b);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ(h[r][c], sequentialSum(3, [&](int k) { return a[r][k] * b[k][c]; }));
}

TEST(KernelProducts, PointRowsTimesTransposedPose) {
    // A quarter turn about z followed by a translation of (0.5, -2, 3). The point of row 0, (0, 1,
    // 0), must come out as (-0.5, -2, 3).
    const Mat44 pose(0, -1, 0, 0.5f, 1, 0, 0, -2, 0, 0, 1, 3, 0, 0, 0, 1);
    for (int rows : {1, 2, 3, 10, 16}) {
        SCOPED_TRACE(rows);
        Matrix<Dynamic, 4> points(rows, 4);
        for (int r = 0; r < rows; ++r) {
            points[r][0] = float(r);
            points[r][1] = float(2 * r + 1);
            points[r][2] = -float(r);
            // The fourth coordinate is 1, which is what makes the last column of the pose act as a
            // translation.
            points[r][3] = 1.0f;
        }
        const Matrix<Dynamic, 4> moved = multiplyByTransposed(points, pose);
        ASSERT_EQ(moved.rows(), rows);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(moved[r][c], sequentialSum(4, [&](int k) { return points[r][k] * pose[c][k]; }));
    }
}

TEST(KernelProducts, EmptyInnerDimensionGivesZerosAndEmptyResultIsLeftAlone) {
    const Matrix<Dynamic, 6> none(0, 6);
    // Starting from the identity proves that the zeros are written: with K = 0 there are no
    // products to sum, yet the six ones must disappear.
    Mat66 jtj = Mat66::identity();
    jtj = multiplyTransposed(none, none);
    EXPECT_EQ(jtj, Mat66());

    // Here the result itself has no columns, so there is nothing to write and only its size can be
    // checked.
    Matrix<Dynamic, Dynamic> w(0, 0);
    const Matrix<6, Dynamic> jtw = multiplyTransposed(none, w);
    EXPECT_EQ(jtw.cols(), 0);

    const Matrix<Dynamic, 4> noPoints(0, 4);
    const Matrix<Dynamic, 4> moved = multiplyByTransposed(noPoints, Mat44::identity());
    EXPECT_EQ(moved.rows(), 0);

    // A vector product with no rows stays below the BLAS threshold, and the loop gives six empty
    // sums of 0.
    const Vector<Dynamic> noResiduals(0);
    const Vector<6> g = multiplyTransposed(none, noResiduals);
    EXPECT_EQ(g, Vector<6>());
}

// Below 64 multiply-adds the vector products are plain loops with the
// sequential sum; from there on BLAS computes them in its own order.
TEST(VectorProducts, LoopAndBlasAgreeOnEitherSideOfTheThreshold) {
    // The row counts sit on both sides of each limit: 6 * 10 = 60 and 6 * 11 = 66 for six columns,
    // 4 * 15 = 60 and 4 * 16 = 64 for four.
    for (int rows : {1, 10, 11, 15, 16, 40}) {
        SCOPED_TRACE(rows);
        // These two conditions repeat the threshold used by the products. If it moves there, it
        // must move here too, or an exact comparison may meet a BLAS result.
        const bool loop6 = 6 * rows < 64;
        const bool loop4 = 4 * rows < 64;
        const Matrix<Dynamic, 6> j = randomRows6(rows, 10 + rows);
        const Vector<Dynamic> r = randomVector(rows, 20 + rows);

        const Vector<6> jtr = multiplyTransposed(j, r);
        for (int i = 0; i < 6; ++i) {
            // The allowed error grows with the number of terms, since each addition can round: 11
            // rows allow 1.1e-4 and 40 rows 4e-4.
            const float expected = sequentialSum(rows, [&](int k) { return j[k][i] * r[k]; });
            if (loop6)
                EXPECT_EQ(jtr[i], expected);
            else
                EXPECT_NEAR(jtr[i], expected, 1e-5f * rows);
        }

        // Row i of a is column i + 1 of j, with row 5 wrapping round to column 0, so the expected
        // vector is a rotation of jtr and not the same one.
        Matrix<6, Dynamic> a(6, rows);
        for (int i = 0; i < 6; ++i)
            for (int k = 0; k < rows; ++k)
                a[i][k] = j[k][(i + 1) % 6];
        const Vector<6> av = multiply(a, r);
        for (int i = 0; i < 6; ++i) {
            const float expected = sequentialSum(rows, [&](int k) { return a[i][k] * r[k]; });
            if (loop6)
                EXPECT_EQ(av[i], expected);
            else
                EXPECT_NEAR(av[i], expected, 1e-5f * rows);
        }

        // Columns 2 to 5 of j form the four-column operand, copied into storage with its own
        // stride of 4 where j has 8.
        Matrix<Dynamic, 4> m(rows, 4);
        for (int k = 0; k < rows; ++k)
            for (int c = 0; c < 4; ++c)
                m[k][c] = j[k][c + 2];
        const Vector<4> x(0.5f, -1.0f, 2.0f, 0.25f);
        const Vector<Dynamic> mx = multiply(m, x);
        ASSERT_EQ(mx.size(), rows);
        // Each element sums just four products whatever the row count, so the tolerance does not
        // grow. The row count still decides between loop and BLAS.
        for (int k = 0; k < rows; ++k) {
            const float expected = sequentialSum(4, [&](int c) { return m[k][c] * x[c]; });
            if (loop4)
                EXPECT_EQ(mx[k], expected);
            else
                EXPECT_NEAR(mx[k], expected, 1e-5f);
        }

        // The transposed form sums over the rows again, so its tolerance scales with them.
        const Vector<4> mtv = multiplyTransposed(m, r);
        for (int c = 0; c < 4; ++c) {
            const float expected = sequentialSum(rows, [&](int k) { return m[k][c] * r[k]; });
            if (loop4)
                EXPECT_EQ(mtv[c], expected);
            else
                EXPECT_NEAR(mtv[c], expected, 1e-5f * rows);
        }
    }
}

TEST(VectorProducts, NonFiniteValuesPassThrough) {
    Matrix<Dynamic, 6> j = randomRows6(4, 30);
    Vector<Dynamic> r = randomVector(4, 31);
    // Each element of J^T * r includes a product with r[2], and NaN times any number, even 0, is
    // NaN. One bad residual must therefore reach all six results. With 4 rows the count is 24, so
    // this exercises the loop.
    r[2] = std::numeric_limits<float>::quiet_NaN();
    const Vector<6> g = multiplyTransposed(j, r);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(std::isnan(g[i]));
}

using Rows6 = Matrix<Dynamic, 6>;
using Rows4 = Matrix<Dynamic, 4>;

// The statement is a plain function pointer, which works because the lambdas capture nothing. The
// report is a pattern searched for in the error output of the dying process, so it follows the
// spelling of the asserted condition: renaming the variables in a check breaks the matching case.
struct DeathCase {
    const char* name;
    void (*statement)();
    const char* report;
};

// Each case sets up operands of mismatched sizes and evaluates into them.
const DeathCase kMismatches[] = {
    {"difference",
     [] {
         Vector<Dynamic> y(5);
         // The target agrees with the left operand, so only the disagreement between the two
         // operands can trigger the check.
         y = Vector<Dynamic>(5) - Vector<Dynamic>(6);
     },
     "size1 == size2"},
    {"scaled",
     [] {
         Vector<Dynamic> y(6);
         // Here the expression is consistent in itself and the target has the wrong length.
         y = 2.0f * Vector<Dynamic>(5);
     },
     "size1 == size2"},
    {"jacobian times residuals",
     [] {
         Vector<6> g;
         // The product keeps references to these temporaries, which is valid because they live
         // until the end of the full assignment.
         g = multiplyTransposed(Rows6(10, 6), Vector<Dynamic>(5));
     },
     "size1 == size2"},
    {"normal matrix",
     [] {
         Mat66 h;
         h = multiplyTransposed(Rows6(10, 6), Rows6(11, 6));
     },
     "size1 == size2"},
    {"rows times vector",
     [] {
         Vector<Dynamic> y(5);
         // The inner dimension is fixed at 4 by the types, so the only mismatch possible is
         // between the 5 elements of y and the 6 rows.
         y = multiply(Rows4(6, 4), Vector<4>());
     },
     "size1 == size2"},
    {"rows times transposed pose",
     [] {
         Rows4 c(5, 4);
         c = multiplyByTransposed(Rows4(6, 4), Mat44());
     },
     "size1 == size2"},
    {"move between lengths",
     [] {
         Vector<Dynamic> six(6);
         // Taking over the longer block would leave the stored size wrong, so a move must also
         // have equal lengths.
         six = Vector<Dynamic>(8);
     },
     "m_size == rhs.m_size"},
    {"copy between lengths",
     [] {
         Vector<Dynamic> six(6);
         const Vector<Dynamic> eight(8);
         six = eight;
     },
     "m_size == rhs.m_size"},
    {"move between row counts",
     [] {
         Rows4 three(3, 4);
         // Matrix moves with run-time rows assert on the members directly, which is why the
         // expected text differs from that of the product checks.
         three = Rows4(4, 4);
     },
     "m_rows == rhs.m_rows"},
};

// The checks stay active in the normal build and stop before anything is written.
TEST(SizeCheckDeathTest, MismatchedSizesAbort) {
    // In this style the child process starts the test binary afresh instead of continuing from a
    // fork, which matters when libraries such as BLAS may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const DeathCase& c : kMismatches) {
        SCOPED_TRACE(c.name);
        // The statement runs in the child, so its abort leaves the loop here free to go on to the
        // next case.
        EXPECT_DEATH(c.statement(), c.report);
    }
}

} // namespace
} // namespace orvanta::numerics
