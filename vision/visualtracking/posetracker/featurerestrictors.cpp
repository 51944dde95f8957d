/*
 * Narrows down which model features are worth comparing with an image feature, by where they
 * project and by how they are oriented. FeaturePointProjector stores a pixel position for each
 * model feature, and the position restrictor filters an index range with them. The orientation
 * restrictor turns the angle of an image feature into such a range, using one angle per viewpoint
 * bin. Both answer from stored state, so project or setPose must run for a new pose before the
 * queries that depend on it.
 */
#include "vision/visualtracking/posetracker/featurerestrictors.h"

#include <cmath>

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

namespace {

constexpr float kPi = 3.1415927f;

// The NaN test has to come first, since fmax returns its other argument for a NaN and would
// produce a plausible limit value. Clamping precedes the conversion because casting a float
// outside the int range is undefined. With round set, 10.6 becomes 11, otherwise 10.
FeaturePosition clampedPixel(float x, float y, bool round) {
    if (std::isnan(x) || std::isnan(y))
        return kUnseenProjection;
    const float limit = float(kProjectionLimit);
    x = std::fmin(std::fmax(x, -limit), limit);
    y = std::fmin(std::fmax(y, -limit), limit);
    if (round)
        return {int(std::lrint(x)), int(std::lrint(y))};
    return {int(x), int(y)};
}

} // namespace

template <typename M>
FeaturePointProjector<M>::FeaturePointProjector(std::shared_ptr<const M> model, const Camera& camera)
    : m_worldModel(std::move(model)), m_camera(camera) {
    m_projected.resize(TrackingModelKind<M>::numBins(*m_worldModel));
}

// Slot 0 holds the positive side of a bin and slot 1 the negative one. Entry i belongs to feature
// i of that side, so an index from a feature range can be used directly on the positions.
template <typename M> template <typename Project> void FeaturePointProjector<M>::projectAll(const Project& project) {
    using Kind = TrackingModelKind<M>;
    for (unsigned b = 0; b < m_projected.size(); ++b)
        for (int s = 0; s < 2; ++s) {
            const auto& side = m_worldModel->signedBin(b, s == 0);
            const unsigned count = Kind::count(side);
            const ModelFeaturePoint* points = Kind::points(side);
            std::vector<FeaturePosition>& out = m_projected[b][s];
            out.resize(count);
            for (unsigned i = 0; i < count; ++i)
                out[i] = project(points[i].position);
        }
}

template <typename M> void FeaturePointProjector<M>::project(const numerics::SE3<float>& pose) {
    const float f = float(m_camera.fx), cx = float(m_camera.cx), cy = float(m_camera.cy);
    const numerics::Matrix<3, 3, float>& R = pose.m_rotation.m_matrix;
    const numerics::Vector<3, float>& t = pose.m_translation;
    projectAll([&](const float* X) {
        const float qx = R[0][0] * X[0] + R[0][1] * X[1] + R[0][2] * X[2] + t[0];
        const float qy = R[1][0] * X[0] + R[1][1] * X[1] + R[1][2] * X[2] + t[1];
        const float qz = R[2][0] * X[0] + R[2][1] * X[1] + R[2][2] * X[2] + t[2];
        // Written as a negation so that a NaN depth is caught together with points at or behind
        // the camera.
        if (!(qz > 0))
            return kUnseenProjection;
        const float k = f / qz;
        return clampedPixel(k * qx + cx, k * qy + cy, false);
    });
}

// Treats the model as planar, so X[2] plays no part. The homography leads to normalised
// coordinates, and the camera's focal lengths and centre are applied afterwards.
template <typename M> void FeaturePointProjector<M>::project(const numerics::Homography<float>& pose) {
    const numerics::Matrix<3, 3, float>& H = pose.m_matrix;
    projectAll([&](const float* X) {
        const float h0 = H[0][0] * X[0] + H[0][1] * X[1] + H[0][2];
        const float h1 = H[1][0] * X[0] + H[1][1] * X[1] + H[1][2];
        const float h2 = H[2][0] * X[0] + H[2][1] * X[1] + H[2][2];
        // A NaN passes the first comparison and is stopped by isfinite. Negative values are
        // allowed, because a homography is defined only up to scale and its sign cancels in the
        // division.
        if (!(h2 != 0) || !std::isfinite(h2))
            return kUnseenProjection;
        const double u = h0 / h2, v = h1 / h2;
        return clampedPixel(float(m_camera.cx + m_camera.fx * u), float(m_camera.cy + m_camera.fy * v), true);
    });
}

