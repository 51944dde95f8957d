#pragma once

// Matching of one corner descriptor against one side of a model bin, either
// over the whole side or restricted to a feature range and to the features
// that the predicted pose projects near the corner.

#include <memory>
#include <vector>

#include "vision/visualtracking/posetracker/featurerestrictors.h"

namespace orvanta::vision::tracking {

template <typename P, typename M> class TrackingRestrictiveFeatureMatcher {
public:
    using Kind = TrackingModelKind<M>;
    using Feature = typename Kind::Feature;
    using DescriptorArray = typename Kind::DescriptorArray;

    virtual ~TrackingRestrictiveFeatureMatcher() = default;
    virtual void setPose(const P& pose) = 0;
    virtual void findAllMatches(const Feature& query, const DescriptorArray& descriptors,
                                PointFeatureArrayMatchCallback& callback) = 0;
    // Reported indices count from the start of the side.
    virtual void findRestrictedMatches(const Feature& query, const DescriptorArray& descriptors,
                                       FeatureIndexRange range, unsigned binIdx, bool binPositive,
                                       FeaturePosition position, PointFeatureArrayMatchCallback& callback) = 0;
    // False when no restricted match can lie near the position (level-0
    // pixels) under the last pose: the corner's descriptor need not be
    // computed.
    virtual bool mayMatchNear(FeaturePosition) const { return true; }
};

// A position restrictor followed by a descriptor-array matcher.
template <typename P, typename M>
class TrackingRestrictiveFeatureMatcherImpl : public TrackingRestrictiveFeatureMatcher<P, M> {
public:
    using Base = TrackingRestrictiveFeatureMatcher<P, M>;
    using typename Base::DescriptorArray;
    using typename Base::Feature;
    using ArrayMatcher = PointFeatureArrayMatcher<Feature, DescriptorArray>;

    TrackingRestrictiveFeatureMatcherImpl(std::unique_ptr<PositionFeatureRestrictor<P, M>> positionRestrictor,
                                          std::unique_ptr<ArrayMatcher> arrayMatcher)
        : m_positionRestrictor(std::move(positionRestrictor)), m_arrayMatcher(std::move(arrayMatcher)) {}

    void setPose(const P& pose) override { m_positionRestrictor->setPose(pose); }
    void findAllMatches(const Feature& query, const DescriptorArray& descriptors,
                        PointFeatureArrayMatchCallback& callback) override {
        m_arrayMatcher->match(query, descriptors, callback);
    }
    void findRestrictedMatches(const Feature& query, const DescriptorArray& descriptors, FeatureIndexRange range,
                               unsigned binIdx, bool binPositive, FeaturePosition position,
                               PointFeatureArrayMatchCallback& callback) override;

private:
    std::unique_ptr<PositionFeatureRestrictor<P, M>> m_positionRestrictor;
    std::unique_ptr<ArrayMatcher> m_arrayMatcher;
    std::vector<unsigned> m_restrictedIndices;
};

// HIP matching of SE3 and homography tracking: projects the model's feature
// points itself and tests the position (within sqrt(radiusSquared),
// inclusive) before the descriptor.
template <typename P>
class FeatureProjectingHIPMatcher : public TrackingRestrictiveFeatureMatcher<P, HIPTrackableModel> {
public:
    FeatureProjectingHIPMatcher(std::shared_ptr<const HIPTrackableModel> model, const Camera& camera);

    void setPose(const P& pose) override;
    void findAllMatches(const HIPFeature& query, const InterleavedHIPArray& descriptors,
                        PointFeatureArrayMatchCallback& callback) override;
    bool mayMatchNear(FeaturePosition position) const override;
    void findRestrictedMatches(const HIPFeature& query, const InterleavedHIPArray& descriptors, FeatureIndexRange range,
                               unsigned binIdx, bool binPositive, FeaturePosition position,
                               PointFeatureArrayMatchCallback& callback) override;

    static constexpr int kMaxError = 6;

private:
    HIPMatchScratch m_scratch;
    FeaturePointProjector<HIPTrackableModel> m_projector;
    int m_radiusSquared;
    int m_maxError = kMaxError;
    // The box around every seen projection; empty when none is seen.
    FeaturePosition m_boxMin{0, 0};
    FeaturePosition m_boxMax{-1, -1};
};

} // namespace orvanta::vision::tracking
