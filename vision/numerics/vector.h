#pragma once

// Vectors of fixed or run-time length over float or double.
//
// Fixed lengths live inside the object: doubles packed, floats padded to a
// multiple of four (a Vector<3> occupies four floats; the fourth carries no
// value). Vector<Dynamic> (float only) owns one malloc block of
// 16 * ceil(size / 4) bytes; its length never changes after construction and
// every assignment requires equal lengths.

#include "vision/numerics/helpers.h"

#include <type_traits>
#include <utility>

namespace orvanta::numerics {

namespace internal {

template <typename T> constexpr int storedLength(int n) { return std::is_same_v<T, float> ? paddedLength(n) : n; }

// Bytes of the block of a run-time vector: whole groups of four floats.
constexpr std::size_t vectorBlockBytes(int size) { return static_cast<std::size_t>((4 * size + 12) & ~15); }

template <int N, typename T> struct VBase {
    static_assert(N > 0, "a fixed vector has at least one element");
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);

    T m_data[storedLength<T>(N)] = {};

    VBase() = default;
    explicit VBase(Shape) {}
    static constexpr int size() { return N; }
};

template <> struct VBase<Dynamic, float> {
    float* m_data;
    int m_size;

    explicit VBase(int size);
    explicit VBase(Shape shape) : VBase(shape.rows) {}
    VBase(const VBase& other);
    VBase(VBase&& other) noexcept : m_data(std::exchange(other.m_data, nullptr)), m_size(other.m_size) {}
    ~VBase() { releaseFloats(m_data); }
    VBase& operator=(const VBase& rhs);
    VBase& operator=(VBase&& rhs);
    int size() const { return m_size; }
};

} // namespace internal

// Marks the lazily evaluated products and element-wise forms: they are
// evaluated straight into the storage of the object constructed or assigned
// from them. Evaluate them at once; they refer to their operands.
template <typename E>
concept NumericsExpression = requires {
    E::isNumericsExpression;
};

template <int N, typename T = float, typename Base = internal::VBase<N, T>> class Vector : public Base {
public:
    using Scalar = T;
    static constexpr int Length = N;

    Vector() requires(N != Dynamic) = default;

    // A run-time vector of `size` elements; its contents are unspecified.
    explicit Vector(int size) requires(N == Dynamic) : Base(size) {}

    // The elements in index order.
    template <typename... A>
    requires(N != Dynamic && sizeof...(A) == N && (std::is_arithmetic_v<A> && ...)) explicit(sizeof...(A) == 1)
        Vector(A... values) {
        int i = 0;
        ((this->m_data[i++] = static_cast<T>(values)), ...);
    }

    // Conversion between precisions, element by element (to float rounds to nearest).
    template <typename U, typename OtherBase>
    requires(N != Dynamic && !std::is_same_v<T, U>) explicit Vector(const Vector<N, U, OtherBase>& other) {
        for (int i = 0; i < N; ++i)
            this->m_data[i] = static_cast<T>(other[i]);
    }

    template <NumericsExpression E> Vector(const E& expression) : Base(internal::Shape{expression.resultRows(), 1}) {
        assign(*this, expression);
    }

    template <NumericsExpression E> Vector& operator=(const E& expression) {
        assign(*this, expression);
        return *this;
    }

    int size() const { return Base::size(); }
    int rows() const { return Base::size(); }
    static constexpr int cols() { return 1; }

    T& operator[](int i) { return this->m_data[i]; }
    const T& operator[](int i) const { return this->m_data[i]; }
    T* data() { return this->m_data; }
    const T* data() const { return this->m_data; }
};

