#pragma once

// Row-major matrices of fixed or run-time size over float or double.
//
// Fixed sizes live inside the object as R rows, each a Vector<C, T>: doubles
// packed, float rows padded to a multiple of four floats (a Matrix<3, 3> is
// three rows of four floats, a Matrix<6, 6> six rows of eight). The run-time
// forms (float only) own one malloc block:
//
//   Matrix<Dynamic, C>        m_rows, m_data              rows of paddedLength(C) floats
//   Matrix<R, Dynamic>        m_cols, m_stride, m_data    R rows of m_stride floats
//   Matrix<Dynamic, Dynamic>  m_rows, m_cols, m_stride, m_data
//
// m_stride is m_cols rounded up to a multiple of four. Sizes never change after
// construction and every assignment requires equal sizes.
//
// Products are written multiply(A, B) (A * B), multiplyTransposed(A, B)
// (A^T * B) and multiplyByTransposed(A, B) (A * B^T). They are evaluated
// straight into the object constructed or assigned from them, which must not
// share storage with an operand:
//
//   Matrix<6, 6> JtJ = multiplyTransposed(J, J);
//   g = multiplyTransposed(J, r);

#include "vision/numerics/helpers.h"
#include "vision/numerics/vector.h"

#include <cassert>
#include <cstring>
#include <type_traits>
#include <utility>

namespace orvanta::numerics {

namespace internal {

template <int R, int C, typename T> struct MBase {
    static_assert(R > 0 && C > 0, "a fixed matrix has at least one row and one column");

    Vector<C, T> m_data[R];

    MBase() = default;
    explicit MBase(Shape) {}

    static constexpr int rows() { return R; }
    static constexpr int cols() { return C; }
    // Elements between the starts of two rows.
    static constexpr int stride() { return storedLength<T>(C); }

    T* data() { return m_data[0].data(); }
    const T* data() const { return m_data[0].data(); }
    Vector<C, T>& operator[](int r) { return m_data[r]; }
    const Vector<C, T>& operator[](int r) const { return m_data[r]; }
};

// What the run-time forms share: the size of their block, and the copy that
// the copy constructor and copy assignment make once the sizes agree (element
// by element, row after row; the padding past each row is not copied).
constexpr std::size_t blockBytes(int rows, int stride) {
    return static_cast<std::size_t>(rows) * stride * sizeof(float);
}

template <typename M> void copyElements(M& to, const M& from) {
    for (int r = 0; r < from.rows(); ++r)
        for (int c = 0; c < from.cols(); ++c)
            to[r][c] = from[r][c];
}

// Run-time rows, fixed columns.
template <int C> struct MBase<Dynamic, C, float> {
    int m_rows;
    float* m_data;

    // `cols` is fixed by the form and ignored.
    MBase(int rows, int /*cols*/) : m_rows(rows), m_data(allocateFloats(blockBytes(rows, stride()))) {}
    explicit MBase(Shape shape) : MBase(shape.rows, C) {}
    MBase(const MBase& other) : MBase(other.m_rows, C) { copyElements(*this, other); }
    MBase(MBase&& other) noexcept : m_rows(other.m_rows), m_data(std::exchange(other.m_data, nullptr)) {}
    ~MBase() { releaseFloats(m_data); }
    MBase& operator=(const MBase& rhs) {
        check(m_rows, rhs.m_rows);
        if (this != &rhs)
            copyElements(*this, rhs);
        return *this;
    }
    MBase& operator=(MBase&& rhs) {
        assert(m_rows == rhs.m_rows);
        takeBlock(m_data, rhs.m_data);
        return *this;
    }

    int rows() const { return m_rows; }
    static constexpr int cols() { return C; }
    static constexpr int stride() { return paddedLength(C); }

    float* data() { return m_data; }
    const float* data() const { return m_data; }
    float* operator[](int r) { return m_data + r * stride(); }
    const float* operator[](int r) const { return m_data + r * stride(); }
};

// Fixed rows, run-time columns.
template <int R> struct MBase<R, Dynamic, float> {
    int m_cols;
    int m_stride;
    float* m_data;

    // `rows` is fixed by the form and ignored.
    MBase(int /*rows*/, int cols)
        : m_cols(cols), m_stride(paddedLength(cols)), m_data(allocateFloats(blockBytes(R, m_stride))) {}
    explicit MBase(Shape shape) : MBase(R, shape.cols) {}
    MBase(const MBase& other) : MBase(R, other.m_cols) { copyElements(*this, other); }
    MBase(MBase&& other) noexcept
        : m_cols(other.m_cols), m_stride(other.m_stride), m_data(std::exchange(other.m_data, nullptr)) {}
    ~MBase() { releaseFloats(m_data); }
    MBase& operator=(const MBase& rhs) {
        check(m_cols, rhs.m_cols);
        if (this != &rhs)
            copyElements(*this, rhs);
        return *this;
    }
    MBase& operator=(MBase&& rhs) {
        check(m_cols, rhs.m_cols);
        takeBlock(m_data, rhs.m_data);
        return *this;
    }

    static constexpr int rows() { return R; }
    int cols() const { return m_cols; }
    int stride() const { return m_stride; }

    float* data() { return m_data; }
    const float* data() const { return m_data; }
    float* operator[](int r) { return m_data + r * m_stride; }
    const float* operator[](int r) const { return m_data + r * m_stride; }
};

template <> struct MBase<Dynamic, Dynamic, float> {
    int m_rows;
    int m_cols;
    int m_stride;
    float* m_data;

    MBase(int rows, int cols)
        : m_rows(rows), m_cols(cols), m_stride(paddedLength(cols)), m_data(allocateFloats(blockBytes(rows, m_stride))) {
    }
    explicit MBase(Shape shape) : MBase(shape.rows, shape.cols) {}
    MBase(const MBase& other) : MBase(other.m_rows, other.m_cols) { copyElements(*this, other); }
    MBase(MBase&& other) noexcept
        : m_rows(other.m_rows), m_cols(other.m_cols), m_stride(other.m_stride),
          m_data(std::exchange(other.m_data, nullptr)) {}
    ~MBase() { releaseFloats(m_data); }
    MBase& operator=(const MBase& rhs) {
        check(m_rows, rhs.m_rows);
        check(m_cols, rhs.m_cols);
        if (this != &rhs)
            copyElements(*this, rhs);
        return *this;
    }
    MBase& operator=(MBase&& rhs) {
        check(m_rows, rhs.m_rows);
        check(m_cols, rhs.m_cols);
        takeBlock(m_data, rhs.m_data);
        return *this;
    }

    int rows() const { return m_rows; }
    int cols() const { return m_cols; }
    int stride() const { return m_stride; }

    float* data() { return m_data; }
    const float* data() const { return m_data; }
    float* operator[](int r) { return m_data + r * m_stride; }
    const float* operator[](int r) const { return m_data + r * m_stride; }
};

} // namespace internal

template <int R, int C, typename T = float, typename Base = internal::MBase<R, C, T>> class Matrix : public Base {
public:
    using Scalar = T;
    static constexpr bool isFixed = R != Dynamic && C != Dynamic;

    Matrix() requires isFixed = default;

    // Any run-time form; a dimension that the form fixes is ignored. The
    // contents are unspecified until written.
    Matrix(int rows, int cols) requires(!isFixed) : Base(rows, cols) {}

    // The elements row after row.
    template <typename... A>
    requires(isFixed && sizeof...(A) == R * C && (std::is_arithmetic_v<A> && ...)) explicit(sizeof...(A) == 1)
        Matrix(A... values) {
        const T v[] = {static_cast<T>(values)...};
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < C; ++c)
                (*this)[r][c] = v[r * C + c];
    }

