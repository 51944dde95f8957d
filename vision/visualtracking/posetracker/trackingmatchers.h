#pragma once

// The image-to-model matchers of tracking: per corner of one pyramid level a
// feature (descriptor, normalised position, orientation), matched bin by bin
// against the model, anywhere or under the restrictions of a predicted pose.

#include <memory>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/posevariant.h"
#include "vision/visualtracking/matching/pointfeatures.h"
#include "vision/visualtracking/posetracker/restrictivefeaturematchers.h"
#include "vision/visualtracking/types/pointfeaturematch.h"

namespace orvanta::vision::tracking {

using CornerList = std::vector<imageprocessing::Point<int>>;

template <typename P> class TrackingImageToModelMatcher {
public:
    virtual ~TrackingImageToModelMatcher() = default;
    // The predicted pose, before matching with it.
    virtual void setPose(const P& pose) = 0;
    // Appends the matches of the corners of absolute pyramid level `level`
    // against every bin; binPositive picks the side (dark corners: true).
    virtual void matchFeatures(std::vector<PointFeatureMatch>& out, const imageprocessing::ViewF<8>& view,
                               unsigned level, const CornerList& corners, bool binPositive) = 0;
    virtual void matchFeaturesWithPose(std::vector<PointFeatureMatch>& out, const P& pose,
                                       const imageprocessing::ViewF<8>& view, unsigned level, const CornerList& corners,
                                       bool binPositive) = 0;
};

// A corner's feature.
template <typename Feature> struct TrackingFeature {
    Feature descriptor;
    float position[2] = {0, 0}; // normalised camera coordinates
    float orientation = 0;      // radians
};

// Fills the feature of corner (x, y) of a level whose pixels are `scale`
// level-0 pixels; false for corners within the extractor's border.
template <typename Feature>
bool computeTrackingFeature(TrackingFeature<Feature>& feature, const PointFeatureExtractor<Feature>& extractor,
                            imageprocessing::Point<int> corner, const imageprocessing::ViewF<8>& view,
                            const Camera& camera, unsigned scale);

// Appends one match per reported candidate of one corner and bin side.
template <typename Feature> class AppendPointFeatureMatchCallback : public PointFeatureArrayMatchCallback {
public:
    AppendPointFeatureMatchCallback(std::vector<PointFeatureMatch>& out, const TrackingFeature<Feature>& feature,
                                    const ModelFeaturePoint* points, unsigned level)
        : m_out(out), m_feature(&feature), m_points(points), m_level(level) {}
    void match(unsigned index, unsigned error) override;

private:
    std::vector<PointFeatureMatch>& m_out;
    const TrackingFeature<Feature>* m_feature;
    const ModelFeaturePoint* m_points;
    unsigned m_level;
};

// The bins to search for a rigid pose: the neighbours of the viewpoint bin
// whose scale best fits the model's distance. The default list when the
// distance gives no usable scale or the model has no viewpoint bins.
// Neighbours outside [0, numBins) are left out.
void selectViewpointBin(std::vector<unsigned>& out, const std::vector<ViewpointBin>& viewpointBins, double modelScale,
                        const numerics::SE3<float>& pose, unsigned scale, const Camera& camera, bool spherical,
                        const std::vector<unsigned>& defaultBins, unsigned numBins);

template <typename P, typename M> class TrackingImageToModelMatcherImpl : public TrackingImageToModelMatcher<P> {
public:
    using Kind = TrackingModelKind<M>;
    using Feature = typename Kind::Feature;

    TrackingImageToModelMatcherImpl(const Camera& camera, std::shared_ptr<const M> model,
                                    std::unique_ptr<PointFeatureExtractor<Feature>> extractor,
                                    std::unique_ptr<OrientationFeatureRestrictor<P, M>> orientationRestrictor,
                                    std::unique_ptr<TrackingRestrictiveFeatureMatcher<P, M>> restrictiveMatcher);

    void setPose(const P& pose) override { m_restrictiveMatcher->setPose(pose); }
    void matchFeatures(std::vector<PointFeatureMatch>& out, const imageprocessing::ViewF<8>& view, unsigned level,
                       const CornerList& corners, bool binPositive) override;
    void matchFeaturesWithPose(std::vector<PointFeatureMatch>& out, const P& pose,
                               const imageprocessing::ViewF<8>& view, unsigned level, const CornerList& corners,
                               bool binPositive) override;

    const TrackingRestrictiveFeatureMatcher<P, M>& restrictiveMatcher() const { return *m_restrictiveMatcher; }

private:
    Camera m_camera;
    std::shared_ptr<const M> m_trackableModel;
    std::vector<unsigned> m_bins;
    std::unique_ptr<PointFeatureExtractor<Feature>> m_featureExtractor;
    std::unique_ptr<OrientationFeatureRestrictor<P, M>> m_orientationRestrictor;
    std::unique_ptr<TrackingRestrictiveFeatureMatcher<P, M>> m_restrictiveMatcher;
    std::vector<unsigned> m_selectedBins;
};

// The descriptor extractor of a histogram model's feature type (OSID or HOG);
// throws ModelTrackerConfigurationError "type conflict in model" for others.
std::unique_ptr<PointFeatureExtractor<HistogramFeature>> makeTrackingFeatureExtractor(const HistTrackableModel& model);

// The matcher of pose type P for a trackable model; throws
// ModelTrackerConfigurationError for models of a kind that cannot be tracked.
template <typename P>
std::unique_ptr<TrackingImageToModelMatcher<P>> createImageToModelMatcher(std::shared_ptr<const TrackableModel> model,
                                                                          const Camera& camera);

} // namespace orvanta::vision::tracking