// Compares the elements that carry a value; the padding is never looked at.
template <int N, typename T, typename B1, typename B2>
bool operator==(const Vector<N, T, B1>& a, const Vector<N, T, B2>& b) {
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

// Fixed-length arithmetic, element by element in index order.

template <int N, typename T, typename B>
requires(N != Dynamic) Vector<N, T, B>
operator+(const Vector<N, T, B>& a, const Vector<N, T, B>& b) {
    Vector<N, T, B> r;
    for (int i = 0; i < N; ++i)
        r[i] = a[i] + b[i];
    return r;
}

template <int N, typename T, typename B>
requires(N != Dynamic) Vector<N, T, B>
operator-(const Vector<N, T, B>& a, const Vector<N, T, B>& b) {
    Vector<N, T, B> r;
    for (int i = 0; i < N; ++i)
        r[i] = a[i] - b[i];
    return r;
}

template <int N, typename T, typename B>
requires(N != Dynamic) Vector<N, T, B>
operator-(const Vector<N, T, B>& a) {
    Vector<N, T, B> r;
    for (int i = 0; i < N; ++i)
        r[i] = -a[i];
    return r;
}

template <int N, typename T, typename B>
requires(N != Dynamic) Vector<N, T, B>
operator*(std::type_identity_t<T> s, const Vector<N, T, B>& v) {
    Vector<N, T, B> r;
    for (int i = 0; i < N; ++i)
        r[i] = s * v[i];
    return r;
}

template <int N, typename T, typename B>
requires(N != Dynamic) Vector<N, T, B>
operator*(const Vector<N, T, B>& v, std::type_identity_t<T> s) {
    Vector<N, T, B> r;
    for (int i = 0; i < N; ++i)
        r[i] = v[i] * s;
    return r;
}

template <int N, typename T, typename B>
requires(N != Dynamic) Vector<N, T, B>
&operator+=(Vector<N, T, B>& a, const Vector<N, T, B>& b) {
    for (int i = 0; i < N; ++i)
        a[i] = a[i] + b[i];
    return a;
}

template <int N, typename T, typename B>
requires(N != Dynamic) Vector<N, T, B>
&operator-=(Vector<N, T, B>& a, const Vector<N, T, B>& b) {
    for (int i = 0; i < N; ++i)
        a[i] = a[i] - b[i];
    return a;
}

template <int N, typename T, typename B>
requires(N != Dynamic) Vector<N, T, B>
&operator*=(Vector<N, T, B>& a, std::type_identity_t<T> s) {
    for (int i = 0; i < N; ++i)
        a[i] = a[i] * s;
    return a;
}

// Dot product: a sum started from 0, products added in index order.
template <int N, typename T, typename B>
requires(N != Dynamic) T operator*(const Vector<N, T, B>& a, const Vector<N, T, B>& b) {
    T s = 0;
    for (int i = 0; i < N; ++i)
        s = s + a[i] * b[i];
    return s;
}

// Cross product.
template <typename T, typename B> Vector<3, T, B> operator^(const Vector<3, T, B>& a, const Vector<3, T, B>& b) {
    return Vector<3, T, B>(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}

// v * (1 / sqrt(v . v)); a zero vector gives non-finite elements.
Vector<3, float> normalize(const Vector<3, float>& v);
Vector<3, double> normalize(const Vector<3, double>& v);

// Element-wise forms of the run-time vector.

struct ScaledVector {
    static constexpr bool isNumericsExpression = true;
    float scale;
    const Vector<Dynamic>& vector;
    int resultRows() const { return vector.size(); }
};

struct VectorDifference {
    static constexpr bool isNumericsExpression = true;
    const Vector<Dynamic>& lhs;
    const Vector<Dynamic>& rhs;
    int resultRows() const { return lhs.size(); }
};

inline ScaledVector operator*(float s, const Vector<Dynamic>& v) { return ScaledVector{s, v}; }

inline VectorDifference operator-(const Vector<Dynamic>& a, const Vector<Dynamic>& b) { return VectorDifference{a, b}; }

// y[i] = v[i] * s; y may be v.
void assign(Vector<Dynamic>& y, const ScaledVector& e);
// y[i] = a[i] - b[i]; y may be a or b.
void assign(Vector<Dynamic>& y, const VectorDifference& e);

// A new vector holding (-1) * v.
Vector<Dynamic> negate(const Vector<Dynamic>& v);

} // namespace orvanta::numerics
