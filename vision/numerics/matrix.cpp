/*
 * Evaluates the product expressions of matrix.h into objects that already have their size. Each
 * assign checks the run-time dimensions first, because the kernels and loops receive bare pointers
 * and cannot notice a mismatch. Matrix products then go through kernelProduct, which handles empty
 * shapes and otherwise calls an entry of the kernel table. Vector products choose by size between
 * loopProduct and blasGemm. The 3x3 operators return a new matrix instead of writing into a
 * target.
 */
#include "vision/numerics/matrix.h"

#include "vision/numerics/linearalgebra.h"
#include "vision/numerics/matrixproductkernels.h"

namespace orvanta::numerics {

namespace {

// Matrices count their strides in floats, while the kernels take them in bytes, so strides are
// multiplied by this on the way to the table.
constexpr int kFloatBytes = static_cast<int>(sizeof(float));

// Runs the table entry for an M x N product with inner dimension K. Empty
// shapes never reach the table: an empty result is left alone and an empty
// inner dimension gives a zero result.
void kernelProduct(int layout, const float* a, const float* b, float* c, int strideA, int strideB, int strideC, int M,
                   int N, int K) {
    if (M <= 0 || N <= 0)
        return;
    if (K <= 0) {
        // Layout 3 stores its result transposed, as N rows of M elements; the other layouts store
        // M rows of N.
        const int storedRows = layout == 3 ? N : M;
        const int storedCols = layout == 3 ? M : N;
        // The stride is in bytes, hence the step through char*. The padding is cleared as well: a
        // 6x6 result gets six rows of eight zeros, 32 bytes apart.
        for (int r = 0; r < storedRows; ++r) {
            float* row = reinterpret_cast<float*>(reinterpret_cast<char*>(c) + r * strideC);
            for (int j = 0; j < paddedLength(storedCols); ++j)
                row[j] = 0.0f;
        }
        return;
    }
    matrixProductKernels[matrixProductKernelIndex(M, N, K, layout)](a, b, c, strideA, strideB, strideC, M, N, K);
}

// The plain-loop form of the run-time vector products: each element a sum
// started from 0, one rounded product added at a time, inner index ascending.
// Element (i, k) of the left operand is a[i * rowStepA + k * innerStepA].
void loopProduct(const float* a, int rowStepA, int innerStepA, const float* v, int K, float* y, int M) {
    // Steps of (stride, 1) read a row-major operand as it stands, and steps of (1, stride) read
    // its transpose. With K = 0 the inner loop does not run and each y[i] becomes 0.
    for (int i = 0; i < M; ++i) {
        float s = 0.0f;
        for (int k = 0; k < K; ++k) {
            const float p = a[i * rowStepA + k * innerStepA] * v[k];
            s = s + p;
        }
        y[i] = s;
    }
}

// For products with six results, 10 inner steps make 60 and stay in the loop, while 11 make 66 and
// go to BLAS. The two paths may round differently, so moving this limit can change results in the
// last bits.
bool belowBlasThreshold(int multiplyAdds) { return multiplyAdds < 64; }

} // namespace

Matrix<3, 3> operator*(const Matrix<3, 3>& a, const Matrix<3, 3>& b) {
    // Through a temporary so that the result may be written over an operand.
    Matrix<3, 3> product;
    // Three floats per row are padded to four, so rows start 16 bytes apart in the operands and in
    // the temporary.
    constexpr int stride = 4 * kFloatBytes;
    matrixProductKernels[matrixProductKernelIndex(3, 3, 3, 0)](a.data(), b.data(), product.data(), stride, stride,
                                                               stride, 3, 3, 3);
    Matrix<3, 3> c;
    // Only the nine elements are copied; whatever the fourth float of a row of the temporary holds
    // is not carried over.
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 3; ++j)
            c[r][j] = product[r][j];
    return c;
}

Matrix<3, 3, double> operator*(const Matrix<3, 3, double>& a, const Matrix<3, 3, double>& b) {
    // The sums go into a local, so both operands stay intact until the caller assigns the result.
    Matrix<3, 3, double> c;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k)
                s = s + a[i][k] * b[k][j];
            c[i][j] = s;
        }
    return c;
}

void assign(Matrix<6, 6>& c, const Multiply<Matrix<6, Dynamic>, Matrix<Dynamic, 6>>& e) {
    const Matrix<6, Dynamic>& a = e.lhs;
    const Matrix<Dynamic, 6>& b = e.rhs;
    // The kernel gets a single inner dimension, so a shorter b would be read past its last row if
    // this did not hold.
    check(a.cols(), b.rows());
    kernelProduct(0, a.data(), b.data(), c.data(), kFloatBytes * a.stride(), kFloatBytes * b.stride(),
                  kFloatBytes * c.stride(), 6, 6, a.cols());
}

