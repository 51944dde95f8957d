#pragma once

// Rigid transforms X -> R X + t in float and double. The float form stores the
// three rotation rows and then the translation, each in a block of four floats.

#include "vision/numerics/matrix.h"
#include "vision/numerics/so3.h"
#include "vision/numerics/vector.h"

namespace orvanta::numerics {

template <typename T> class SE3 {
public:
    SO3<T> m_rotation;
    Vector<3, T> m_translation;

    SE3() = default;
    SE3(const SO3<T>& rotation, const Vector<3, T>& translation) : m_rotation(rotation), m_translation(translation) {}

    // Conversion between precisions, every element converted.
    template <typename U>
    requires(!std::is_same_v<T, U>) explicit SE3(const SE3<U>& other)
        : m_rotation(other.m_rotation), m_translation(other.m_translation) {}

    // The pose of the motion 6-vector (vx, vy, vz, wx, wy, wz).
    static SE3 exp(const Vector<6, T>& motion);
    // The motion 6-vector of a pose, translation part first.
    static Vector<6, T> ln(const SE3& pose);

    // (R^T, -(R^T t)).
    SE3 inverse() const;

    // R p + t.
    Vector<3, T> transform(const Vector<3, T>& p) const;
    // (R (x, y, z) + w t, w).
    Vector<4, T> transformHomogeneous(const Vector<4, T>& p) const;

    // Rows [R row i, t_i] and (0, 0, 0, 1).
    Matrix<4, 4, T> toMatrix4() const;
    // A member template so that instantiating SE3<float> does not instantiate it.
    template <typename U = T> Matrix<4, 4, double> toMatrix4d() const requires std::is_same_v<U, double> {
        return toMatrix4();
    }

    const SO3<T>& rotation() const { return m_rotation; }
    const Vector<3, T>& translation() const { return m_translation; }

    friend bool operator==(const SE3& a, const SE3& b) {
        return a.m_rotation == b.m_rotation && a.m_translation == b.m_translation;
    }
};

// a o b: rotation Ra Rb, translation Ra tb + ta.
template <typename T> SE3<T> operator*(const SE3<T>& a, const SE3<T>& b) {
    return SE3<T>(a.m_rotation * b.m_rotation, a.m_rotation.m_matrix * b.m_translation + a.m_translation);
}

template <typename T> Vector<3, T> operator*(const SE3<T>& pose, const Vector<3, T>& p) { return pose.transform(p); }

extern template class SE3<float>;
extern template class SE3<double>;

} // namespace orvanta::numerics
