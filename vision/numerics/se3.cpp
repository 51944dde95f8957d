/*
 * Converts between rigid poses and motion 6-vectors, and inverts, applies and expands poses. exp
 * and ln switch between series and closed forms by angle, and exp builds rotation and translation
 * from shared coefficients so that the two stay consistent.
 */
#include "vision/numerics/se3.h"

#include <cmath>

namespace orvanta::numerics {

template <typename T> SE3<T> SE3<T>::exp(const Vector<6, T>& motion) {
    const Vector<3, T> v(motion[0], motion[1], motion[2]);
    const Vector<3, T> w(motion[3], motion[4], motion[5]);
    const T theta2 = w * w;
    const Vector<3, T> c = w ^ v;
    T A, B, C;
    if (theta2 < T(1e-8)) {
        A = T(1) - theta2 / T(6);
        B = T(0.5);
        // The second-order term is below rounding here.
        return SE3(SO3<T>::fromRodriguesCoefficients(w, A, B), v + T(0.5) * c);
    }
    if (theta2 < T(1e-6)) {
        // Series of (theta - sin theta) / theta^3, the closed form of C below, which would lose
        // its digits to cancellation at this angle.
        C = (T(1) - theta2 / T(20)) / T(6);
        A = T(1) - theta2 * C;
        B = T(0.5) - theta2 / T(24);
    } else {
        const T theta = std::sqrt(theta2);
        const T inverseTheta = T(1) / theta;
        const T inverseTheta2 = inverseTheta * inverseTheta;
        A = std::sin(theta) * inverseTheta;
        B = (T(1) - std::cos(theta)) * inverseTheta2;
        C = (T(1) - A) * inverseTheta2;
    }
    // Since c = w x v, the last term is w x (w x v).
    const Vector<3, T> translation = v + B * c + C * (w ^ c);
    return SE3(SO3<T>::fromRodriguesCoefficients(w, A, B), translation);
}

template <typename T> Vector<6, T> SE3<T>::ln(const SE3& pose) {
    const Vector<3, T> w = SO3<T>::ln(pose.m_rotation);
    const T theta2 = w * w;
    const T theta = std::sqrt(theta2);
    const T b = theta > T(1e-5) ? T(2) * std::sin(theta / T(2)) / theta : T(1);

    const Vector<3, T>& t = pose.m_translation;
    // Turning t back by half the angle leaves the part of the translation along w intact and the
    // part across it scaled by b. The next steps subtract (1 - b) times the part along w, so that
    // dividing by b restores both.
    Vector<3, T> r = SO3<T>::exp(T(-0.5) * w) * t;
    const T d = t * w;
    // (1 - b) / theta^2 tends to 1 / 24, which replaces a quotient that would be 0 / 0 at zero
    // angle.
    if (theta > T(0.001))
        r = r - (((T(1) - b) * d) / theta2) * w;
    else
        r = r - (d / T(24)) * w;
    r = r * (T(1) / b);
    return Vector<6, T>(r[0], r[1], r[2], w[0], w[1], w[2]);
}

template <typename T> SE3<T> SE3<T>::inverse() const {
    const SO3<T> inverseRotation = m_rotation.inverse();
    return SE3(inverseRotation, -(inverseRotation.m_matrix * m_translation));
}

template <typename T> Vector<3, T> SE3<T>::transform(const Vector<3, T>& p) const {
    return m_rotation.m_matrix * p + m_translation;
}

template <typename T> Vector<4, T> SE3<T>::transformHomogeneous(const Vector<4, T>& p) const {
    const Vector<3, T> q = m_rotation.m_matrix * Vector<3, T>(p[0], p[1], p[2]) + p[3] * m_translation;
    return Vector<4, T>(q[0], q[1], q[2], p[3]);
}

template <typename T> Matrix<4, 4, T> SE3<T>::toMatrix4() const {
    Matrix<4, 4, T> m;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            m[r][c] = m_rotation.m_matrix[r][c];
        m[r][3] = m_translation[r];
    }
    m[3][3] = T(1);
    return m;
}

template class SE3<float>;
template class SE3<double>;

} // namespace orvanta::numerics
