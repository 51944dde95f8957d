#pragma once

// Narrowing of a model bin side's candidates under a predicted pose: by the
// orientation the pose predicts for the bin (a contiguous window of the side,
// which is sorted by orientation) and by where the pose projects each feature
// point (near the corner). Also the projection of every feature point that the
// position tests read.

#include <array>
#include <memory>
#include <vector>

#include "vision/numerics/fundamentalmatrix.h"
#include "vision/numerics/homography.h"
#include "vision/numerics/se3.h"
#include "vision/visualtracking/matching/featurearraymatchers.h"
#include "vision/visualtracking/matching/filterfeatures.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/matching/histworldmodel.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking {

// Feature indices [start, end) of a bin side; start >= end means the window
// wraps: [start, count) and [0, end).
struct FeatureIndexRange {
    unsigned start = 0;
    unsigned end = 0;
    friend bool operator==(const FeatureIndexRange&, const FeatureIndexRange&) = default;
};

// How the tracking code reads one model kind.
template <typename M> struct TrackingModelKind;

template <> struct TrackingModelKind<HIPTrackableModel> {
    using Feature = HIPFeature;
    using Side = HIPTrackingBinSide;
    using DescriptorArray = InterleavedHIPArray;
    static DescriptorArray descriptors(const Side& side) { return {side.descriptors, side.descriptorCount}; }
    static unsigned count(const Side& side) { return side.descriptorCount; }
    static const ModelFeaturePoint* points(const Side& side) { return side.points.begin(); }
    static unsigned numBins(const HIPTrackableModel& model) { return unsigned(model.trackingBins().size()); }
};

template <> struct TrackingModelKind<HistTrackableModel> {
    using Feature = HistogramFeature;
    using Side = HistTrackingBinSide;
    using DescriptorArray = HistogramDescriptorArray;
    static DescriptorArray descriptors(const Side& side) { return side.descriptors; }
    static unsigned count(const Side& side) { return unsigned(side.descriptors.size()); }
    static const ModelFeaturePoint* points(const Side& side) { return side.points.begin(); }
    static unsigned numBins(const HistTrackableModel& model) { return unsigned(model.numBins()); }
};

// Pixel coordinates of points that cannot be seen (behind the camera, at
// infinity); every other projection is clamped to +-kProjectionLimit, so
// squared distances to image pixels fit 32-bit integers.
inline constexpr int kProjectionLimit = 16384;
inline constexpr FeaturePosition kUnseenProjection{-kProjectionLimit, -kProjectionLimit};

// Level-0 pixel positions of every feature point of every bin side under the
// last pose.
template <typename M> class FeaturePointProjector {
public:
    FeaturePointProjector(std::shared_ptr<const M> model, const Camera& camera);

    // fx for both axes, truncation toward zero.
    void project(const numerics::SE3<float>& pose);
    // Rounding to nearest; z of the points is not used.
    void project(const numerics::Homography<float>& pose);

    unsigned numBins() const { return unsigned(m_projected.size()); }
    const std::vector<FeaturePosition>& positions(unsigned binIdx, bool binPositive) const {
        return m_projected[binIdx][binPositive ? 0 : 1];
    }

private:
    // Fills every side's positions with project(model point).
    template <typename Project> void projectAll(const Project& project);

    std::shared_ptr<const M> m_worldModel;
    Camera m_camera;
    std::vector<std::array<std::vector<FeaturePosition>, 2>> m_projected; // positive side, negative side
};

template <typename P, typename M> class PositionFeatureRestrictor {
public:
    virtual ~PositionFeatureRestrictor() = default;
    virtual void setPose(const P& pose) = 0;
    // out: the accepted indices of [range.start, range.end), ascending.
    virtual void getRestrictedFeatures(std::vector<unsigned>& out, FeaturePosition position, FeatureIndexRange range,
                                       unsigned binIdx, bool binPositive) = 0;
};

// Accepts the whole range, wherever the corner is.
template <typename P, typename M> class DefaultPositionFeatureRestrictor : public PositionFeatureRestrictor<P, M> {
public:
    explicit DefaultPositionFeatureRestrictor(std::shared_ptr<const M> model) : m_worldModel(std::move(model)) {}
    void setPose(const P&) override {}
    void getRestrictedFeatures(std::vector<unsigned>& out, FeaturePosition position, FeatureIndexRange range,
                               unsigned binIdx, bool binPositive) override;

private:
    std::shared_ptr<const M> m_worldModel;
};

// Accepts features projected strictly within sqrt(radiusSquared) pixels.
template <typename P, typename M> class PointProjectionFeatureRestrictor : public PositionFeatureRestrictor<P, M> {
public:
    PointProjectionFeatureRestrictor(std::shared_ptr<const M> model, const Camera& camera);
    void setPose(const P& pose) override { m_projector.project(pose); }
    void getRestrictedFeatures(std::vector<unsigned>& out, FeaturePosition position, FeatureIndexRange range,
                               unsigned binIdx, bool binPositive) override;

private:
    FeaturePointProjector<M> m_projector;
    int m_radiusSquared;
};

template <typename P, typename M> class OrientationFeatureRestrictor {
public:
    virtual ~OrientationFeatureRestrictor() = default;
    virtual void setPose(const P& pose, const std::vector<unsigned>& bins) = 0;
    virtual FeatureIndexRange getFeatureRange(unsigned binIdx, bool binPositive, float orientation) = 0;
    // [0, the side's descriptor count).
    virtual FeatureIndexRange getFullRange(unsigned binIdx, bool binPositive) = 0;
};

template <typename P, typename M>
class DefaultOrientationFeatureRestrictor : public OrientationFeatureRestrictor<P, M> {
public:
    explicit DefaultOrientationFeatureRestrictor(std::shared_ptr<const M> model) : m_worldModel(std::move(model)) {}
    void setPose(const P&, const std::vector<unsigned>&) override {}
    FeatureIndexRange getFeatureRange(unsigned binIdx, bool binPositive, float) override {
        return this->getFullRange(binIdx, binPositive);
    }
    FeatureIndexRange getFullRange(unsigned binIdx, bool binPositive) override;

private:
    std::shared_ptr<const M> m_worldModel;
};

// The window of orientation bins around the orientation that the pose
// predicts for a corner of the bin.
template <typename M>
class SE3OrientationFeatureRestrictor : public OrientationFeatureRestrictor<numerics::SE3<float>, M> {
public:
    SE3OrientationFeatureRestrictor(std::shared_ptr<const M> model, int window);
    void setPose(const numerics::SE3<float>& pose, const std::vector<unsigned>& bins) override;
    FeatureIndexRange getFeatureRange(unsigned binIdx, bool binPositive, float orientation) override;
    FeatureIndexRange getFullRange(unsigned binIdx, bool binPositive) override;

    float binAngle(unsigned binIdx) const { return m_binAngles[binIdx]; }

private:
    std::vector<float> m_binAngles;
    std::shared_ptr<const M> m_worldModel;
    int m_window;
};

// The features whose orientation bin lies within `window` bins of relative
// orientation x, from the side's orientation index (n + 1 bin starts).
FeatureIndexRange orientationWindowRange(float x, const std::vector<unsigned>& orientationIndex, unsigned count,
                                         int window);

} // namespace orvanta::vision::tracking