    // Conversion between precisions, element by element.
    template <typename U, typename OtherBase>
    requires(isFixed && !std::is_same_v<T, U>) explicit Matrix(const Matrix<R, C, U, OtherBase>& other) {
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < C; ++c)
                (*this)[r][c] = static_cast<T>(other[r][c]);
    }

    template <NumericsExpression E>
    Matrix(const E& expression) : Base(internal::Shape{expression.resultRows(), expression.resultCols()}) {
        assign(*this, expression);
    }

    template <NumericsExpression E> Matrix& operator=(const E& expression) {
        assign(*this, expression);
        return *this;
    }

    static Matrix identity() requires(isFixed&& R == C) {
        Matrix m;
        for (int i = 0; i < R; ++i)
            m[i][i] = T(1);
        return m;
    }

    T& operator()(int r, int c) { return (*this)[r][c]; }
    const T& operator()(int r, int c) const { return (*this)[r][c]; }

    Matrix<C, R, T> transpose() const requires isFixed {
        Matrix<C, R, T> t;
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < C; ++c)
                t[c][r] = (*this)[r][c];
        return t;
    }
};

// Compares the elements that carry a value; the padding is never looked at.
template <int R, int C, typename T, typename B1, typename B2>
bool operator==(const Matrix<R, C, T, B1>& a, const Matrix<R, C, T, B2>& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols())
        return false;
    for (int r = 0; r < a.rows(); ++r)
        for (int c = 0; c < a.cols(); ++c)
            if (!(a[r][c] == b[r][c]))
                return false;
    return true;
}

