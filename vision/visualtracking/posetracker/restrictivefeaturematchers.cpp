#include "vision/visualtracking/posetracker/restrictivefeaturematchers.h"

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

template <typename P, typename M>
void TrackingRestrictiveFeatureMatcherImpl<P, M>::findRestrictedMatches(const Feature& query,
                                                                        const DescriptorArray& descriptors,
                                                                        FeatureIndexRange range, unsigned binIdx,
                                                                        bool binPositive, FeaturePosition position,
                                                                        PointFeatureArrayMatchCallback& callback) {
    VISION_ASSERT(range.end <= descriptors.size());
    m_positionRestrictor->getRestrictedFeatures(m_restrictedIndices, position, range, binIdx, binPositive);
    m_arrayMatcher->matchIndices(query, descriptors, m_restrictedIndices, callback);
}

template <typename P>
FeatureProjectingHIPMatcher<P>::FeatureProjectingHIPMatcher(std::shared_ptr<const HIPTrackableModel> model,
                                                            const Camera& camera)
    : m_projector(model, camera), m_radiusSquared(model->commonModelData().countParameter) {}

template <typename P>
void FeatureProjectingHIPMatcher<P>::findAllMatches(const HIPFeature& query, const InterleavedHIPArray& descriptors,
                                                    PointFeatureArrayMatchCallback& callback) {
    matchHIPFeatureArray(m_scratch, query, descriptors.data, descriptors.count, unsigned(m_maxError), callback);
}

template <typename P>
void FeatureProjectingHIPMatcher<P>::findRestrictedMatches(const HIPFeature& query,
                                                           const InterleavedHIPArray& descriptors,
                                                           FeatureIndexRange range, unsigned binIdx, bool binPositive,
                                                           FeaturePosition position,
                                                           PointFeatureArrayMatchCallback& callback) {
    VISION_ASSERT(range.end <= descriptors.size());
    if (range.start >= range.end)
        return;
    static_assert(sizeof(FeaturePosition) == 2 * sizeof(int32_t));
    const std::vector<FeaturePosition>& projected = m_projector.positions(binIdx, binPositive);
    matchHIPFeatureArrayInRadius(m_scratch, query, HIPPixelPosition{position.x, position.y}, unsigned(m_radiusSquared),
                                 descriptors.data, range.start, range.end - range.start,
                                 reinterpret_cast<const int32_t*>(projected.data()), unsigned(m_maxError), callback);
}

template class TrackingRestrictiveFeatureMatcherImpl<numerics::SE3<float>, HIPTrackableModel>;
template class TrackingRestrictiveFeatureMatcherImpl<numerics::Homography<float>, HIPTrackableModel>;
template class TrackingRestrictiveFeatureMatcherImpl<FundamentalMatrix<float>, HIPTrackableModel>;
template class FeatureProjectingHIPMatcher<numerics::SE3<float>>;
template class FeatureProjectingHIPMatcher<numerics::Homography<float>>;

} // namespace orvanta::vision::tracking
