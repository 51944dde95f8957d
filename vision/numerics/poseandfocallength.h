#pragma once

#include <cmath>

#include "vision/numerics/se3.h"

namespace orvanta::vision::tracking {

// A rigid pose estimated together with the focal length: a model point X maps
// to c = R X + t and to the image point f (cx / cz, cy / cz).
template <typename T> struct PoseAndFocalLength {
    numerics::SE3<T> m_pose;
    T m_focalLength = T(1.25); // never negative

    PoseAndFocalLength() = default;
    PoseAndFocalLength(const numerics::SE3<T>& pose, T focalLength)
        : m_pose(pose), m_focalLength(std::fabs(focalLength)) {}

    friend bool operator==(const PoseAndFocalLength& a, const PoseAndFocalLength& b) {
        return a.m_pose == b.m_pose && a.m_focalLength == b.m_focalLength;
    }
};

} // namespace orvanta::vision::tracking
