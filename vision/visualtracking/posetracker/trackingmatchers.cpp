/*
 * Turns image corners into candidate matches with model points. createImageToModelMatcher picks
 * the parts for the model and pose type. The resulting matcher computes a normalised position, an
 * orientation and a descriptor for a corner, compares the descriptor with those of the model bins,
 * and appends hits to the caller's list through a callback. When a pose is known, it narrows the
 * search by viewpoint bin, by orientation and by position. The bins selected for a pose are kept
 * in a member that is overwritten on later calls, so one matcher must not serve two threads at
 * once.
 */
#include "vision/visualtracking/posetracker/trackingmatchers.h"

#include <cmath>
#include <type_traits>
#include <limits>

#include "vision/visualtracking/features/featurepointkernels.h"
#include "vision/visualtracking/matching/histmatchers.h"
#include "vision/visualtracking/posetracker/modeltracker.h"

namespace orvanta::vision::tracking {

namespace {

// Model flags read by the tracking matchers.
constexpr uint32_t kFlagViewpointBinSelection = 0x04;
// When this flag is clear, the full range of each searched bin is compared.
constexpr uint32_t kFlagOrientationRestriction = 0x20;
constexpr int kOrientationWindow = 2;
// Histogram candidates must be more similar than this to a corner's feature.
constexpr float kHistogramTrackingSimilarity = 0.85f;

} // namespace

// Returns false and leaves the feature untouched when the corner is too close to the edge. The
// test comes first because computeOrientation gets a bare pixel pointer and cannot check bounds
// itself. The image size is cast to int before the border is subtracted, since an unsigned
// difference would wrap for an image smaller than the border.
template <typename Feature>
bool computeTrackingFeature(TrackingFeature<Feature>& feature, const PointFeatureExtractor<Feature>& extractor,
                            imageprocessing::Point<int> corner, const imageprocessing::ViewF<8>& view,
                            const Camera& camera, unsigned scale) {
    const int border = int(extractor.borderSize());
    if (corner.x < border || corner.y < border || corner.x >= int(view.width()) - border ||
        corner.y >= int(view.height()) - border)
        return false;
    // The centre of a level pixel: the level rule of the camera puts it at
    // x s + (s - 1) / 2 level-0 pixels.
    const double offset = 0.5 * (double(scale) - 1.0);
    // With scale 4, corner 10 covers level-0 pixels 40 to 43, and 10 * 4 + 1.5 = 41.5 is their
    // centre. Subtracting the principal point and dividing by the focal length then makes
    // positions from different levels comparable.
    const double X = corner.x * double(scale) + offset, Y = corner.y * double(scale) + offset;
    feature.position[0] = float((X - camera.cx) / camera.fx);
    feature.position[1] = float((Y - camera.cy) / camera.fy);
    // Must come before the extraction, which takes this orientation as an input.
    feature.orientation = float(computeOrientation(view.row(corner.y) + corner.x, view.stride()));
    const int point[2] = {corner.x, corner.y};
    extractor.extract(feature.descriptor, point, feature.orientation, view);
    return true;
}

// Joins the current corner with the model point that was hit. The index counts from the start of
// the bin side whose points the callback was given, also when only part of that side was searched.
// The list grows by one entry per hit and is not cleared here.
template <typename Feature> void AppendPointFeatureMatchCallback<Feature>::match(unsigned index, unsigned error) {
    const ModelFeaturePoint& point = m_points[index];
    PointFeatureMatch& m = m_out.emplace_back();
    m.imagePoint[0] = m_feature->position[0];
    m.imagePoint[1] = m_feature->position[1];
    m.imageOrientation = m_feature->orientation;
    m.modelPoint[0] = point.position[0];
    m.modelPoint[1] = point.position[1];
    m.modelPoint[2] = point.position[2];
    m.modelOrientation = point.orientation;
    m.viewpointBin = point.viewpointBin;
    m.backgroundType = point.backgroundType;
    m.error = int32_t(error);
    m.pyramidLevel = uint8_t(m_level);
}

// Finds the bin that best fits the camera's distance and, for spherical models, its direction, and
// returns the neighbours listed for that bin. The distance becomes a base-2 logarithm, so each
// doubling of distance or pyramid scale adds 1. For example, d = 2, fx = 500, modelScale = 250 and
// scale = 1 give log2(1) = 0, and scale = 2 gives 1.
void selectViewpointBin(std::vector<unsigned>& out, const std::vector<ViewpointBin>& viewpointBins, double modelScale,
                        const numerics::SE3<float>& pose, unsigned scale, const Camera& camera, bool spherical,
                        const std::vector<unsigned>& defaultBins, unsigned numBins) {
    // The translation of the inverted pose is the camera centre in model coordinates. Other than
    // for spherical models, only the depth along the optical axis counts.
    const numerics::Vector<3, float> c = pose.inverse().m_translation;
    const float d = spherical ? std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) : pose.m_translation[2];
    // A model scale of 0 or an infinite distance gives no usable scale.
    const float l = std::log(d / float(camera.fx) * float(modelScale) * float(scale)) / std::log(2.0f);
    // Written as a negated comparison so that a NaN distance also falls back to the default bins.
    // A negative depth ends here as well.
    if (!(d >= 1e-9f) || !std::isfinite(l) || viewpointBins.empty()) {
        out = defaultBins;
        return;
    }
    // The comparison below is strict, so the first of several equal bins wins. The cost can become
    // negative, because the direction term is subtracted for bins facing the camera.
    float best = std::numeric_limits<float>::max();
    size_t bestBin = 0;
    for (size_t b = 0; b < viewpointBins.size(); ++b) {
        const ViewpointBin& bin = viewpointBins[b];
        float e = std::fabs(bin.scale - l);
        if (spherical)
            e -= c[0] * bin.viewDirection[0] + c[1] * bin.viewDirection[1] + c[2] * bin.viewDirection[2];
        if (e < best) {
            best = e;
            bestBin = b;
        }
    }
    // The best bin is searched only if it appears in its own neighbour list. Negative entries and
    // those beyond the model's bins are dropped. If none remain, out is empty and the caller finds
    // no matches.
    out.clear();
    for (const int32_t neighbour : viewpointBins[bestBin].neighbours)
        if (neighbour >= 0 && unsigned(neighbour) < numBins)
            out.push_back(unsigned(neighbour));
}