// Ignores the position and lists the whole range, end excluded: 3 to 6 gives 3, 4, 5.
template <typename P, typename M>
void DefaultPositionFeatureRestrictor<P, M>::getRestrictedFeatures(std::vector<unsigned>& out, FeaturePosition,
                                                                   FeatureIndexRange range, unsigned binIdx,
                                                                   bool binPositive) {
    VISION_ASSERT(range.start <= range.end &&
                  range.end <= TrackingModelKind<M>::count(m_worldModel->signedBin(binIdx, binPositive)));
    out.resize(range.end - range.start);
    for (unsigned i = range.start; i < range.end; ++i)
        out[i - range.start] = i;
}

// The model is passed on without a move because the radius is still read from it. That value is
// used as a squared distance.
template <typename P, typename M>
PointProjectionFeatureRestrictor<P, M>::PointProjectionFeatureRestrictor(std::shared_ptr<const M> model,
                                                                         const Camera& camera)
    : m_projector(model, camera), m_radiusSquared(model->commonModelData().countParameter) {}

template <typename P, typename M>
void PointProjectionFeatureRestrictor<P, M>::getRestrictedFeatures(std::vector<unsigned>& out, FeaturePosition position,
                                                                   FeatureIndexRange range, unsigned binIdx,
                                                                   bool binPositive) {
    // Empties the list so that no index of an earlier query survives.
    out.clear();
    filterFeaturesByPosition(out, range.start, range.end, position, m_radiusSquared,
                             m_projector.positions(binIdx, binPositive));
}

template <typename P, typename M>
FeatureIndexRange DefaultOrientationFeatureRestrictor<P, M>::getFullRange(unsigned binIdx, bool binPositive) {
    return {0, TrackingModelKind<M>::count(m_worldModel->signedBin(binIdx, binPositive))};
}

// Members are initialised in the order of their declaration, so m_binAngles has to be declared
// before m_worldModel: it reads model, which the move leaves empty.
template <typename M>
SE3OrientationFeatureRestrictor<M>::SE3OrientationFeatureRestrictor(std::shared_ptr<const M> model, int window)
    : m_binAngles(TrackingModelKind<M>::numBins(*model), 0.0f), m_worldModel(std::move(model)), m_window(window) {}

// Updates only the bins listed; others keep the angle of an earlier call, or 0 if there was none.
// Indices past either table are skipped.
template <typename M>
void SE3OrientationFeatureRestrictor<M>::setPose(const numerics::SE3<float>& pose, const std::vector<unsigned>& bins) {
    const std::vector<ViewpointBin>& viewpointBins = m_worldModel->commonModelData().viewpointBins;
    const numerics::Matrix<3, 3, float>& R = pose.m_rotation.m_matrix;
    for (const unsigned b : bins) {
        if (b >= m_binAngles.size() || b >= viewpointBins.size())
            continue;
        const Point3f& up = viewpointBins[b].upDirection;
        const float ax = R[0][0] * up[0] + R[0][1] * up[1] + R[0][2] * up[2];
        const float ay = R[1][0] * up[0] + R[1][1] * up[1] + R[1][2] * up[2];
        // The angle of the projected up direction, measured from the negative y axis towards x:
        // (0, -1) gives 0 and (1, 0) gives pi / 2. The z component is not needed for this.
        m_binAngles[b] = std::atan2(ax, -ay);
    }
}

template <typename M>
FeatureIndexRange SE3OrientationFeatureRestrictor<M>::getFeatureRange(unsigned binIdx, bool binPositive,
                                                                      float orientation) {
    // Makes the orientation relative to the bin's up direction. One correction of a full turn is
    // enough when both angles lie within plus or minus pi: 3.0 - (-3.0) = 6.0 becomes about -0.28.
    // binIdx must be a valid bin, as it is not checked here.
    float x = orientation - m_binAngles[binIdx];
    if (x < -kPi)
        x += 2 * kPi;
    else if (x >= kPi)
        x -= 2 * kPi;
    const auto& side = m_worldModel->signedBin(binIdx, binPositive);
    return orientationWindowRange(x, side.orientationIndex, TrackingModelKind<M>::count(side), m_window);
}

