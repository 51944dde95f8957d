/*
 * Lets code reach a run of elements held elsewhere through one type, whether it comes from a
 * vector or from two pointers; the range is usable only while that storage stays put, so a vector
 * that reallocates leaves it dangling.
 */
#pragma once

// A pair of pointers over contiguous elements; it owns nothing.

#include <cstddef>
#include <type_traits>
#include <vector>

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

template <typename T> class ContiguousRange {
public:
    ContiguousRange() = default;
    ContiguousRange(T* begin, T* end) : m_begin(begin), m_end(end) { VISION_ASSERT(begin <= end); }

    template <typename U>
    requires std::is_convertible_v<U*, T*> ContiguousRange(const ContiguousRange<U>& other)
        : m_begin(other.begin()), m_end(other.end()) {}

    template <typename U, typename A>
    requires std::is_convertible_v<U*, T*> ContiguousRange(std::vector<U, A>& v)
        : m_begin(v.data()), m_end(v.data() + v.size()) {}

    // A const vector yields const U*, so this converts only to a range of const elements, such as
    // ContiguousRange<const int>.
    template <typename U, typename A>
    requires std::is_convertible_v<const U*, T*> ContiguousRange(const std::vector<U, A>& v)
        : m_begin(v.data()), m_end(v.data() + v.size()) {}

    T* begin() const { return m_begin; }
    T* end() const { return m_end; }
    size_t size() const { return size_t(m_end - m_begin); }
    bool empty() const { return m_begin == m_end; }
    T& operator[](size_t i) const { return m_begin[i]; }

private:
    T* m_begin = nullptr;
    T* m_end = nullptr;
};

} // namespace orvanta::vision::tracking