template <typename P, typename M>
TrackingImageToModelMatcherImpl<P, M>::TrackingImageToModelMatcherImpl(
    const Camera& camera, std::shared_ptr<const M> model, std::unique_ptr<PointFeatureExtractor<Feature>> extractor,
    std::unique_ptr<OrientationFeatureRestrictor<P, M>> orientationRestrictor,
    std::unique_ptr<TrackingRestrictiveFeatureMatcher<P, M>> restrictiveMatcher)
    : m_camera(camera), m_trackableModel(std::move(model)), m_featureExtractor(std::move(extractor)),
      m_orientationRestrictor(std::move(orientationRestrictor)), m_restrictiveMatcher(std::move(restrictiveMatcher)) {
    // Reads the member, because the model parameter has already been moved from. The list 0 to n -
    // 1 serves searches over all bins and is also the fallback for the viewpoint selection.
    const unsigned n = Kind::numBins(*m_trackableModel);
    for (unsigned b = 0; b < n; ++b)
        m_bins.push_back(b);
}

// Search without a pose: each usable corner is compared with the chosen sign side of every bin.
// Matches are appended, so a caller can collect several levels or both signs in one list.
template <typename P, typename M>
void TrackingImageToModelMatcherImpl<P, M>::matchFeatures(std::vector<PointFeatureMatch>& out,
                                                          const imageprocessing::ViewF<8>& view, unsigned level,
                                                          const CornerList& corners, bool binPositive) {
    const unsigned scale = 1u << level;
    TrackingFeature<Feature> feature;
    for (const imageprocessing::Point<int>& corner : corners) {
        if (!computeTrackingFeature(feature, *m_featureExtractor, corner, view, m_camera, scale))
            continue;
        for (const unsigned b : m_bins) {
            const auto& side = m_trackableModel->signedBin(b, binPositive);
            // Made anew for each bin, since the reported indices refer to the points of that side
            // alone.
            AppendPointFeatureMatchCallback<Feature> callback(out, feature, Kind::points(side), level);
            m_restrictiveMatcher->findAllMatches(feature.descriptor, Kind::descriptors(side), callback);
        }
    }
}