template <typename M>
FeatureIndexRange SE3OrientationFeatureRestrictor<M>::getFullRange(unsigned binIdx, bool binPositive) {
    return {0, TrackingModelKind<M>::count(m_worldModel->signedBin(binIdx, binPositive))};
}

// orientationIndex splits a full turn into n equal buckets and has n + 1 entries: entry k is where
// bucket k starts, entry k + 1 where it ends. The result covers the bucket of x and window buckets
// on either side.
FeatureIndexRange orientationWindowRange(float x, const std::vector<unsigned>& orientationIndex, unsigned count,
                                         int window) {
    const int n = int(orientationIndex.size()) - 1;
    // The window already spans the full turn, as with n = 7 and window 3. For a window of zero or
    // more this also catches an empty index, and it ensures that one wrap below is sufficient.
    if (n <= 2 * window + 1)
        return {0, count};
    // Must precede the range test, which a NaN would pass, and the cast to int, which is undefined
    // for it.
    if (!std::isfinite(x))
        return {0, 0};
    if (x < -kPi || x > kPi)
        return {0, count};
    // Maps -pi to bucket 0 and 0 to the middle, 18 for n = 36. An x of pi gives n itself, which
    // the clamp brings back to the last bucket.
    int c = int(float(n) * 0.5f * (x / kPi + 1.0f));
    c = std::min(std::max(c, 0), n - 1);
    int d = c - window, e = c + window;
    // Buckets are circular. With n = 36, window 2 and c = 0, d becomes 34 and e is 2, so the
    // returned start can exceed the end; the range then runs past the end of the list and
    // continues from zero.
    if (d < 0)
        d += n;
    else if (d >= n)
        d -= n;
    if (e < 0)
        e += n;
    else if (e >= n)
        e -= n;
    // The entry after e exists even for the last bucket, thanks to the extra closing entry.
    return {orientationIndex[size_t(d)], orientationIndex[size_t(e) + 1]};
}

// The template bodies are in this source file, so other units can link only against the
// combinations listed here. A new model type needs its own full set. The fundamental matrix has no
// projection restrictor, as FeaturePointProjector offers no project overload for it.
template class FeaturePointProjector<HIPTrackableModel>;
template class DefaultPositionFeatureRestrictor<numerics::SE3<float>, HIPTrackableModel>;
template class DefaultPositionFeatureRestrictor<numerics::Homography<float>, HIPTrackableModel>;
template class DefaultPositionFeatureRestrictor<FundamentalMatrix<float>, HIPTrackableModel>;
template class PointProjectionFeatureRestrictor<numerics::SE3<float>, HIPTrackableModel>;
template class PointProjectionFeatureRestrictor<numerics::Homography<float>, HIPTrackableModel>;
template class DefaultOrientationFeatureRestrictor<numerics::SE3<float>, HIPTrackableModel>;
template class DefaultOrientationFeatureRestrictor<numerics::Homography<float>, HIPTrackableModel>;
template class DefaultOrientationFeatureRestrictor<FundamentalMatrix<float>, HIPTrackableModel>;
template class SE3OrientationFeatureRestrictor<HIPTrackableModel>;
template class FeaturePointProjector<HistTrackableModel>;
template class DefaultPositionFeatureRestrictor<numerics::SE3<float>, HistTrackableModel>;
template class DefaultPositionFeatureRestrictor<numerics::Homography<float>, HistTrackableModel>;
template class DefaultPositionFeatureRestrictor<FundamentalMatrix<float>, HistTrackableModel>;
template class PointProjectionFeatureRestrictor<numerics::SE3<float>, HistTrackableModel>;
template class PointProjectionFeatureRestrictor<numerics::Homography<float>, HistTrackableModel>;
template class DefaultOrientationFeatureRestrictor<numerics::SE3<float>, HistTrackableModel>;
template class DefaultOrientationFeatureRestrictor<numerics::Homography<float>, HistTrackableModel>;
template class DefaultOrientationFeatureRestrictor<FundamentalMatrix<float>, HistTrackableModel>;
template class SE3OrientationFeatureRestrictor<HistTrackableModel>;

} // namespace orvanta::vision::tracking