void assign(Matrix<6, 6>& c, const MultiplyTransposed<Matrix<Dynamic, 6>, Matrix<Dynamic, 6>>& e) {
    const Matrix<Dynamic, 6>& a = e.lhs;
    const Matrix<Dynamic, 6>& b = e.rhs;
    check(a.rows(), b.rows());
    // The inner dimension of A^T * B is the row count: a Jacobian of 24 rows gives K = 24 and
    // still a 6x6 result.
    kernelProduct(1, a.data(), b.data(), c.data(), kFloatBytes * a.stride(), kFloatBytes * b.stride(),
                  kFloatBytes * c.stride(), 6, 6, a.rows());
}

void assign(Matrix<6, Dynamic>& c, const MultiplyTransposed<Matrix<Dynamic, 6>, Matrix<Dynamic, Dynamic>>& e) {
    const Matrix<Dynamic, 6>& a = e.lhs;
    const Matrix<Dynamic, Dynamic>& b = e.rhs;
    // The target cannot grow. The kernel writes b.cols() columns into each row of c, so c must
    // have been created with that width.
    check(c.cols(), b.cols());
    check(a.rows(), b.rows());
    kernelProduct(1, a.data(), b.data(), c.data(), kFloatBytes * a.stride(), kFloatBytes * b.stride(),
                  kFloatBytes * c.stride(), 6, b.cols(), a.rows());
}

void assign(Matrix<Dynamic, 4>& c, const MultiplyByTransposed<Matrix<Dynamic, 4>, Matrix<4, 4>>& e) {
    const Matrix<Dynamic, 4>& a = e.lhs;
    const Matrix<4, 4>& b = e.rhs;
    check(c.rows(), a.rows());
    // Element (r, i) is row r of a times row i of b. With points as rows and a pose as b, each
    // result row is the transformed point.
    kernelProduct(2, a.data(), b.data(), c.data(), kFloatBytes * a.stride(), kFloatBytes * b.stride(),
                  kFloatBytes * c.stride(), a.rows(), 4, 4);
}

void assign(Vector<6>& y, const MultiplyTransposed<Matrix<Dynamic, 6>, Vector<Dynamic>>& e) {
    const Matrix<Dynamic, 6>& j = e.lhs;
    const Vector<Dynamic>& r = e.rhs;
    check(r.size(), j.rows());
    const int K = j.rows();
    // BLAS sees the row-major J as a column-major 6 x K matrix, which is already J^T, so flag 0 is
    // right here. In the loop the same transpose comes from stepping 1 between results and a full
    // stride between terms. An empty J takes the loop and yields zeros.
    if (belowBlasThreshold(6 * K))
        loopProduct(j.data(), 1, j.stride(), r.data(), K, y.data(), 6);
    else
        blasGemm(0, 0, 6, 1, K, 1.0f, j.data(), j.stride(), r.data(), r.size(), 0.0f, y.data(), 6);
}

void assign(Vector<6>& y, const Multiply<Matrix<6, Dynamic>, Vector<Dynamic>>& e) {
    const Matrix<6, Dynamic>& a = e.lhs;
    const Vector<Dynamic>& v = e.rhs;
    check(v.size(), a.cols());
    const int K = a.cols();
    // Here the stored A looks like its transpose to BLAS, so flag 1 turns it back. This is the
    // mirror image of the J^T * r case, and the loop steps are swapped accordingly.
    if (belowBlasThreshold(6 * K))
        loopProduct(a.data(), a.stride(), 1, v.data(), K, y.data(), 6);
    else
        blasGemm(1, 0, 6, 1, K, 1.0f, a.data(), a.stride(), v.data(), v.size(), 0.0f, y.data(), 6);
}

void assign(Vector<Dynamic>& y, const Multiply<Matrix<Dynamic, 4>, Vector<4>>& e) {
    const Matrix<Dynamic, 4>& m = e.lhs;
    const Vector<4>& x = e.rhs;
    check(y.size(), m.rows());
    const int rows = m.rows();
    if (rows <= 0)
        return;
    // The run-time size is that of the result here and the inner dimension is fixed at 4, so 15
    // rows use the loop and 16 rows, exactly 64 multiply-adds, use BLAS.
    if (belowBlasThreshold(4 * rows))
        loopProduct(m.data(), m.stride(), 1, x.data(), 4, y.data(), rows);
    else
        blasGemm(1, 0, rows, 1, 4, 1.0f, m.data(), m.stride(), x.data(), 4, 0.0f, y.data(), rows);
}

void assign(Vector<4>& y, const MultiplyTransposed<Matrix<Dynamic, 4>, Vector<Dynamic>>& e) {
    const Matrix<Dynamic, 4>& m = e.lhs;
    const Vector<Dynamic>& v = e.rhs;
    check(v.size(), m.rows());
    const int K = m.rows();
    // As with J^T * r, the transpose is the stored matrix seen column-major, so flag 0 applies.
    // The length of v is the inner dimension, and K = 0 gives four zeros through the loop.
    if (belowBlasThreshold(4 * K))
        loopProduct(m.data(), 1, m.stride(), v.data(), K, y.data(), 4);
    else
        blasGemm(0, 0, 4, 1, K, 1.0f, m.data(), m.stride(), v.data(), v.size(), 0.0f, y.data(), 4);
}

} // namespace orvanta::numerics