// Search with a predicted pose. The pose goes to the bin selection and the orientation restrictor.
// The restrictive matcher is not given it here, so its position test rests on state it already
// holds.
template <typename P, typename M>
void TrackingImageToModelMatcherImpl<P, M>::matchFeaturesWithPose(std::vector<PointFeatureMatch>& out, const P& pose,
                                                                  const imageprocessing::ViewF<8>& view, unsigned level,
                                                                  const CornerList& corners, bool binPositive) {
    const CommonModelData& data = m_trackableModel->commonModelData();
    const uint32_t flags = data.flags;
    const unsigned scale = 1u << level;
    // Points at the full list until a selection replaces it, which saves copying the list on each
    // call.
    const std::vector<unsigned>* bins = &m_bins;
    // Only a rigid pose provides the camera distance and direction that the selection needs. For
    // other pose types this block is not compiled and all bins are searched.
    if constexpr (std::is_same_v<P, numerics::SE3<float>>) {
        if (flags & kFlagViewpointBinSelection) {
            selectViewpointBin(m_selectedBins, data.viewpointBins, data.modelScale, pose, scale, m_camera,
                               isSphericalModel(data), m_bins, unsigned(m_bins.size()));
            bins = &m_selectedBins;
        }
    }
    const bool restrictOrientation = (flags & kFlagOrientationRestriction) != 0;
    // Has to run before the ranges are requested in the loop below, and with the same bins that
    // the loop visits.
    if (restrictOrientation)
        m_orientationRestrictor->setPose(pose, *bins);
    TrackingFeature<Feature> feature;
    for (const imageprocessing::Point<int>& corner : corners) {
        const FeaturePosition position{corner.x * int(scale), corner.y * int(scale)};
        // The position test comes first, so a corner with no model point nearby costs neither an
        // orientation nor a descriptor.
        if (!m_restrictiveMatcher->mayMatchNear(position) ||
            !computeTrackingFeature(feature, *m_featureExtractor, corner, view, m_camera, scale))
            continue;
        for (const unsigned b : *bins) {
            const auto& side = m_trackableModel->signedBin(b, binPositive);
            const FeatureIndexRange range =
                restrictOrientation ? m_orientationRestrictor->getFeatureRange(b, binPositive, feature.orientation)
                                    : m_orientationRestrictor->getFullRange(b, binPositive);
            AppendPointFeatureMatchCallback<Feature> callback(out, feature, Kind::points(side), level);
            const auto descriptors = Kind::descriptors(side);
            // Ranges are half open. On a side with 100 features, a range from 90 to 10 is searched
            // as 0 to 10 and then 90 to 100. Equal ends also take the second branch and cover the
            // whole side: 30 to 30 becomes 0 to 30 and 30 to 100. On an empty side, 0 to 0 becomes
            // two empty ranges.
            if (range.start < range.end) {
                m_restrictiveMatcher->findRestrictedMatches(feature.descriptor, descriptors, range, b, binPositive,
                                                            position, callback);
            } else {
                // The window wraps past the end of the side.
                m_restrictiveMatcher->findRestrictedMatches(feature.descriptor, descriptors, {0, range.end}, b,
                                                            binPositive, position, callback);
                m_restrictiveMatcher->findRestrictedMatches(feature.descriptor, descriptors,
                                                            {range.start, Kind::count(side)}, b, binPositive, position,
                                                            callback);
            }
        }
    }
}

