/*
 * Narrows the matching of a query feature to model features expected near its image position, in
 * two ways. The first asks a position restrictor for candidate indices and hands those to an array
 * matcher. The second projects the model's features whenever the pose is set, then lets the
 * matching kernel test distance and descriptor together against those projections. There setPose
 * has to come before the position-based queries for a frame, since both the projections and their
 * bounding box come from it. Matches are reported through the caller's callback.
 */
#include "vision/visualtracking/posetracker/restrictivefeaturematchers.h"

#include <algorithm>
#include <cstdint>

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

template <typename P, typename M>
void TrackingRestrictiveFeatureMatcherImpl<P, M>::findRestrictedMatches(const Feature& query,
                                                                        const DescriptorArray& descriptors,
                                                                        FeatureIndexRange range, unsigned binIdx,
                                                                        bool binPositive, FeaturePosition position,
                                                                        PointFeatureArrayMatchCallback& callback) {
    // The range is checked before any index is produced, because the indices later select entries
    // of descriptors.
    VISION_ASSERT(range.end <= descriptors.size());
    // The candidates pass through the member m_restrictedIndices, so calls on one object must not
    // overlap.
    m_positionRestrictor->getRestrictedFeatures(m_restrictedIndices, position, range, binIdx, binPositive);
    m_arrayMatcher->matchIndices(query, descriptors, m_restrictedIndices, callback);
}

// The model's countParameter serves as a squared radius, so distances are compared without a
// square root.
template <typename P>
FeatureProjectingHIPMatcher<P>::FeatureProjectingHIPMatcher(std::shared_ptr<const HIPTrackableModel> model,
                                                            const Camera& camera)
    : m_projector(model, camera), m_radiusSquared(model->commonModelData().countParameter) {}

template <typename P> void FeatureProjectingHIPMatcher<P>::setPose(const P& pose) {
    m_projector.project(pose);
    // The box starts inverted, so the first seen projection sets both corners. Points (10, 40) and
    // (30, 20) give the corners (10, 20) and (30, 40).
    m_boxMin = {kProjectionLimit, kProjectionLimit};
    m_boxMax = {-kProjectionLimit, -kProjectionLimit};
    bool any = false;
    for (unsigned b = 0; b < m_projector.numBins(); ++b)
        for (const bool positive : {true, false})
            for (const FeaturePosition& p : m_projector.positions(b, positive)) {
                // Unseen features carry a marker position; including it would stretch the box to a
                // place where nothing projects.
                if (p.x == kUnseenProjection.x && p.y == kUnseenProjection.y)
                    continue;
                any = true;
                m_boxMin = {std::min(m_boxMin.x, p.x), std::min(m_boxMin.y, p.y)};
                m_boxMax = {std::max(m_boxMax.x, p.x), std::max(m_boxMax.y, p.y)};
            }
    // With nothing seen, the maximum stays below the minimum, which mayMatchNear reads as an empty
    // box.
    if (!any) {
        m_boxMin = {0, 0};
        m_boxMax = {-1, -1};
    }
}

// A cheap test ahead of matching: no seen projection is nearer than the box, so false rules out
// all of them, while true promises no match. For a box spanning x 100 to 200 and y 50 to 80,
// position (205, 92) gives 25 + 144 = 169, accepted if the squared radius is at least 169.
template <typename P> bool FeatureProjectingHIPMatcher<P>::mayMatchNear(FeaturePosition position) const {
    if (m_boxMax.x < m_boxMin.x)
        return false;
    // Squared distance from the box, in 64 bits: positions and limits are
    // within +-2^15.
    const int64_t dx = std::max({int64_t(m_boxMin.x) - position.x, int64_t(0), int64_t(position.x) - m_boxMax.x});
    const int64_t dy = std::max({int64_t(m_boxMin.y) - position.y, int64_t(0), int64_t(position.y) - m_boxMax.y});
    return dx * dx + dy * dy <= int64_t(m_radiusSquared);
}

// Neither pose nor radius plays a part here; only the descriptor error limits the matches.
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
    // The kernel reads the positions as a flat int32 array, so padding or another member in
    // FeaturePosition would misalign every later entry.
    static_assert(sizeof(FeaturePosition) == 2 * sizeof(int32_t));
    const std::vector<FeaturePosition>& projected = m_projector.positions(binIdx, binPositive);
    matchHIPFeatureArrayInRadius(m_scratch, query, HIPPixelPosition{position.x, position.y}, unsigned(m_radiusSquared),
                                 descriptors.data, range.start, range.end - range.start,
                                 reinterpret_cast<const int32_t*>(projected.data()), unsigned(m_maxError), callback);
}

// The template bodies live in this source file, so a further pose or model type needs its own line
// here to link.
template class TrackingRestrictiveFeatureMatcherImpl<numerics::SE3<float>, HIPTrackableModel>;
template class TrackingRestrictiveFeatureMatcherImpl<numerics::Homography<float>, HIPTrackableModel>;
template class TrackingRestrictiveFeatureMatcherImpl<FundamentalMatrix<float>, HIPTrackableModel>;
template class TrackingRestrictiveFeatureMatcherImpl<numerics::SE3<float>, HistTrackableModel>;
template class TrackingRestrictiveFeatureMatcherImpl<numerics::Homography<float>, HistTrackableModel>;
template class TrackingRestrictiveFeatureMatcherImpl<FundamentalMatrix<float>, HistTrackableModel>;
template class FeatureProjectingHIPMatcher<numerics::SE3<float>>;
template class FeatureProjectingHIPMatcher<numerics::Homography<float>>;

} // namespace orvanta::vision::tracking
