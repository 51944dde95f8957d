#include "vision/visualtracking/posetracker/modeltrackerfactory.h"

#include <cmath>

#include "vision/visualtracking/posetracker/dlthomographyrefiner.h"
#include "vision/visualtracking/posetracker/modeltrackerimpl.h"
#include "vision/visualtracking/posetracker/posestore.h"
#include "vision/visualtracking/posetracker/posetrackerkalman.h"
#include "vision/visualtracking/posetracker/slammodeltracker.h"

namespace orvanta::vision::tracking {

namespace {

constexpr float kDefaultTranslationNoise = 0.1f;
constexpr float kDefaultRotationNoise = 100.0f;
// The noises of a picture that shifts in the view (moved alone before a
// still camera, or passed by a camera carried along the wall): a slide of
// 20 px a frame, followed under the default noises as the
// camera's turn, tilted the picture until its corners lay 10 px off at the
// 95th percentile (4 px with these).
constexpr PoseTrackerKalman::ProcessNoise kAloneNoise{20.0f, 10.0f};
// The filter's translation noise and initial variances hold for a picture
// this wide in model units (a print of about 0.2 m modelled in metres).
// Translations scale with the model's units while rotations do not: a
// picture trained at one unit per pixel moves thousands of times as many
// units, and with the filter unscaled it could not follow a translation and
// took it for a turn, a lasting offset of tens of pixels (most of all after a
// first lock on a picture entering the view).
constexpr float kDefaultReferenceWidth = 0.2f;

float unitScaleOf(const CommonModelData& data) {
    const float width = data.boundingBoxCorners[1][0] - data.boundingBoxCorners[0][0];
    return width > 0.0f && std::isfinite(width) ? width / kDefaultReferenceWidth : 1.0f;
}

std::unique_ptr<PoseRefiner<numerics::SE3<float>>> makeRefiner(const numerics::SE3<float>&,
                                                               const CommonModelData& data) {
    return std::make_unique<PoseTrackerKalman>(kDefaultTranslationNoise, kDefaultRotationNoise, unitScaleOf(data),
                                               kAloneNoise);
}
std::unique_ptr<PoseRefiner<numerics::Homography<float>>> makeRefiner(const numerics::Homography<float>&,
                                                                      const CommonModelData&) {
    return std::make_unique<DLTHomographyRefiner>();
}
std::unique_ptr<PoseRefiner<FundamentalMatrix<float>>> makeRefiner(const FundamentalMatrix<float>&,
                                                                   const CommonModelData&) {
    return std::make_unique<PoseStore<FundamentalMatrix<float>>>();
}

template <typename P>
std::shared_ptr<ModelTracker> makeTracker(const std::shared_ptr<const TrackableModel>& model, const Camera& camera,
                                          const P& pose, unsigned trackingLevel, unsigned imageScaleLevel) {
    auto pointFeatureModel = std::dynamic_pointer_cast<const PointFeatureTrackableModelBase>(model);
    if (!pointFeatureModel)
        throw ModelTrackerConfigurationError(kModelDoesNotSupportTracking);
    auto refiner = makeRefiner(pose, pointFeatureModel->commonModelData());
    auto matcher = createImageToModelMatcher<P>(model, camera);
    return std::make_shared<ModelTrackerImpl<P>>(camera, trackingLevel, imageScaleLevel, std::move(matcher),
                                                 std::move(pointFeatureModel), std::move(refiner), pose);
}

} // namespace

std::shared_ptr<ModelTracker> createModelTracker(std::shared_ptr<const TrackableModel> model, const Camera& camera,
                                                 const PoseVariant& detectedPose, unsigned trackingLevel,
                                                 unsigned imageScaleLevel) {
    // SLAM models carry their own map and tracker; the camera is that of the
    // images update will receive.
    if (auto slamModel = std::dynamic_pointer_cast<const SlamTrackableModel>(model))
        return std::make_shared<slammvr::SlamModelTracker>(std::move(slamModel), detectedPose,
                                                           cameraForLevel(camera, imageScaleLevel));
    switch (detectedPose.which()) {
    case kPoseSE3:
        return makeTracker(model, camera, boost::get<numerics::SE3<float>>(detectedPose), trackingLevel,
                           imageScaleLevel);
    case kPoseHomography:
        return makeTracker(model, camera, boost::get<numerics::Homography<float>>(detectedPose), trackingLevel,
                           imageScaleLevel);
    case kPoseFundamentalMatrix:
        return makeTracker(model, camera, boost::get<FundamentalMatrix<float>>(detectedPose), trackingLevel,
                           imageScaleLevel);
    default:
        throw ModelTrackerConfigurationError(kTrackingNotSupportedForGeometry);
    }
}

} // namespace orvanta::vision::tracking
