#pragma once

// The plain inlier calculator of the planar, focal-length and epipolar pose
// types: reprojection error (symmetric epipolar error for the fundamental
// matrix) against a bound that grows by 4 per pyramid level.

#include "vision/numerics/posevariant.h"
#include "vision/visualtracking/types/inliercalculator.h"
#include "vision/visualtracking/types/pointfeaturematch.h"

namespace orvanta::vision::tracking {

template <typename P> class InlierCalculatorBasic : public InlierCalculatorInternal<P, PointFeatureMatch> {
public:
    float threshold(const Camera& camera) const override;
    void matches(ContiguousRange<const PointFeatureMatch> matches) override { m_matches = matches; }
    void findInliers(const P& pose, float threshold, std::vector<unsigned long>& inliers) override;

private:
    ContiguousRange<const PointFeatureMatch> m_matches;
};

extern template class InlierCalculatorBasic<numerics::Homography<float>>;
extern template class InlierCalculatorBasic<FundamentalMatrix<float>>;
extern template class InlierCalculatorBasic<PoseAndFocalLength<float>>;
extern template class InlierCalculatorBasic<numerics::Sim2<float>>;
extern template class InlierCalculatorBasic<numerics::AffineHomography<float>>;

} // namespace orvanta::vision::tracking
