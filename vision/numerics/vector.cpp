/*
 * Holds the storage handling of the run-time vector, the 3-vector normalization and the loops that
 * evaluate the lazy forms. A product or difference only refers to its operands until assign writes
 * it into a vector of matching length.
 */
#include "vision/numerics/vector.h"

#include <cassert>
#include <cmath>

namespace orvanta::numerics {

namespace internal {

VBase<Dynamic, float>::VBase(int size) : m_data(allocateFloats(vectorBlockBytes(size))), m_size(size) {}

// Delegating allocates a block of its own first, so the two vectors never share storage.
VBase<Dynamic, float>::VBase(const VBase& other) : VBase(other.m_size) {
    for (int i = 0; i < m_size; ++i)
        m_data[i] = other.m_data[i];
}

VBase<Dynamic, float>& VBase<Dynamic, float>::operator=(const VBase& rhs) {
    assert(m_size == rhs.m_size);
    for (int i = 0; i < m_size; ++i)
        m_data[i] = rhs.m_data[i];
    return *this;
}

VBase<Dynamic, float>& VBase<Dynamic, float>::operator=(VBase&& rhs) {
    assert(m_size == rhs.m_size);
    takeBlock(m_data, rhs.m_data);
    return *this;
}

} // namespace internal

template <typename T> static Vector<3, T> normalizeVector(const Vector<3, T>& v) {
    const T n = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // One division serves all three elements: (0, 3, 4) gives n = 25, k = 0.2 and the result (0,
    // 0.6, 0.8).
    const T k = T(1) / std::sqrt(n);
    return Vector<3, T>(v[0] * k, v[1] * k, v[2] * k);
}

Vector<3, float> normalize(const Vector<3, float>& v) { return normalizeVector(v); }

Vector<3, double> normalize(const Vector<3, double>& v) { return normalizeVector(v); }

void assign(Vector<Dynamic>& y, const ScaledVector& e) {
    check(y.size(), e.vector.size());
    // Element i depends only on element i of the operand, which is why y may be v.
    for (int i = 0; i < y.size(); ++i)
        y[i] = e.vector[i] * e.scale;
}

void assign(Vector<Dynamic>& y, const VectorDifference& e) {
    check(y.size(), e.lhs.size());
    check(y.size(), e.rhs.size());
    for (int i = 0; i < y.size(); ++i)
        y[i] = e.lhs[i] - e.rhs[i];
}

Vector<Dynamic> negate(const Vector<Dynamic>& v) { return Vector<Dynamic>(-1.0f * v); }

} // namespace orvanta::numerics