namespace {

template <typename P> constexpr bool kIsFundamental = std::is_same_v<P, FundamentalMatrix<float>>;

// Only rigid poses get a restrictor with an orientation window. The other pose types get the
// default one, so the matcher can make the same calls for every type.
template <typename P, typename M>
std::unique_ptr<OrientationFeatureRestrictor<P, M>> makeOrientationRestrictor(const std::shared_ptr<const M>& model) {
    if constexpr (std::is_same_v<P, numerics::SE3<float>>)
        return std::make_unique<SE3OrientationFeatureRestrictor<M>>(model, kOrientationWindow);
    else
        return std::make_unique<DefaultOrientationFeatureRestrictor<P, M>>(model);
}

// Fundamental matrices project no points: their candidates are the whole range.
template <typename P, typename M>
std::unique_ptr<PositionFeatureRestrictor<P, M>> makePositionRestrictor(const std::shared_ptr<const M>& model,
                                                                        const Camera& camera) {
    // The choice is made at compile time, so the projecting restrictor is not instantiated for a
    // pose type that cannot project points.
    if constexpr (kIsFundamental<P>)
        return std::make_unique<DefaultPositionFeatureRestrictor<P, M>>(model);
    else
        return std::make_unique<PointProjectionFeatureRestrictor<P, M>>(model, camera);
}

template <typename P>
std::unique_ptr<TrackingRestrictiveFeatureMatcher<P, HIPTrackableModel>>
makeRestrictiveMatcher(const std::shared_ptr<const HIPTrackableModel>& model, const Camera& camera) {
    // Fundamental matrices combine the unrestricted positions with a plain descriptor matcher that
    // uses the error limit of the SE3 projecting matcher. The other pose types use the projecting
    // matcher, which takes the model and camera directly.
    if constexpr (kIsFundamental<P>)
        return std::make_unique<TrackingRestrictiveFeatureMatcherImpl<P, HIPTrackableModel>>(
            makePositionRestrictor<P>(model, camera),
            std::make_unique<InterleavedHIPMatcherBase<HIPFeature>>(
                FeatureProjectingHIPMatcher<numerics::SE3<float>>::kMaxError));
    else
        return std::make_unique<FeatureProjectingHIPMatcher<P>>(model, camera);
}

// Histogram models use the same two parts for every pose type, and the difference between pose
// types lies inside makePositionRestrictor. The similarity limit is converted once, when the
// matcher is built.
template <typename P>
std::unique_ptr<TrackingRestrictiveFeatureMatcher<P, HistTrackableModel>>
makeRestrictiveMatcher(const std::shared_ptr<const HistTrackableModel>& model, const Camera& camera) {
    return std::make_unique<TrackingRestrictiveFeatureMatcherImpl<P, HistTrackableModel>>(
        makePositionRestrictor<P>(model, camera),
        std::make_unique<HistogramFeatureArrayMatcher>(similarityThreshold(kHistogramTrackingSimilarity)));
}

// Parts in their build order: extractor, orientation restrictor, restrictive matcher.
template <typename P, typename M>
std::unique_ptr<TrackingImageToModelMatcher<P>>
makeMatcher(const std::shared_ptr<const M>& model, const Camera& camera,
            std::unique_ptr<PointFeatureExtractor<typename TrackingModelKind<M>::Feature>> extractor) {
    // Named locals fix the build order, since C++ does not specify the order in which function
    // arguments are evaluated. The model type selects the overload of makeRestrictiveMatcher.
    auto orientation = makeOrientationRestrictor<P>(model);
    auto restrictive = makeRestrictiveMatcher<P>(model, camera);
    return std::make_unique<TrackingImageToModelMatcherImpl<P, M>>(camera, model, std::move(extractor),
                                                                   std::move(orientation), std::move(restrictive));
}

} // namespace