// Fixed matrix times fixed vector: each element a sum started from 0, the
// products added in column order.
template <int R, int C, typename T, typename B, typename VB>
requires(R != Dynamic && C != Dynamic) Vector<R, T>
operator*(const Matrix<R, C, T, B>& m, const Vector<C, T, VB>& v) {
    Vector<R, T> y;
    for (int r = 0; r < R; ++r) {
        T s = 0;
        for (int c = 0; c < C; ++c)
            s = s + m[r][c] * v[c];
        y[r] = s;
    }
    return y;
}

// A * B through the kernel table (entry 340); the result may replace A or B.
Matrix<3, 3> operator*(const Matrix<3, 3>& a, const Matrix<3, 3>& b);
// A * B by a plain triple loop, k ascending.
Matrix<3, 3, double> operator*(const Matrix<3, 3, double>& a, const Matrix<3, 3, double>& b);

// Product expressions: the operands and the form of the product.

enum class ProductForm {
    Plain,           // A * B
    TransposedLeft,  // A^T * B
    TransposedRight, // A * B^T
};

template <ProductForm Form, typename L, typename R> struct Product {
    static constexpr bool isNumericsExpression = true;
    const L& lhs;
    const R& rhs;

    int resultRows() const {
        if constexpr (Form == ProductForm::TransposedLeft)
            return lhs.cols();
        else
            return lhs.rows();
    }
    int resultCols() const {
        if constexpr (Form == ProductForm::TransposedRight)
            return rhs.rows();
        else
            return rhs.cols();
    }
};

template <typename L, typename R> using Multiply = Product<ProductForm::Plain, L, R>;
template <typename L, typename R> using MultiplyTransposed = Product<ProductForm::TransposedLeft, L, R>;
template <typename L, typename R> using MultiplyByTransposed = Product<ProductForm::TransposedRight, L, R>;

// A * B
template <typename L, typename R> Multiply<L, R> multiply(const L& a, const R& b) { return {a, b}; }

// A^T * B
template <typename L, typename R> MultiplyTransposed<L, R> multiplyTransposed(const L& a, const R& b) { return {a, b}; }

// A * B^T
template <typename L, typename R> MultiplyByTransposed<L, R> multiplyByTransposed(const L& a, const R& b) {
    return {a, b};
}

// The products the engine uses. Matrix products always go to the kernel
// table; vector products with a run-time dimension run as a plain loop below
// 64 multiply-adds and through blasGemm from there on. An empty inner
// dimension gives zeros; an empty result is left alone.

// Matrix<6, 6> = A * B, A: Matrix<6, Dynamic>, B: Matrix<Dynamic, 6>.
void assign(Matrix<6, 6>& c, const Multiply<Matrix<6, Dynamic>, Matrix<Dynamic, 6>>& e);
// Matrix<6, 6> = A^T * B, A and B: Matrix<Dynamic, 6>.
void assign(Matrix<6, 6>& c, const MultiplyTransposed<Matrix<Dynamic, 6>, Matrix<Dynamic, 6>>& e);
// Matrix<6, Dynamic> = A^T * B, A: Matrix<Dynamic, 6>, B: Matrix<Dynamic, Dynamic>.
void assign(Matrix<6, Dynamic>& c, const MultiplyTransposed<Matrix<Dynamic, 6>, Matrix<Dynamic, Dynamic>>& e);
// Matrix<Dynamic, 4> = A * B^T, A: Matrix<Dynamic, 4>, B: Matrix<4, 4>.
void assign(Matrix<Dynamic, 4>& c, const MultiplyByTransposed<Matrix<Dynamic, 4>, Matrix<4, 4>>& e);
// Vector<6> = J^T * r.
void assign(Vector<6>& y, const MultiplyTransposed<Matrix<Dynamic, 6>, Vector<Dynamic>>& e);
// Vector<6> = A * v, A: Matrix<6, Dynamic>.
void assign(Vector<6>& y, const Multiply<Matrix<6, Dynamic>, Vector<Dynamic>>& e);
// Vector<Dynamic> = M * x, M: Matrix<Dynamic, 4>.
void assign(Vector<Dynamic>& y, const Multiply<Matrix<Dynamic, 4>, Vector<4>>& e);
// Vector<4> = M^T * v, M: Matrix<Dynamic, 4>.
void assign(Vector<4>& y, const MultiplyTransposed<Matrix<Dynamic, 4>, Vector<Dynamic>>& e);

} // namespace orvanta::numerics
