#pragma once

// Inlier counting for one pose type: which matches of a match set a pose
// hypothesis explains.

#include <memory>
#include <utility>
#include <vector>

#include "vision/visualtracking/types/contiguousrange.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking {

template <typename P, typename M> class InlierCalculatorInternal {
public:
    virtual ~InlierCalculatorInternal() = default;
    // Squared error bound in normalised image units for this camera.
    virtual float threshold(const Camera& camera) const = 0;
    // Takes the match set before any findInliers.
    virtual void matches(ContiguousRange<const M> matches) = 0;
    // Replaces `inliers` by the ascending indices of the matches within the
    // bound (scaled by 4 per pyramid level).
    virtual void findInliers(const P& pose, float threshold, std::vector<unsigned long>& inliers) = 0;
};

// Owns the calculator of one pose type.
template <typename P, typename M> class InlierCalculator {
public:
    explicit InlierCalculator(std::unique_ptr<InlierCalculatorInternal<P, M>> internal)
        : m_internal(std::move(internal)) {}

    InlierCalculatorInternal<P, M>& internal() const { return *m_internal; }
    float threshold(const Camera& camera) const { return m_internal->threshold(camera); }
    void matches(ContiguousRange<const M> matches) { m_internal->matches(matches); }
    void findInliers(const P& pose, float threshold, std::vector<unsigned long>& inliers) {
        m_internal->findInliers(pose, threshold, inliers);
    }

private:
    std::unique_ptr<InlierCalculatorInternal<P, M>> m_internal;
};

} // namespace orvanta::vision::tracking
