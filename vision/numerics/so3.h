#pragma once

// Rotations of 3-D space in float and double. The float form keeps each row of
// its matrix in a block of four floats, the layout the product kernels use.

#include "vision/numerics/matrix.h"
#include "vision/numerics/vector.h"

namespace orvanta::numerics {

template <typename T> class SO3 {
public:
    // A proper rotation, row-major.
    Matrix<3, 3, T> m_matrix = Matrix<3, 3, T>::identity();

    SO3() = default;
    explicit SO3(const Matrix<3, 3, T>& matrix) : m_matrix(matrix) {}

    template <typename U>
    requires(!std::is_same_v<T, U>) explicit SO3(const SO3<U>& other) : m_matrix(other.m_matrix) {}

    // The rotation I + A [w]x + B [w]x^2.
    static SO3 fromRodriguesCoefficients(const Vector<3, T>& w, T A, T B);
    // Rotation by the rotation vector w (axis times angle in radians).
    static SO3 exp(const Vector<3, T>& w);
    // The rotation vector of R; meaningless when R is not a rotation.
    static Vector<3, T> ln(const SO3& R);

    // R^T.
    SO3 inverse() const { return SO3(m_matrix.transpose()); }

    // Makes the rows orthonormal again (Gram-Schmidt, in row order). Returns
    // false and leaves the rotation unchanged when the rows would form a
    // left-handed (or degenerate) frame: a reflection is not a rotation.
    bool coerce() requires std::is_same_v<T, double>;

    const Matrix<3, 3, T>& matrix() const { return m_matrix; }
    const Vector<3, T>& operator[](int row) const { return m_matrix[row]; }

    friend bool operator==(const SO3& a, const SO3& b) { return a.m_matrix == b.m_matrix; }
};

template <typename T> SO3<T> operator*(const SO3<T>& a, const SO3<T>& b) { return SO3<T>(a.m_matrix * b.m_matrix); }

template <typename T> Vector<3, T> operator*(const SO3<T>& r, const Vector<3, T>& p) { return r.m_matrix * p; }

extern template class SO3<float>;
extern template class SO3<double>;

} // namespace orvanta::numerics
