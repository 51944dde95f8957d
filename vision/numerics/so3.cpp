/*
 * Turns rotation vectors into matrices and back, and makes the rows of a double matrix orthonormal
 * again. exp chooses its coefficients by angle and hands them to fromRodriguesCoefficients, which
 * SE3<T>::exp also calls with coefficients of its own. ln takes the sine from the antisymmetric
 * part and the cosine from the trace, then uses the formula that suits that angle.
 */
#include "vision/numerics/so3.h"

#include <cmath>
#include <numbers>

namespace orvanta::numerics {

template <typename T> SO3<T> SO3<T>::fromRodriguesCoefficients(const Vector<3, T>& w, T A, T B) {
    const T wx = w[0], wy = w[1], wz = w[2];
    const T wx2 = wx * wx, wy2 = wy * wy, wz2 = wz * wz;
    SO3 r;
    Matrix<3, 3, T>& m = r.m_matrix;
    m[0][0] = T(1) - B * (wy2 + wz2);
    m[1][1] = T(1) - B * (wx2 + wz2);
    m[2][2] = T(1) - B * (wx2 + wy2);

    // For each mirrored pair, b is the symmetric part from [w]x^2 and a the antisymmetric part
    // from [w]x, so one sum and one difference give both elements.
    T a = A * wz;
    T b = B * wx * wy;
    m[0][1] = b - a;
    m[1][0] = b + a;

    a = A * wy;
    b = B * wx * wz;
    m[0][2] = b + a;
    m[2][0] = b - a;

    a = A * wx;
    b = B * wy * wz;
    m[1][2] = b - a;
    m[2][1] = b + a;
    return r;
}

template <typename T> SO3<T> SO3<T>::exp(const Vector<3, T>& w) {
    const T theta2 = w * w;
    T A, B;
    // Series forms near zero avoid dividing by a vanishing angle.
    if (theta2 < T(1e-8)) {
        A = T(1) - theta2 / T(6);
        B = T(0.5);
    } else if (theta2 < T(1e-6)) {
        A = T(1) - (theta2 / T(6)) * (T(1) - theta2 / T(20));
        B = T(0.5) - theta2 / T(24);
    } else {
        const T theta = std::sqrt(theta2);
        const T inverseTheta = T(1) / theta;
        A = std::sin(theta) * inverseTheta;
        B = (T(1) - std::cos(theta)) * (inverseTheta * inverseTheta);
    }
    return fromRodriguesCoefficients(w, A, B);
}

template <typename T> Vector<3, T> SO3<T>::ln(const SO3& rotation) {
    const Matrix<3, 3, T>& R = rotation.m_matrix;
    // The trace of a rotation is 1 + 2 cos(angle).
    const T cosAngle = (R[0][0] + R[1][1] + R[2][2] - T(1)) * T(0.5);
    // v is the axis times sin(angle), so s below is the sine.
    Vector<3, T> v((R[2][1] - R[1][2]) / T(2), (R[0][2] - R[2][0]) / T(2), (R[1][0] - R[0][1]) / T(2));
    const T s = std::sqrt(v * v);

    // Under 60 degrees asin is used, because acos loses accuracy as the cosine nears 1.
    if (cosAngle > T(0.5)) {
        // Here asin(s) / s is 1 to rounding, and returning early avoids 0 / 0 for the identity.
        if (static_cast<double>(s) < 1e-8)
            return v;
        return v * (std::asin(s) / s);
    }
    if (static_cast<double>(cosAngle) > -0.9)
        return v * (std::acos(cosAngle) / s);

    // Near half a turn the antisymmetric part vanishes: take the axis from the
    // strongest column of the symmetric part and the sign from v.
    const T angle = std::numbers::pi_v<T> - std::asin(s);
    Vector<3, T> a;
    // A diagonal element minus the cosine is (1 - cos) times the squared axis component. Here 1 -
    // cos is at least 1.9, so if the first two are at most 0.5, the third is at least 0.9 and the
    // chosen column is not near zero.
    if (R[0][0] - cosAngle > T(0.5))
        a = Vector<3, T>(R[0][0] - cosAngle, (R[1][0] + R[0][1]) / T(2), (R[2][0] + R[0][2]) / T(2));
    else if (R[1][1] - cosAngle > T(0.5))
        a = Vector<3, T>((R[1][0] + R[0][1]) / T(2), R[1][1] - cosAngle, (R[2][1] + R[1][2]) / T(2));
    else
        a = Vector<3, T>((R[2][0] + R[0][2]) / T(2), (R[2][1] + R[1][2]) / T(2), R[2][2] - cosAngle);
    const Vector<3, T> w = angle * normalize(a);
    // The column fixes the axis only up to sign; at exactly half a turn v is zero and either sign
    // is the same rotation.
    return (a * v >= T(0)) ? w : -w;
}

template <typename T> bool SO3<T>::coerce() requires std::is_same_v<T, double> {
    Vector<3, T> row0 = normalize(m_matrix[0]);
    Vector<3, T> row1 = m_matrix[1];
    row1 = row1 - (row0 * row1) * row0;
    row1 = normalize(row1);
    Vector<3, T> row2 = m_matrix[2];
    row2 = row2 - (row0 * row2) * row0;
    row2 = row2 - (row1 * row2) * row1;
    row2 = normalize(row2);
    // Written so that NaN fails as well.
    if (!((row0 ^ row1) * row2 > T(0)))
        return false;
    m_matrix[0] = row0;
    m_matrix[1] = row1;
    m_matrix[2] = row2;
    return true;
}

// coerce is constrained to double, so this instantiation leaves it out.
template class SO3<float>;
template class SO3<double>;

} // namespace orvanta::numerics