// Both histogram kinds share one feature type, so the extractor has to be chosen at run time from
// the type stored in the model. A type other than these two raises a configuration error.
std::unique_ptr<PointFeatureExtractor<HistogramFeature>> makeTrackingFeatureExtractor(const HistTrackableModel& model) {
    switch (model.featureType()) {
    case kFeatureTypeOSID:
        return std::make_unique<OSIDFeatureExtractor>();
    case kFeatureTypeHOG:
        return std::make_unique<HOGFeatureExtractor>();
    default:
        throw ModelTrackerConfigurationError(kTypeConflictInModel);
    }
}

// Tries the HIP model first and then the histogram model. The casts share ownership, so the
// matcher keeps the model alive. A null pointer fails both casts and ends in the same exception as
// an unsupported model.
template <typename P>
std::unique_ptr<TrackingImageToModelMatcher<P>> createImageToModelMatcher(std::shared_ptr<const TrackableModel> model,
                                                                          const Camera& camera) {
    if (auto hip = std::dynamic_pointer_cast<const HIPTrackableModel>(model))
        return makeMatcher<P>(hip, camera, std::make_unique<HIPFeatureExtractorNoIndex>());
    if (auto hist = std::dynamic_pointer_cast<const HistTrackableModel>(model))
        return makeMatcher<P>(hist, camera, makeTrackingFeatureExtractor(*hist));
    throw ModelTrackerConfigurationError(kModelDoesNotSupportTracking);
}

// The template bodies are in this source file, so each combination used elsewhere has to be
// instantiated here. There are three pose types for each of the two model types, and a combination
// left out would fail at link time.
template bool computeTrackingFeature<HIPFeature>(TrackingFeature<HIPFeature>&, const PointFeatureExtractor<HIPFeature>&,
                                                 imageprocessing::Point<int>, const imageprocessing::ViewF<8>&,
                                                 const Camera&, unsigned);
template class AppendPointFeatureMatchCallback<HIPFeature>;
template class TrackingImageToModelMatcherImpl<numerics::SE3<float>, HIPTrackableModel>;
template class TrackingImageToModelMatcherImpl<numerics::Homography<float>, HIPTrackableModel>;
template class TrackingImageToModelMatcherImpl<FundamentalMatrix<float>, HIPTrackableModel>;
template bool computeTrackingFeature<HistogramFeature>(TrackingFeature<HistogramFeature>&,
                                                       const PointFeatureExtractor<HistogramFeature>&,
                                                       imageprocessing::Point<int>, const imageprocessing::ViewF<8>&,
                                                       const Camera&, unsigned);
template class AppendPointFeatureMatchCallback<HistogramFeature>;
template class TrackingImageToModelMatcherImpl<numerics::SE3<float>, HistTrackableModel>;
template class TrackingImageToModelMatcherImpl<numerics::Homography<float>, HistTrackableModel>;
template class TrackingImageToModelMatcherImpl<FundamentalMatrix<float>, HistTrackableModel>;
// The factory is instantiated per pose type only, because it finds the model type at run time.
template std::unique_ptr<TrackingImageToModelMatcher<numerics::SE3<float>>>
createImageToModelMatcher<numerics::SE3<float>>(std::shared_ptr<const TrackableModel>, const Camera&);
template std::unique_ptr<TrackingImageToModelMatcher<numerics::Homography<float>>>
createImageToModelMatcher<numerics::Homography<float>>(std::shared_ptr<const TrackableModel>, const Camera&);
template std::unique_ptr<TrackingImageToModelMatcher<FundamentalMatrix<float>>>
createImageToModelMatcher<FundamentalMatrix<float>>(std::shared_ptr<const TrackableModel>, const Camera&);

} // namespace orvanta::vision::tracking
